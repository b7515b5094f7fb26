#include "sensor/decode_state/device_decoder.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

namespace {

constexpr int IMU_HEADER = 3;
constexpr int IMU_STEP = 12;
constexpr int IMU_QUAT_STEP = 24;
constexpr int DEGREES_HALF_TURN = 180;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double degrees(double radians) { return radians * DEGREES_HALF_TURN / std::numbers::pi; }

}  // namespace

DeviceDecoder::DeviceDecoder(std::string device_mac, bool universal_stream, DecoderState& state, BatchSink& sink,
                             Callbacks callbacks)
    : mac_(std::move(device_mac)),
      state_(state),
      sink_(sink),
      callbacks_(std::move(callbacks)),
      sequencer_(mac_, state_, *this),
      scanner_(universal_stream ? Framing::Universal : Framing::Concatenated, MAX_CONCAT_BUFFER_SIZE) {
  state_.last_progress_time.store(wall_seconds());
}

void DeviceDecoder::clear() {
  for (auto& s : slots_) s.clear();
  if (aggregate_built_) aggregate_.clear();
  impedance_.clear();
  saturation_.clear();
  scanner_.clear();
}

void DeviceDecoder::report_error(std::string_view text) const {
  if (callbacks_.on_error) callbacks_.on_error(text);
}

void DeviceDecoder::note_progress() { state_.last_progress_time.store(wall_seconds()); }

// ---- frames -------------------------------------------------------------------------------------------

void DeviceDecoder::on_notification(std::span<const std::uint8_t> notification) {
  if (!universal_stream() && !state_.concat_frames.load()) {
    try {
      process_packet(notification);
    } catch (const std::exception&) {
      Journal::exception(TAG, "Unexpected error", mac_);
    }
    note_progress();
    return;
  }
  scanner_.append(notification);
  note_progress();
  scan_pass();
}

void DeviceDecoder::scan_pass() {
  const std::string_view failure =
      universal_stream() ? "Unexpected error in universal concat data processing" : "Unexpected error in concat data processing";
  scanner_.begin_pass();
  while (state_.running.load()) {
    const auto frame = scanner_.next();
    if (!frame) break;
    if (frame->type == FrameScanner::FrameType::Response) {
      // Consumed whatever becomes of it: a response that cannot be parsed must not hold the stream.
      if (callbacks_.on_response && !_terminated.load()) {
        try {
          callbacks_.on_response(frame->payload);
        } catch (const std::exception&) {
          Journal::exception(TAG, failure, mac_);
        }
      }
      scanner_.consume();
      continue;
    }
    if (!state_.streaming.load()) {
      scanner_.skip();
      continue;
    }
    bool consumed = true;
    try {
      consumed = process_packet(frame->payload);
    } catch (const std::exception&) {
      // Cut the failing frame: scanning it again would fail again and hold the stream.
      Journal::exception(TAG, failure, mac_);
    }
    if (consumed) {
      scanner_.consume();
    } else {
      scanner_.skip();
    }
  }
  if (scanner_.end_pass())
    Journal::w(TAG, fmt::format("Concat buffer exceeded {} without valid frame, clearing", MAX_CONCAT_BUFFER_SIZE), mac_);
  note_progress();
}

// ---- dispatch -----------------------------------------------------------------------------------------

bool DeviceDecoder::process_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  const auto kind = notify_kind_from_code(packet[0] & 0x7F);  // bit 7 is not part of the kind
  if (!kind) return false;
  switch (*kind) {
    case NotifyKind::NTF_IMPEDANCE:
    case NotifyKind::NTF_IMPEDANCE_EXT:
      return process_impedance(*kind, packet);
    case NotifyKind::NTF_MAG_ANGLE_DATA:
      return dispatch(packet, NOTIFY_KIND_MAG_ANGLE, 4);
    case NotifyKind::NTF_EMG:
      return dispatch(packet, NOTIFY_KIND_EMG, index_offset(NOTIFY_KIND_EMG));
    case NotifyKind::NTF_GEST:
      return process_gesture(packet);
    case NotifyKind::NTF_EEG:
      return dispatch(packet, NOTIFY_KIND_EEG, 3);
    case NotifyKind::NTF_ECG:
      return dispatch(packet, NOTIFY_KIND_ECG, 3);
    case NotifyKind::NTF_BRTH:
      return dispatch(packet, NOTIFY_KIND_BRTH, 3);
    case NotifyKind::NTF_IMU:
      return state_.has(FeatureMaps::GFD_FEAT_IMU) && process_imu(packet);
    case NotifyKind::NTF_PPG:
      return state_.has(FeatureMaps::GFD_FEAT_PPG) && state_.ppg_switch_on.load() && dispatch(packet, NOTIFY_KIND_PPG, 3);
    case NotifyKind::NTF_SPO2:
      return state_.has(FeatureMaps::GFD_FEAT_PPG) && state_.spo2_switch_on.load() &&
             dispatch(packet, NOTIFY_KIND_SPO2, 3);
    case NotifyKind::NTF_EULER_DATA:
      return state_.has(FeatureMaps::GFD_FEAT_EULER) &&
             dispatch(packet, NOTIFY_KIND_EULER, index_offset(NOTIFY_KIND_EULER));
    case NotifyKind::NTF_QUATERNION:
      return state_.has(FeatureMaps::GFD_FEAT_QUAT) &&
             dispatch(packet, NOTIFY_KIND_KAVRIN_QUAT, index_offset(NOTIFY_KIND_KAVRIN_QUAT));
    case NotifyKind::NTF_ACC:
      return state_.has(FeatureMaps::GFD_FEAT_ACC) && dispatch(packet, NOTIFY_KIND_ACC, index_offset(NOTIFY_KIND_ACC));
    case NotifyKind::NTF_GYRO:
      return state_.has(FeatureMaps::GFD_FEAT_GYRO) &&
             dispatch(packet, NOTIFY_KIND_GYRO, index_offset(NOTIFY_KIND_GYRO));
    case NotifyKind::NTF_ADS:
      return false;
  }
  return false;
}

bool DeviceDecoder::dispatch(std::span<const std::uint8_t> packet, SignalFrameType type, int data_offset) {
  auto& s = slot(type);
  switch (sequencer_.check(s, packet, data_offset, 0)) {
    case ReadSamplesResult::Error:
      return false;
    case ReadSamplesResult::OK:
      send_signal_frame(s);
      return true;
    case ReadSamplesResult::Repeated:
      return true;
  }
  return false;
}

// ---- samples ------------------------------------------------------------------------------------------

void DeviceDecoder::read_rows(FrameSlot& s, std::span<const std::uint8_t> package, int offset, int gap) {
  if (offset < 0 || static_cast<std::size_t>(offset) > package.size())
    throw std::invalid_argument("Invalid data or offset for data type " + std::string(to_string(s.config.notify_kind)));
  append_rows(s, package, static_cast<std::size_t>(offset), gap, s.config.package_sample_count, false);
}

void DeviceDecoder::fill_lost_rows(FrameSlot& s, int rows) { append_rows(s, {}, 0, 0, rows, true); }

void DeviceDecoder::append_rows(FrameSlot& s, std::span<const std::uint8_t> package, std::size_t offset, int gap,
                                int rows, bool lost) {
  const auto& c = s.config;
  const std::int64_t base = s.last_package_counter * c.package_sample_count;
  const int width = bytes_read_per_value(c.resolution_bits);
  const int impedance_shift =
      c.notify_kind == NotifyKind::NTF_ECG ? slot(NOTIFY_KIND_EEG).config.channel_count : 0;
  s.samples.ensure(static_cast<std::size_t>(std::max(c.channel_count, 0)));
  std::size_t pos = offset;
  for (int r = 0; r < rows; ++r) {
    const std::int64_t index = base + r;
    const double ts = state_.abs_ts(c.sample_rate, index);
    for (int ch = 0; ch < c.channel_count; ++ch) {
      if (!c.present(ch)) continue;
      Sample sample;
      const auto imp_index = static_cast<std::size_t>(ch + impedance_shift);
      if (imp_index < impedance_.size() && imp_index < saturation_.size()) {
        sample._impedance = impedance_[imp_index];
        sample._saturation = saturation_[imp_index];
      }
      sample._channelIndex = ch;
      sample._sampleIndex = index;
      sample._absTimeStampInSec = ts;
      sample._isLost = lost;
      if (!lost) {
        if (pos + static_cast<std::size_t>(width) > package.size())
          throw std::out_of_range(fmt::format("Data ends inside a value at byte {} of {} for data type {}", pos,
                                              package.size(), to_string(c.notify_kind)));
        const auto v = decode_value(c.resolution_bits, c.resolution_signed, c.k, package.subspan(pos));
        sample._rawData = saturate_i32(v.raw);
        sample._data = v.value;
        pos += static_cast<std::size_t>(width);
      }
      s.samples[static_cast<std::size_t>(ch)].push_back(sample);
    }
    if (!lost) pos += static_cast<std::size_t>(gap);
  }
}

// ---- impedance and gesture ----------------------------------------------------------------------------

bool DeviceDecoder::process_impedance(NotifyKind kind, std::span<const std::uint8_t> packet) {
  const int channels = state_.impedance_channel_count.load();
  if (channels < 0) throw std::runtime_error("Impedance packet before device information");
  const auto n = static_cast<std::size_t>(channels);
  const bool extended = kind == NotifyKind::NTF_IMPEDANCE_EXT;
  const std::size_t bytes_per_channel = extended ? 6 : 8;
  if (packet.size() < 3 + bytes_per_channel * n) {
    report_error("Incomplete Impedance packet received");
    return false;
  }
  auto& s = slot(NOTIFY_KIND_IMPEDANCE);
  const auto result = sequencer_.check(s, packet, 0, -1);
  if (result != ReadSamplesResult::OK) return result == ReadSamplesResult::Repeated;

  impedance_.resize(n);
  saturation_.resize(n);
  std::size_t pos = 3;
  for (std::size_t c = 0; c < n; ++c, pos += 4) impedance_[c] = std::bit_cast<float>(le32(packet, pos));
  for (std::size_t c = 0; c < n; ++c) {
    const double stored = extended ? static_cast<double>(packet[pos] | packet[pos + 1] << 8)
                                   : static_cast<double>(std::bit_cast<float>(le32(packet, pos)));
    saturation_[c] = stored / 10;
    pos += extended ? 2 : 4;
  }

  const std::int64_t index = s.last_package_counter * s.config.package_sample_count;
  const double ts = state_.abs_ts(s.config.sample_rate, index);
  s.samples.reset_to(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double impedance = finite_or_zero(impedance_[c]);
    const double saturation = finite_or_zero(saturation_[c]);
    s.samples[c].push_back(Sample{._rawData = saturate_i32(saturation),
                                  ._data = impedance,
                                  ._impedance = impedance,
                                  ._saturation = saturation,
                                  ._sampleIndex = index,
                                  ._isLost = false,
                                  ._absTimeStampInSec = ts,
                                  ._channelIndex = static_cast<std::int32_t>(c)});
  }
  send_signal_frame(s);
  return true;
}

bool DeviceDecoder::process_gesture(std::span<const std::uint8_t> packet) {
  constexpr std::size_t MIN_LENGTH = 7;
  constexpr std::uint8_t CAP = 100;
  if (packet.size() < MIN_LENGTH) {
    report_error("Incomplete Gesture packet received");
    return false;
  }
  auto& s = slot(NOTIFY_KIND_GEST);
  if (!(s.config.sample_rate > 0.0)) return true;
  const auto result = sequencer_.check(s, packet, 0, -1);
  if (result != ReadSamplesResult::OK) return result == ReadSamplesResult::Repeated;

  const auto offset = static_cast<std::size_t>(std::max(s.config.package_index_length, 0) + 1);
  if (offset + 4 > packet.size())
    throw std::out_of_range(fmt::format("Gesture packet of {} bytes ends before its values", packet.size()));
  const std::uint8_t raw = packet[offset + 1];
  std::uint8_t gesture = packet[offset];
  if (gesture != raw && gesture > 0) gesture = 0;  // the two codes disagree: no gesture
  const std::int64_t index = s.last_package_counter * s.config.package_sample_count;
  s.samples.reset_to(1);
  s.samples[0].push_back(Sample{._rawData = raw,
                                ._data = static_cast<double>(gesture),
                                ._impedance = static_cast<double>(std::min(packet[offset + 2], CAP)),
                                ._saturation = static_cast<double>(std::min(packet[offset + 3], CAP)),
                                ._sampleIndex = index,
                                ._isLost = false,
                                ._absTimeStampInSec = state_.abs_ts(s.config.sample_rate, index),
                                ._channelIndex = 0});
  send_signal_frame(s);
  return true;
}

// ---- IMU ----------------------------------------------------------------------------------------------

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
    const double angles[3] = {degrees(std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))),
                              degrees(std::asin(p)),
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

// ---- emission -----------------------------------------------------------------------------------------

void DeviceDecoder::send_signal_frame(FrameSlot& s) {
  if (!state_.streaming.load() || !s.samples.open()) return;
  const auto& c = s.config;
  if (c.min_package_sample_count < 1 || c.channel_count < 1) {
    s.samples.close();  // no batch can be cut from such a configuration
    return;
  }
  const int lowest = c.lowest_present_channel();
  const std::size_t available = lowest < 0 ? 0 : s.samples.length(static_cast<std::size_t>(lowest));
  const auto per_batch = static_cast<std::size_t>(c.min_package_sample_count);
  const std::size_t batch_count = available / per_batch;
  if (batch_count == 0) return;

  const auto channels = static_cast<std::size_t>(c.channel_count);
  batch_channels_.resize(batch_count * channels);
  batches_.resize(batch_count);
  for (std::size_t b = 0; b < batch_count; ++b) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::size_t length = s.samples.length(ch);
      const std::size_t begin = std::min(b * per_batch, length);
      const std::size_t end = std::min(begin + per_batch, length);
      batch_channels_[b * channels + ch] =
          end > begin ? std::span<const Sample>(s.samples[ch].data() + begin, end - begin)
                      : std::span<const Sample>();
    }
    batches_[b] = SampleBatch{&c, s.lost_package_count,
                              std::span<const std::span<const Sample>>(batch_channels_.data() + b * channels, channels)};
  }
  sink_.emit(batches_);

  const std::size_t emitted = batch_count * per_batch;
  s.samples.set_count(channels);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    auto& lane = s.samples[ch];
    lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(std::min(emitted, lane.size())));
  }
}

}  // namespace sensor
