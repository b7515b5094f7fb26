/*
 * Carries frame configurations to and from an ordered JSON map and judges whether one can be
 * decoded. slot_map writes a configuration out; frame_config_from_slot reads one back through the
 * typed config_ readers, which settle how a missing key or a value of another type is treated.
 * Reading checks only types, int ranges and the kind code, so the limits on the values are left to
 * slot_config_fault. device_info_changes stands apart and compares two device records.
 */
#include "sensor/decode_state/replay_config.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sensor/decode_state/sample_codec.hpp"

namespace sensor {

namespace {

// The pointer leads into map, so it holds only while map lives unchanged. In a map that is no JSON
// object every key counts as missing.
const ReplayConfig* find(const ReplayConfig& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Refuses what an int cannot hold before the cast can wrap it: 4294967297 throws, where a bare
// cast would give 1.
int narrow_int(std::int64_t v, const char* key) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::invalid_argument(fmt::format("{} out of range: {}", key, v));
  return static_cast<int>(v);
}

// Their order here is the order of the keys in the notice, since ReplayConfig keeps insertion
// order.
constexpr std::array<const char*, 8> kNoticeFields{"EegSampleRate",   "EcgSampleRate",  "AccSampleRate",
                                                   "GyroSampleRate",  "QuatSampleRate", "EulerSampleRate",
                                                   "ImuSampleRate",   "ImuChannelCount"};

}  // namespace

// Only an absent key takes the fallback: a key present with null, or with text such as "5",
// reaches the throw at the end even when a fallback was given.
std::int64_t config_integer(const ReplayConfig& map, const char* key, std::optional<std::int64_t> fallback) {
  const ReplayConfig* v = find(map, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    throw std::invalid_argument(fmt::format("{} missing", key));
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Masks fill all 64 bits; they keep their bit pattern.
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The limit lies just below 2^63 (about 9.223e18), from where on the cast would be undefined;
    // NaN and the infinities go on to the throw. -2.7 gives -2.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  throw std::invalid_argument(fmt::format("{} is not an integer: {}", key, v->dump()));
}

double config_real(const ReplayConfig& map, const char* key, double fallback) {
  const ReplayConfig* v = find(map, key);
  if (v == nullptr) return fallback;
  if (v->is_number()) return v->get<double>();
  throw std::invalid_argument(fmt::format("{} is not a number: {}", key, v->dump()));
}

bool config_truth(const ReplayConfig& map, const char* key, bool fallback) {
  const ReplayConfig* v = find(map, key);
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  // Null ends here, so a key present with null is false even when the fallback is true.
  return false;
}

// The device address is left out, which is why frame_config_from_slot takes it as an argument;
// type_index is not read back there.
ReplayConfig slot_map(int type_index, const FrameConfig& c) {
  ReplayConfig m = ReplayConfig::object();
  m["type_index"] = type_index;
  m["notify_kind"] = notify_kind_code(c._notifyKind);
  m["sample_rate"] = c._sampleRate;
  m["channel_count"] = c._channelCount;
  m["package_sample_count"] = c._packageSampleCount;
  m["min_package_sample_count"] = c._minPackageSampleCount;
  m["package_index_length"] = c._packageIndexLength;
  m["resolution_bits"] = c._resolutionBits;
  m["resolution_signed"] = c._resolutionSigned ? 1 : 0;
  m["channel_mask"] = c._channelMask;
  m["k"] = c.K;
  return m;
}

// Only notify_kind is required. Other missing keys become 0, which slot_config_fault turns down
// for the rate, K and the sample counts but accepts for the channel count, the index length and
// the resolution, where 0 is a known code.
FrameConfig frame_config_from_slot(const ReplayConfig& slot, const std::string& device_mac) {
  if (!slot.is_object()) throw std::invalid_argument("slot entry is not a map");
  FrameConfig c;
  c._deviceMac = device_mac;
  const auto code = config_integer(slot, "notify_kind", std::nullopt);
  const auto kind = notify_kind_from_code(code);
  if (!kind) throw std::invalid_argument(fmt::format("notify_kind names no kind: {}", code));
  c._notifyKind = *kind;
  c._sampleRate = config_real(slot, "sample_rate", 0.0);
  c._channelCount = narrow_int(config_integer(slot, "channel_count", 0), "channel_count");
  c._packageSampleCount = narrow_int(config_integer(slot, "package_sample_count", 0), "package_sample_count");
  c._minPackageSampleCount =
      narrow_int(config_integer(slot, "min_package_sample_count", 0), "min_package_sample_count");
  c._packageIndexLength = narrow_int(config_integer(slot, "package_index_length", 0), "package_index_length");
  c._resolutionBits = narrow_int(config_integer(slot, "resolution_bits", 0), "resolution_bits");
  c._resolutionSigned = config_integer(slot, "resolution_signed", 0) != 0;
  // Must not pass through narrow_int: a mask with all 64 bits set arrives as -1, and the cast
  // restores the same bits.
  c._channelMask = static_cast<std::uint64_t>(config_integer(slot, "channel_mask", 0));
  c.K = config_real(slot, "k", 0.0);
  return c;
}

namespace {

// The kind of packet each slot decodes.
NotifyKind slot_kind(SignalFrameType type) {
  switch (type) {
    case NOTIFY_KIND_EEG:
      return NotifyKind::NTF_EEG;
    case NOTIFY_KIND_ECG:
      return NotifyKind::NTF_ECG;
    case NOTIFY_KIND_ACC:
      return NotifyKind::NTF_ACC;
    case NOTIFY_KIND_GYRO:
      return NotifyKind::NTF_GYRO;
    case NOTIFY_KIND_BRTH:
      return NotifyKind::NTF_BRTH;
    case NOTIFY_KIND_EMG:
      return NotifyKind::NTF_EMG;
    case NOTIFY_KIND_MAG_ANGLE:
      return NotifyKind::NTF_MAG_ANGLE_DATA;
    case NOTIFY_KIND_QUATERNION:
    case NOTIFY_KIND_KAVRIN_QUAT:
      return NotifyKind::NTF_QUATERNION;
    case NOTIFY_KIND_PPG:
      return NotifyKind::NTF_PPG;
    case NOTIFY_KIND_SPO2:
      return NotifyKind::NTF_SPO2;
    case NOTIFY_KIND_EULER:
      return NotifyKind::NTF_EULER_DATA;
    case NOTIFY_KIND_IMPEDANCE:
      return NotifyKind::NTF_IMPEDANCE;
    case NOTIFY_KIND_GEST:
    case NOTIFY_KIND_COUNT:
      break;
  }
  return NotifyKind::NTF_GEST;
}

}  // namespace

std::optional<std::string> slot_config_fault(SignalFrameType type, const FrameConfig& c, int max_package_sample_count) {
  // Batches carry the rate and the scaled values as single-precision floats.
  constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
  // The widest raw value (32 bits) times K must stay within that range.
  constexpr double K_MAX = FLOAT_MAX / 4294967296.0;
  if (c._notifyKind != slot_kind(type))
    return fmt::format("kind {} does not belong in the {} slot", to_string(c._notifyKind), to_string(slot_kind(type)));
  // bytes_per_channel would not do for this test: it answers 2 for unknown codes.
  if (bytes_read_per_value(c._resolutionBits) == 0) return fmt::format("unknown resolution code {}", c._resolutionBits);
  if (c._packageIndexLength < 0 || c._packageIndexLength > 2)
    return fmt::format("package index length {} (0, 1 or 2)", c._packageIndexLength);
  // Negating the accepted range also refuses NaN, for which both comparisons are false; testing
  // for K <= 0 or K > K_MAX would let it through.
  if (!(c.K > 0.0 && c.K <= K_MAX)) return fmt::format("scale K {}", c.K);
  // A batch may span several packages: the minimum is bounded on its own, not by the package.
  if (c._minPackageSampleCount < 1 || c._minPackageSampleCount > max_package_sample_count ||
      c._packageSampleCount < 1 || c._packageSampleCount > max_package_sample_count)
    return fmt::format("sample counts out of range: minimum {}, per package {} (at most {})", c._minPackageSampleCount,
                       c._packageSampleCount, max_package_sample_count);
  if (c._channelCount < 0 || c._channelCount > 64) return fmt::format("channel count out of range: {}", c._channelCount);
  // The lower bound is the smallest normal float, about 1.2e-38, so a positive rate that would
  // shrink to zero as a float is refused along with 0, negatives and NaN.
  if (!(c._sampleRate >= std::numeric_limits<float>::min() && c._sampleRate <= FLOAT_MAX))
    return fmt::format("sample rate {}", c._sampleRate);
  return std::nullopt;
}

ReplayConfig device_info_changes(const DeviceInfo& previous, const DeviceInfo& next) {
  ReplayConfig changes = ReplayConfig::object();
  for (const char* name : kNoticeFields) {
    const auto now = next.get(name);
    // A field that next does not give is passed over, so a value that disappeared is not reported;
    // one that only next has counts as changed.
    if (!now) continue;
    if (previous.get(name) != now) changes[name] = *now;
  }
  return changes;
}

}  // namespace sensor
