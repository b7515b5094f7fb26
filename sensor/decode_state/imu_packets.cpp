// IMU packets: acceleration, gyroscope and quaternion sections, derived w and Euler angles, and the
// aggregate frame that carries all of them on new-EMG devices.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sensor/decode_state/device_decoder.hpp"

namespace sensor {

namespace {

constexpr int IMU_HEADER = 3;
constexpr int IMU_STEP = 12;
constexpr int IMU_QUAT_STEP = 24;
constexpr int DEGREES_HALF_TURN = 180;

double degrees(double radians) { return radians * DEGREES_HALF_TURN / std::numbers::pi; }

}  // namespace

FrameSlot* DeviceDecoder::imu_aggregate() {
  if (!state_.new_emg.load()) return nullptr;
  if (aggregate_built_) return &aggregate_;
  const auto& acc = slot(NOTIFY_KIND_ACC).config;
  if (acc.channel_count <= 0) return nullptr;
  FrameConfig c;
  c.device_mac = mac_;
  c.notify_kind = NotifyKind::NTF_IMU;
  c.sample_rate = acc.sample_rate;
  c.resolution_bits = 0;
  c.resolution_signed = true;
  c.channel_count = state_.contain_qat6.load() ? 13 : 6;
  c.channel_mask = 255;
  c.min_package_sample_count = acc.min_package_sample_count;
  c.package_sample_count = acc.package_sample_count;
  c.k = 1.0;
  aggregate_.configure(std::move(c));
  aggregate_built_ = true;
  return &aggregate_;
}

bool DeviceDecoder::process_imu(std::span<const std::uint8_t> packet) {
  const bool quaternions = state_.contain_qat6.load();
  auto& acc = slot(NOTIFY_KIND_ACC);
  auto& gyro = slot(NOTIFY_KIND_GYRO);
  const std::int64_t expected =
      IMU_HEADER + std::int64_t{acc.config.package_sample_count} * (quaternions ? IMU_QUAT_STEP : IMU_STEP);
  if (static_cast<std::int64_t>(packet.size()) != expected) {
    report_error("Incomplete IMU packet received");
    return false;
  }
  const bool agg_active = imu_aggregate() != nullptr;
  const int gap = quaternions ? 18 : 6;
  bool ok = dispatch_imu(packet, acc, 3, gap, 0, agg_active);
  ok = dispatch_imu(packet, gyro, 9, gap, 3, agg_active) && ok;
  if (quaternions) {
    auto& quat = slot(NOTIFY_KIND_QUATERNION);
    auto& euler = slot(NOTIFY_KIND_EULER);
    euler.samples.ensure(3);
    switch (sequencer_.check(quat, packet, 15, 12)) {
      case ReadSamplesResult::Error:
        ok = false;
        break;
      case ReadSamplesResult::OK:
        derive_quaternion_rows(quat, euler);
        break;
      case ReadSamplesResult::Repeated:
        break;
    }
    copy_to_imu_aggregate(euler, 6);
    copy_to_imu_aggregate(quat, 9);
    if (agg_active) {
      quat.samples.close();
      euler.samples.close();
    } else {
      send_signal_frame(quat);
      send_signal_frame(euler);
    }
  }
  if (auto* aggregate = imu_aggregate()) send_signal_frame(*aggregate);
  return ok;
}

bool DeviceDecoder::dispatch_imu(std::span<const std::uint8_t> packet, FrameSlot& section, int offset, int gap,
                                 int agg_channel, bool agg_active) {
  const auto result = sequencer_.check(section, packet, offset, gap);
  if (result != ReadSamplesResult::OK) return result == ReadSamplesResult::Repeated;
  copy_to_imu_aggregate(section, agg_channel);
  if (agg_active) {
    section.samples.close();  // the aggregate carries them now
  } else {
    send_signal_frame(section);
  }
  return true;
}

// Derives w and the Euler angles for every quaternion row not yet derived: lost placeholders and parked
// packages decoded in the same call included, so the aggregate's channels stay aligned.
void DeviceDecoder::derive_quaternion_rows(FrameSlot& quat, FrameSlot& euler) {
  if (quat.samples.count() < 4) return;
  auto& w_lane = quat.samples[0];
  const std::size_t rows = std::min({quat.samples[1].size(), quat.samples[2].size(), quat.samples[3].size()});
  for (std::size_t i = w_lane.size(); i < rows; ++i) {
    const Sample& xs = quat.samples[1][i];
    const double x = xs._data;
    const double y = quat.samples[2][i]._data;
    const double z = quat.samples[3][i]._data;
    const double rest = 1.0 - x * x - y * y - z * z;
    const double w = rest > 0.0 ? std::sqrt(rest) : 0.0;
    const double p = std::max(std::min(2 * (w * y - z * x), 1.0), -1.0);
    const double angles[3] = {degrees(std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))), degrees(std::asin(p)),
                              degrees(std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)))};
    Sample derived;
    derived._sampleIndex = xs._sampleIndex;
    derived._absTimeStampInSec = xs._absTimeStampInSec;
    derived._isLost = xs._isLost;
    derived._data = w;
    w_lane.push_back(derived);
    for (int a = 0; a < 3; ++a) {
      derived._channelIndex = a;
      derived._data = angles[a];
      euler.samples[static_cast<std::size_t>(a)].push_back(derived);
    }
  }
}

void DeviceDecoder::copy_to_imu_aggregate(const FrameSlot& source, int channel_offset) {
  auto* aggregate = imu_aggregate();
  if (!aggregate) return;
  auto& lanes = aggregate->samples;
  lanes.ensure(static_cast<std::size_t>(aggregate->config.channel_count));
  for (std::size_t c = 0; c < source.samples.count(); ++c) {
    const auto target = static_cast<std::size_t>(channel_offset) + c;
    if (target >= lanes.count()) break;
    for (Sample sample : source.samples[c]) {
      sample._channelIndex = static_cast<std::int32_t>(target);
      lanes[target].push_back(sample);
    }
  }
  aggregate->lost_package_count = source.lost_package_count;
}

}  // namespace sensor
