// Impedance and gesture packets: one sample per channel, values decoded here rather than by rows.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/decode_state/sample_codec.hpp"

namespace sensor {

namespace {

// Reads four bytes, lowest first; the caller must ensure that at + 3 is inside the span. Bytes 00
// 00 80 3F give 0x3F800000, which is 1.0 as a float. The top byte is cast to unsigned before its
// shift, because it would otherwise be promoted to a signed int and could reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// The four values behind an index of up to two bytes.
constexpr std::size_t GESTURE_PACKET_MIN = 7;

}  // namespace

// Returns the channel count if the packet is long enough for it, and nothing if it is too short;
// extra bytes are accepted. Each channel takes a 4-byte impedance plus a saturation of 4 bytes, or
// 2 in the extended kind. For 8 channels that makes at least 3 + 64 = 67 or 3 + 48 = 51 bytes. A
// negative count means the device information is not known yet, and throws.
std::optional<std::size_t> DeviceDecoder::impedance_channels(std::span<const std::uint8_t> packet) const {
  const int channels = state_.impedance_channel_count.load();
  if (channels < 0) throw std::runtime_error("Impedance packet before device information");
  const auto n = static_cast<std::size_t>(channels);
  if (packet.size() < 3 + (extended_impedance(packet) ? 6 : 8) * n) return std::nullopt;
  return n;
}

// The top bit of the first byte is masked off before the kind is compared. The packet must not be
// empty.
bool DeviceDecoder::extended_impedance(std::span<const std::uint8_t> packet) {
  return notify_kind_from_code(packet[0] & 0x7F) == NotifyKind::NTF_IMPEDANCE_EXT;
}

bool DeviceDecoder::_process_impedance_samples(std::span<const std::uint8_t> packet) {
  const auto channels = impedance_channels(packet);
  // A short packet is refused here, before the sequencer sees it, so it does not touch the slot's
  // index bookkeeping.
  if (!channels) {
    report_error("Incomplete Impedance packet received");
    return false;
  }
  const auto result = sequencer_.checkReadSamples(slot(NOTIFY_KIND_IMPEDANCE), packet, 0, -1);
  // The EEG and ECG rows decoded after the packet's arrival carry its values also while it is held for the
  // next one. Those of a package sent before the first are older than what came.
  if (result == ReadSamplesResult::Held) take_impedance_values(packet, *channels);
  return taken(result);
}

void DeviceDecoder::read_impedance(FrameSlot& s, std::span<const std::uint8_t> packet) {
  // Checked as it came; read again in case the channels changed while it waited.
  const auto channels = impedance_channels(packet);
  if (!channels) throw std::out_of_range(fmt::format("Impedance package of {} bytes shorter than its channels", packet.size()));
  const std::size_t n = *channels;
  take_impedance_values(packet, n);
  // The counter times the package size numbers the sample: counter 7 with one sample per package
  // gives index 7.
  const std::int64_t index = s._lastPackageCounter * s.config._packageSampleCount;
  const double ts = sample_time(s, index);
  s._channelSamples.reset_to(n);
  for (std::size_t c = 0; c < n; ++c) {
    // Only the emitted samples are cleaned of NaN and infinity; impedance_ and saturation_ keep
    // the values as decoded.
    const double impedance = finite_or_zero(impedance_[c]);
    const double saturation = finite_or_zero(saturation_[c]);
    // The raw field carries the saturation rounded into an integer range, not the impedance.
    s._channelSamples[c].push_back(Sample{._rawData = saturate_i32(saturation),
                                          ._data = impedance,
                                          ._impedance = impedance,
                                          ._saturation = saturation,
                                          ._sampleIndex = index,
                                          ._isLost = false,
                                          ._absTimeStampInSec = ts,
                                          ._channelIndex = static_cast<std::int32_t>(c)});
  }
  sendSignalFrame(s);
}

// The packet holds all impedances first, then all saturations, and pos runs on from one block into
// the other. With 2 channels the impedances lie at 3 and 7, and the saturations at 11 and then 15,
// or 13 when extended. The length must have been checked with impedance_channels() for the same
// channel count.
void DeviceDecoder::take_impedance_values(std::span<const std::uint8_t> packet, std::size_t channels) {
  const bool extended = extended_impedance(packet);
  impedance_.resize(channels);
  saturation_.resize(channels);
  std::size_t pos = 3;
  for (std::size_t c = 0; c < channels; ++c, pos += 4) impedance_[c] = std::bit_cast<float>(le32(packet, pos));
  for (std::size_t c = 0; c < channels; ++c) {
    const double stored = extended ? static_cast<double>(packet[pos] | packet[pos + 1] << 8)
                                   : static_cast<double>(std::bit_cast<float>(le32(packet, pos)));
    // Saturation is sent in tenths: a stored 125 becomes 12.5.
    saturation_[c] = stored / 10;
    pos += extended ? 2 : 4;
  }
}

bool DeviceDecoder::_process_gesture_samples(std::span<const std::uint8_t> packet) {
  if (packet.size() < GESTURE_PACKET_MIN) {
    report_error("Incomplete Gesture packet received");
    return false;
  }
  auto& s = slot(NOTIFY_KIND_GEST);
  // Without a sample rate the packet is dropped but counts as handled, so no error is reported.
  // The negated comparison also catches NaN.
  if (!(s.config._sampleRate > 0.0)) return true;
  return taken(sequencer_.checkReadSamples(s, packet, 0, -1));
}

void DeviceDecoder::read_gesture(FrameSlot& s, std::span<const std::uint8_t> packet) {
  constexpr std::uint8_t CAP = 100;
  // The values follow one leading byte and the package index: an index of 2 bytes puts them at
  // offset 3. A negative index length counts as 0.
  const auto offset = static_cast<std::size_t>(std::max(s.config._packageIndexLength, 0) + 1);
  if (offset + 4 > packet.size())
    throw std::out_of_range(fmt::format("Gesture packet of {} bytes ends before its values", packet.size()));
  const std::uint8_t raw = packet[offset + 1];
  std::uint8_t gesture = packet[offset];
  if (gesture != raw && gesture > 0) gesture = 0;  // the two codes disagree: no gesture
  const std::int64_t index = s._lastPackageCounter * s.config._packageSampleCount;
  s._channelSamples.reset_to(1);
  // The raw field keeps the second code even when the codes disagree: 3 and 5 give _data 0 and
  // _rawData 5. The impedance and saturation fields carry the next two bytes, each capped at 100,
  // so 130 becomes 100.
  s._channelSamples[0].push_back(Sample{._rawData = raw,
                                        ._data = static_cast<double>(gesture),
                                        ._impedance = static_cast<double>(std::min(packet[offset + 2], CAP)),
                                        ._saturation = static_cast<double>(std::min(packet[offset + 3], CAP)),
                                        ._sampleIndex = index,
                                        ._isLost = false,
                                        ._absTimeStampInSec = sample_time(s, index),
                                        ._channelIndex = 0});
  sendSignalFrame(s);
}

// The slot is recognised by its address, not by the packet's kind. Any slot other than the gesture
// one is decoded as impedance, so callers must pass only these two.
void DeviceDecoder::read_whole(FrameSlot& s, std::span<const std::uint8_t> package) {
  if (&s == &slot(NOTIFY_KIND_GEST)) {
    read_gesture(s, package);
  } else {
    read_impedance(s, package);
  }
}

}  // namespace sensor
