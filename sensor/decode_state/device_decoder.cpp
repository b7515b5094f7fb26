/*
 * Decodes a device's notifications into sample rows and hands them to the sink in batches. A
 * notification is either one whole packet or bytes for the scanner, whose frames scan_pass() sends
 * to the response callback or to _processDataPackage(). The packet's first byte picks the kind,
 * the sequencer judges the package's index, and the rows gather in the slot's lanes until
 * cut_batches() emits them. Packets the sequencer held, parked or handed back go through the same
 * dispatch again. Before a slot is configured anew in a running stream, or when the stream ends,
 * those packets go out first and the unfinished lanes after them.
 */
#include "sensor/decode_state/device_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

DeviceDecoder::DeviceDecoder(std::string device_mac, bool universal_stream, DecoderState& state, BatchSink& sink,
                             ResponseCallback on_response)
    : mac_(std::move(device_mac)),
      state_(state),
      sink_(sink),
      on_response_(std::move(on_response)),
      sequencer_(mac_, state_, *this),
      scanner_(universal_stream ? Framing::Universal : Framing::Concatenated) {
  // The progress time starts at 0.0, which on a monotonic clock could look like a stall as long as
  // the clock has run.
  state_.note_progress();
}

void DeviceDecoder::clear() {
  for (auto& s : signalFrames) s.clear();
  if (imu_aggregate_built_) _signal_frame_imu.clear();
  impedance_.clear();
  saturation_.clear();
  clear_frames();
}

// data_held_ speaks of a frame waiting in the scanner, so it has to go together with the bytes.
void DeviceDecoder::clear_frames() {
  scanner_.clear();
  data_held_ = false;
  state_.concat_buffered.store(0);
}

std::vector<const FrameConfig*> DeviceDecoder::reserve_lanes() {
  // A package comes in one notification: a configuration may declare more rows than one can carry.
  constexpr int NOTIFICATION_BYTES_MAX = 512;
  std::vector<const FrameConfig*> configs;
  std::size_t widest = 0;
  for (auto& s : signalFrames) {
    const FrameConfig& c = s.config;
    if (c._channelCount < 1 || c._minPackageSampleCount < 1 || c._packageSampleCount < 1) continue;
    // At least 1, since a configuration without present channels would otherwise divide by zero
    // below.
    const int row_bytes = std::max(bytes_per_channel(c._resolutionBits) * c.present_channel_count(), 1);
    // With rows of 16 bytes a notification carries 512 / 16 = 32 rows, even if the configuration
    // declares 100; a row wider than 512 bytes still counts as one.
    const int rows = std::min(c._packageSampleCount, std::max(NOTIFICATION_BYTES_MAX / row_bytes, 1));
    const auto channels = static_cast<std::size_t>(c._channelCount);
    // Room for a batch not yet full plus the package that fills it: 10 samples a batch and 4 rows
    // a package reserve 14.
    s._channelSamples.reserve(channels, static_cast<std::size_t>(c._minPackageSampleCount + rows));
    widest = std::max(widest, channels);
    // Points at the slot's own configuration, not at a copy, so a later change of the slot shows
    // through it.
    configs.push_back(&c);
  }
  batch_channels_.reserve(widest);
  batches_.reserve(1);
  return configs;
}

// Gives the buffered bytes one last pass as ended input, then drops the rest, including data still
// waiting behind the first delay's hold.
void DeviceDecoder::end_of_input() {
  if (scanner_.size() > 0) scan_pass(FrameScanner::Input::Ended);
  clear_frames();
}

// The order matters: buffered frames may add packages, released packages add rows, and only then
// are the lanes cut down to the last row. Call it while _is_data_transfering is still set, because
// without it scan_pass() drops data frames and cut_batches() returns at once.
void DeviceDecoder::end_of_stream() {
  end_of_input();
  for (int t = 0; t < NOTIFY_KIND_COUNT; ++t) release_held(static_cast<SignalFrameType>(t));
  hand_out_gathered();
}

void DeviceDecoder::hand_out_gathered() {
  for (auto& s : signalFrames) cut_batches(s, Rest::hand_out);
  if (imu_aggregate_built_) cut_batches(_signal_frame_imu, Rest::hand_out);
}

// Names the slots that must be released and renumbered together with this one: with isNewEMG set,
// the acceleration, gyroscope and quaternion sections form one group; otherwise a kind stands
// alone.
std::span<const SignalFrameType> DeviceDecoder::numbered_with(SignalFrameType type) const {
  static constexpr std::array<SignalFrameType, 3> IMU_SECTIONS{NOTIFY_KIND_ACC, NOTIFY_KIND_GYRO,
                                                               NOTIFY_KIND_QUATERNION};
  static constexpr auto EACH = [] {
    std::array<SignalFrameType, NOTIFY_KIND_COUNT> each{};
    for (int t = 0; t < NOTIFY_KIND_COUNT; ++t) each[static_cast<std::size_t>(t)] = static_cast<SignalFrameType>(t);
    return each;
  }();
  if (state_.isNewEMG.load() && std::find(IMU_SECTIONS.begin(), IMU_SECTIONS.end(), type) != IMU_SECTIONS.end())
    return IMU_SECTIONS;
  // A view of one element in a static table, so it stays valid after the return; at() throws for a
  // value past the table, such as NOTIFY_KIND_COUNT.
  return {&EACH.at(static_cast<std::size_t>(type)), 1};
}

void DeviceDecoder::release_held(SignalFrameType type) {
  const auto together = numbered_with(type);
  SlotSet slots;
  bool waiting = false;
  for (const auto t : together) {
    slots.add(&slot(t));
    waiting = waiting || slot(t).hold.holding() || !slot(t).pending.empty();
  }
  if (!waiting) return;
  // Each section of an IMU packet holds and parks it, and each decodes it by its own configuration: the packet
  // goes out once to all of them, which then find their own copy repeated.
  const PackageSequencer::ScopeGuard scope(sequencer_, {slots, true});
  for (const auto t : together) {
    FrameSlot& s = slot(t);
    // The held package is the first of its numbering, so it goes out ahead of the parked ones.
    if (s.hold.holding()) redispatch(s.hold.held_bytes());
    for (const auto& packet : sequencer_.take_parked(s)) redispatch(packet);
  }
}

// Logs an exception and goes on, so that one bad packet does not keep those queued behind it from
// being decoded.
void DeviceDecoder::redispatch(std::span<const std::uint8_t> packet) {
  try {
    _processDataPackage(packet);
  } catch (const std::exception&) {
    Journal::exception(TAG, "Unexpected error", mac_);
  }
}

void DeviceDecoder::set_universal_stream(bool universal) {
  if (universal == universal_stream()) return;
  // A new scanner starts empty: bytes collected under the old framing cannot be read under the new
  // one. Asking for the framing already in use returns above and keeps them.
  scanner_ = FrameScanner(universal ? Framing::Universal : Framing::Concatenated);
  state_.concat_buffered.store(0);
}

void DeviceDecoder::take_clear_request() {
  // exchange() reads and resets the flag in one step, so a request set by another thread is taken
  // either now or at the next call, not lost between a read and a write.
  if (state_.concat_clear_requested.exchange(false)) end_of_input();
}

void DeviceDecoder::report_error(std::string_view text) const {
  if (on_error_) on_error_(text);
}

// ---- frames -------------------------------------------------------------------------------------------

void DeviceDecoder::on_notification(std::span<const std::uint8_t> notification) {
  // Here a notification is one whole packet and nothing is carried over to the next. A universal
  // stream goes to the scanner whatever concat_frames says.
  if (!universal_stream() && !state_.concat_frames.load()) {
    try {
      _processDataPackage(notification);
    } catch (const std::exception&) {
      Journal::exception(TAG, "Unexpected error", mac_);
    }
    state_.count_progress();
    return;
  }
  // Before the append: the request is about the old bytes. Taken afterwards, it would treat the
  // new notification as the end of the input and drop a frame that has only begun in it.
  take_clear_request();
  scanner_.append(notification);
  scan_pass();
}

void DeviceDecoder::scan_pass(FrameScanner::Input input) {
  const std::string_view failure = universal_stream() ? "Unexpected error in universal concat data processing"
                                                      : "Unexpected error in concat data processing";
  scanner_.begin_pass(input);
  data_held_ = false;
  // Checked before each frame, so a stop() from another thread ends the pass without working
  // through the whole buffer.
  while (state_._is_running.load()) {
    const auto frame = scanner_.next();
    if (!frame) break;
    if (frame->type == FrameScanner::FrameType::Response) {
      // Consumed whatever becomes of it: a response that cannot be parsed must not hold the stream.
      if (on_response_) {
        try {
          on_response_(frame->payload);
        } catch (const std::exception&) {
          Journal::exception(TAG, failure, mac_);
        }
      }
      scanner_.consume();
      continue;
    }
    if (!state_._is_data_transfering.load()) {
      // Dropped whole: passed over byte by byte, a stream nobody started (a refused start's) would pile up
      // in the buffer and be scanned again with every notification, ahead of the answers behind it.
      scanner_.consume();
      continue;
    }
    if (state_.first_delay.holding()) {
      // Decoded once the stream's time base is complete; answers before it are routed meanwhile.
      data_held_ = true;
      // Neither consumed nor skipped, so a later pass meets this frame first.
      break;
    }
    bool consumed = true;
    try {
      consumed = _processDataPackage(frame->payload);
    } catch (const std::exception&) {
      // Cut the failing frame: scanning it again would fail again and hold the stream.
      Journal::exception(TAG, failure, mac_);
    }
    if (consumed) {
      scanner_.consume();
    } else {
      // No kind took the payload, so the frame is passed over instead of being cut whole: the
      // match may be chance, with a real frame beginning inside it.
      scanner_.skip();
    }
  }
  if (scanner_.end_pass())
    Journal::w(TAG, fmt::format("Concat buffer exceeded {} without valid frame, clearing", MAX_CONCAT_BUFFER_SIZE),
               mac_);
  // Read after end_pass(), which may have emptied the buffer, so the watchdog reports what is
  // really left.
  state_.concat_buffered.store(scanner_.size());
  state_.count_progress();
}

// ---- dispatch -----------------------------------------------------------------------------------------

bool DeviceDecoder::_processDataPackage(std::span<const std::uint8_t> packet) {
  bool consumed = false;
  try {
    consumed = dispatch_kind(packet);
  } catch (const std::exception&) {
    // What was handed back may point into this packet: it goes out before the packet is gone.
    dispatch_handed_back();
    throw;
  }
  dispatch_handed_back();
  return consumed;
}

// Sends each pair again in the order the sequencer settled. redispatch() comes back here through
// _processDataPackage(), so pairs handed back meanwhile go out in the nested call. The scope names
// the slots the pair is meant for and carries on the ending() state of the scope around it.
void DeviceDecoder::dispatch_handed_back() {
  while (const auto entry = sequencer_.hand_back().take()) {
    const PackageSequencer::ScopeGuard scope(sequencer_, {entry->slots, sequencer_.ending()});
    redispatch(entry->first);
    redispatch(entry->second);
  }
}

bool DeviceDecoder::dispatch_kind(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  // For example, 0x85 and 0x05 both give 0x05 and so name the same kind.
  const auto kind = notify_kind_from_code(packet[0] & 0x7F);  // bit 7 is not part of the kind
  if (!kind) return false;
  switch (*kind) {
    case NotifyKind::NTF_IMPEDANCE:
    case NotifyKind::NTF_IMPEDANCE_EXT:
      return _process_impedance_samples(packet);
    case NotifyKind::NTF_MAG_ANGLE_DATA:
      return dispatch(packet, NOTIFY_KIND_MAG_ANGLE, 4);
    case NotifyKind::NTF_EMG:
      return dispatch(packet, NOTIFY_KIND_EMG, index_offset(NOTIFY_KIND_EMG));
    case NotifyKind::NTF_GEST:
      return _process_gesture_samples(packet);
    case NotifyKind::NTF_EEG:
      return dispatch(packet, NOTIFY_KIND_EEG, 3);
    case NotifyKind::NTF_ECG:
      return dispatch(packet, NOTIFY_KIND_ECG, 3);
    case NotifyKind::NTF_BRTH:
      return dispatch(packet, NOTIFY_KIND_BRTH, 3);
    case NotifyKind::NTF_IMU:
      // A kind whose feature bit is missing or whose switch is off returns false, so in a scanned
      // stream its frame is skipped, not consumed.
      return state_.has(FeatureMaps::GFD_FEAT_IMU) && _process_imu_samples(packet);
    case NotifyKind::NTF_PPG:
      return state_.has(FeatureMaps::GFD_FEAT_PPG) && state_.ppg_switch_on.load() &&
             dispatch(packet, NOTIFY_KIND_PPG, 3);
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
  switch (sequencer_.checkReadSamples(s, packet, data_offset, 0)) {
    case ReadSamplesResult::Error:
      return false;
    case ReadSamplesResult::OK:
      sendSignalFrame(s);
      return true;
    case ReadSamplesResult::Repeated:
    case ReadSamplesResult::Held:
      // True although no batch is sent now: the package was this kind's, and false would make the
      // scanner search through its bytes again.
      return true;
  }
  return false;
}

// ---- samples ------------------------------------------------------------------------------------------

void DeviceDecoder::readSamples(FrameSlot& s, std::span<const std::uint8_t> package, int offset, int gap,
                                int lostSampleCount) {
  const auto& c = s.config;
  const bool lost = lostSampleCount > 0;
  // A loss is filled in without reading any bytes, so offset and package are checked only for real
  // data.
  if (!lost && (offset < 0 || static_cast<std::size_t>(offset) > package.size()))
    throw std::invalid_argument("Invalid data or offset for data type " + std::string(to_string(c._notifyKind)));
  const int rows = lost ? lostSampleCount : c._packageSampleCount;
  // Index of the first row: package counter 7 with 10 rows a package gives 70, and the rows run to
  // 79. Placeholders for a loss count up from the same base.
  const std::int64_t base = s._lastPackageCounter * c._packageSampleCount;
  const int width = bytes_read_per_value(c._resolutionBits);
  // The impedance and saturation lists carry the EEG channels first: with 8 of them, ECG channel 0
  // reads entry 8. A channel past the end of either list keeps the defaults of Sample.
  const int impedance_shift = c._notifyKind == NotifyKind::NTF_ECG ? slot(NOTIFY_KIND_EEG).config._channelCount : 0;
  s._channelSamples.ensure(static_cast<std::size_t>(std::max(c._channelCount, 0)));
  std::size_t pos = lost ? 0 : static_cast<std::size_t>(offset);
  for (int r = 0; r < rows; ++r) {
    const std::int64_t index = base + r;
    const double ts = sample_time(s, index);
    for (int ch = 0; ch < c._channelCount; ++ch) {
      // An absent channel takes no bytes in the package and its lane stays empty, so pos must not
      // move for it.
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
        // A value has to fit whole: 3 bytes at position 510 of a 512-byte package would need 513,
        // and this throws.
        if (pos + static_cast<std::size_t>(width) > package.size())
          throw std::out_of_range(fmt::format("Data ends inside a value at byte {} of {} for data type {}", pos,
                                              package.size(), to_string(c._notifyKind)));
        const auto v = decode_value(c._resolutionBits, c._resolutionSigned, c.K, package.subspan(pos));
        sample._rawData = saturate_i32(v.raw);
        sample._data = v.value;
        pos += static_cast<std::size_t>(width);
      }
      s._channelSamples[static_cast<std::size_t>(ch)].push_back(sample);
    }
    // Steps over the bytes between two rows of this kind: rows of 6 bytes with a gap of 6 start at
    // offset, offset + 12, offset + 24.
    if (!lost) pos += static_cast<std::size_t>(gap);
  }
}

// ---- emission -----------------------------------------------------------------------------------------

void DeviceDecoder::configure_slot(SignalFrameType type, FrameConfig config) {
  // The packages the slots held or parked before the configuration changes were sent by the one before.
  if (state_._is_data_transfering.load()) release_held(type);
  const auto together = numbered_with(type);
  // Rows gathered so far go out under the old configuration. Each batch points at the slot's
  // config, so this has to come before the slot is configured.
  for (const auto t : together) cut_batches(slot(t), Rest::hand_out);
  if ((type == NOTIFY_KIND_ACC || together.size() > 1) && imu_aggregate_built_) {
    // The aggregate takes its shape from the acceleration's configuration and its rows from the sections,
    // numbered afresh: what it gathered goes out, and the next IMU packet builds it anew.
    cut_batches(_signal_frame_imu, Rest::hand_out);
    drop_imu_aggregate();
  }
  for (const auto t : together)
    if (t != type) number_afresh(slot(t), slot(t).config);
  // Only this slot takes the new configuration; the others that share its numbering start over
  // with the one they have.
  number_afresh(slot(type), std::move(config));
}

void DeviceDecoder::number_afresh(FrameSlot& s, FrameConfig config) {
  // Numbered afresh within a running stream, the kind's time stamps go on from where its last package
  // ended instead of stepping back to the stream's start.
  const double shift = state_._is_data_transfering.load() ? s.numbered_seconds() : 0.0;
  // The shift is read above first, because configuring starts the slot's numbering over.
  s.configure(std::move(config));
  s.time_shift = shift;
}

// Example: start at 1000 s, first delay 20 ms, rate 250 and index 50 give 1000 + 0.02 + 0.2 =
// 1000.22; a shift of 12.5 makes it 1012.72.
double DeviceDecoder::sample_time(const FrameSlot& s, std::int64_t sample_index) const {
  const double ts = state_._abs_ts(s.config._sampleRate, sample_index);
  return ts > 0.0 ? ts + s.time_shift : ts;  // 0: not known
}

// Emits the full batches the lanes hold, with Rest::hand_out also a short last one, and erases
// what went out. Outside a running stream it does nothing and leaves the rows where they are.
void DeviceDecoder::cut_batches(FrameSlot& s, Rest rest) {
  if (!state_._is_data_transfering.load() || !s._channelSamples.open()) return;
  const auto& c = s.config;
  if (c._minPackageSampleCount < 1 || c._channelCount < 1) {
    s._channelSamples.close();  // no batch can be cut from such a configuration
    return;
  }
  // Each row puts one sample in every present channel's lane, so the lowest present one tells how
  // many rows there are. Without a present channel there are none.
  const int lowest = c.lowest_present_channel();
  const std::size_t available = lowest < 0 ? 0 : s._channelSamples.length(static_cast<std::size_t>(lowest));
  const auto per_batch = static_cast<std::size_t>(c._minPackageSampleCount);
  // With 25 rows and 10 per batch this gives 2 batches and leaves 5 rows; handing out the rest
  // makes it 3, the last with 5 rows.
  std::size_t batch_count = available / per_batch + (rest == Rest::hand_out && available % per_batch > 0 ? 1 : 0);
  // A loss counted after the last batch went out (a package sent before the one the numbering started from)
  // is told by a batch of its own, without samples, rather than not at all.
  if (batch_count == 0 && rest == Rest::hand_out && s._lostPackageCount != s.lost_told) batch_count = 1;
  if (batch_count == 0) return;

  const auto channels = static_cast<std::size_t>(c._channelCount);
  // Sized in full before the loop: the batches point into this vector, and growing it while they
  // are filled would leave those pointers dangling.
  batch_channels_.resize(batch_count * channels);
  batches_.resize(batch_count);
  for (std::size_t b = 0; b < batch_count; ++b) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::size_t length = s._channelSamples.length(ch);
      // Clamped to the lane's length, so absent channels and a batch that only tells a loss get
      // empty spans.
      const std::size_t begin = std::min(b * per_batch, length);
      const std::size_t end = std::min(begin + per_batch, length);
      batch_channels_[b * channels + ch] =
          end > begin ? std::span<const Sample>(s._channelSamples[ch].data() + begin, end - begin)
                      : std::span<const Sample>();
    }
    batches_[b] =
        SampleBatch{&c, s._lostPackageCount,
                    std::span<const std::span<const Sample>>(batch_channels_.data() + b * channels, channels)};
  }
  // The batches are views into the lanes, and the erase below moves the samples: whatever the sink
  // keeps, it has to take before emit() returns.
  sink_.emit(batches_);
  s.lost_told = s._lostPackageCount;

  // Three batches of 10 out of 25 rows would count 30, so the number is capped at the 25 there
  // are. For 2 full batches it is 20, and the 5 rows left open the next batch.
  const std::size_t emitted = std::min(batch_count * per_batch, available);
  s._channelSamples.set_count(channels);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    auto& lane = s._channelSamples[ch];
    lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(std::min(emitted, lane.size())));
  }
}

}  // namespace sensor
