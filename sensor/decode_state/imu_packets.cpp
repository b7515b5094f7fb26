// IMU packets: acceleration, gyroscope and quaternion sections, derived w and Euler angles, and the
// aggregate frame that carries all of them on new-EMG devices.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

namespace {

constexpr int IMU_HEADER = 3;
constexpr int IMU_STEP = 12;
constexpr int IMU_QUAT_STEP = 24;
constexpr int DEGREES_HALF_TURN = 180;

double degrees(double radians) { return radians * DEGREES_HALF_TURN / std::numbers::pi; }

}  // namespace

FrameSlot* DeviceDecoder::_get_imu_aggregate() {
  if (!state_.isNewEMG.load()) return nullptr;
  const int channels = state_.isContainQAT6.load() ? 13 : 6;
  if (imu_aggregate_built_) {
    if (_signal_frame_imu.config._channelCount == channels) return &_signal_frame_imu;
    cut_batches(_signal_frame_imu, Rest::hand_out);  // its width changes with the quaternion section
  }
  const auto& acc = slot(NOTIFY_KIND_ACC).config;
  if (acc._channelCount <= 0) return nullptr;
  FrameConfig c;
  c._deviceMac = mac_;
  c._notifyKind = NotifyKind::NTF_IMU;
  c._sampleRate = acc._sampleRate;
  c._resolutionBits = 0;
  c._resolutionSigned = true;
  c._channelCount = channels;
  c._channelMask = 255;
  c._minPackageSampleCount = acc._minPackageSampleCount;
  c._packageSampleCount = acc._packageSampleCount;
  c.K = 1.0;
  _signal_frame_imu.configure(std::move(c));
  imu_aggregate_built_ = true;
  return &_signal_frame_imu;
}

bool DeviceDecoder::_process_imu_samples(std::span<const std::uint8_t> packet) {
  const bool quaternions = state_.isContainQAT6.load();
  auto& acc = slot(NOTIFY_KIND_ACC);
  auto& gyro = slot(NOTIFY_KIND_GYRO);
  if (!_has_complete_imu_packet(packet, acc, quaternions, IMU_HEADER)) {
    report_error("Incomplete IMU packet received");
    return false;
  }
  const bool agg_active = _get_imu_aggregate() != nullptr;
  const int gap = quaternions ? 18 : 6;
  bool ok = _dispatch_imu(packet, acc, 3, gap, 0, agg_active);
  ok = _dispatch_imu(packet, gyro, 9, gap, 3, agg_active) && ok;
  if (quaternions) {
    auto& quat = slot(NOTIFY_KIND_QUATERNION);
    auto& euler = slot(NOTIFY_KIND_EULER);
    euler._channelSamples.ensure(3);
    switch (sequencer_.checkReadSamples(quat, packet, 15, 12)) {
      case ReadSamplesResult::Error:
        ok = false;
        break;
      case ReadSamplesResult::OK:
        derive_quaternion_rows(quat, euler);
        break;
      case ReadSamplesResult::Repeated:
      case ReadSamplesResult::Held:
        break;
    }
    _copy_to_imu_aggregate(euler, 6);
    _copy_to_imu_aggregate(quat, 9);
    if (agg_active) {
      _recycle_pending_samples(quat);
      _recycle_pending_samples(euler);
    } else {
      sendSignalFrame(quat);
      sendSignalFrame(euler);
    }
  }
  _send_imu_aggregate();
  return ok;
}

bool DeviceDecoder::_has_complete_imu_packet(std::span<const std::uint8_t> packet, const FrameSlot& reference,
                                             bool with_quaternion, int data_offset) const {
  const std::int64_t step = with_quaternion ? IMU_QUAT_STEP : IMU_STEP;
  return static_cast<std::int64_t>(packet.size()) == data_offset + reference.config._packageSampleCount * step;
}

// The aggregate carries the section's samples now; the section keeps only its index bookkeeping.
void DeviceDecoder::_recycle_pending_samples(FrameSlot& section) { section._channelSamples.close(); }

void DeviceDecoder::_send_imu_aggregate() {
  auto* aggregate = _get_imu_aggregate();
  if (!aggregate) return;
  // A package lost is lost to every section: the one that counted most, also one that copied no rows (a
  // package sent before the one its numbering started from), gives the count.
  std::int64_t lost = std::max(slot(NOTIFY_KIND_ACC)._lostPackageCount, slot(NOTIFY_KIND_GYRO)._lostPackageCount);
  if (state_.isContainQAT6.load()) lost = std::max(lost, slot(NOTIFY_KIND_QUATERNION)._lostPackageCount);
  aggregate->_lostPackageCount = lost;
  sendSignalFrame(*aggregate);
  trim_imu_aggregate(*aggregate);
}

// Batches are cut as far as the shortest channel reaches: while one section is refused, the others would
// pile up without end. A channel keeps at most what a whole index gap can add plus one batch.
void DeviceDecoder::trim_imu_aggregate(FrameSlot& aggregate) {
  const auto& c = aggregate.config;
  const auto limit = static_cast<std::size_t>(std::max(c._packageSampleCount, 1)) * MAX_ALLOWED_PACKAGE_INDEX_DELTA +
                     static_cast<std::size_t>(std::max(c._minPackageSampleCount, 1));
  std::size_t dropped = 0;
  for (std::size_t ch = 0; ch < aggregate._channelSamples.count(); ++ch) {
    auto& lane = aggregate._channelSamples[ch];
    if (lane.size() <= limit) continue;
    const std::size_t excess = lane.size() - limit;
    lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped += excess;
  }
  if (dropped > 0 && imu_trim_log_.admit(state_.now()))
    Journal::w(TAG, fmt::format("IMU aggregate channels out of step: dropped {} oldest sample(s)", dropped), mac_);
}

bool DeviceDecoder::_dispatch_imu(std::span<const std::uint8_t> packet, FrameSlot& section, int offset, int gap,
                                  int agg_channel, bool agg_active) {
  const auto result = sequencer_.checkReadSamples(section, packet, offset, gap);
  if (result != ReadSamplesResult::OK) return taken(result);
  _copy_to_imu_aggregate(section, agg_channel);
  if (agg_active) {
    _recycle_pending_samples(section);
  } else {
    sendSignalFrame(section);
  }
  return true;
}

// Derives w and the Euler angles for every quaternion row not yet derived: lost placeholders and parked
// packages decoded in the same call included, so the aggregate's channels stay aligned.
void DeviceDecoder::derive_quaternion_rows(FrameSlot& quat, FrameSlot& euler) {
  if (quat._channelSamples.count() < 4) return;
  auto& w_lane = quat._channelSamples[0];
  const std::size_t rows =
      std::min({quat._channelSamples[1].size(), quat._channelSamples[2].size(), quat._channelSamples[3].size()});
  for (std::size_t i = w_lane.size(); i < rows; ++i) {
    const Sample& xs = quat._channelSamples[1][i];
    const double x = xs._data;
    const double y = quat._channelSamples[2][i]._data;
    const double z = quat._channelSamples[3][i]._data;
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
      euler._channelSamples[static_cast<std::size_t>(a)].push_back(derived);
    }
  }
}

void DeviceDecoder::_copy_to_imu_aggregate(const FrameSlot& source, int channel_offset) {
  auto* aggregate = _get_imu_aggregate();
  if (!aggregate) return;
  auto& lanes = aggregate->_channelSamples;
  lanes.ensure(static_cast<std::size_t>(aggregate->config._channelCount));
  for (std::size_t c = 0; c < source._channelSamples.count(); ++c) {
    const auto target = static_cast<std::size_t>(channel_offset) + c;
    if (target >= lanes.count()) break;
    for (Sample sample : source._channelSamples[c]) {
      sample._channelIndex = static_cast<std::int32_t>(target);
      lanes[target].push_back(sample);
    }
  }
}

}  // namespace sensor
