// Reply data of any bytes through every record decoder of the command set and the legacy sample
// converters; each fails only with its own error.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/legacy_converters.hpp"
#include "sensor/kavrin/raw_data_records.hpp"

using namespace sensor::kavrin;

namespace {

// Swallows the two error types a decoder may refuse with; any other exception escapes and ends the
// run as a finding. Results are dropped.
template <class Decode>
void decode(Decode&& fn) {
  try {
    fn();
  } catch (const KavrinError&) {
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The optional is engaged even for empty input, so decoders see an empty reply, not an absent
  // one.
  const std::optional<Bytes> reply = Bytes(data, data + size);
  const std::span<const std::uint8_t> bytes(data, size);
  // Each decoder gets its own guard, so a refusal by one does not keep the rest from running.
  decode([&] { EegRawDataConfig::from_bytes(reply); });
  decode([&] { EcgRawDataConfig::from_bytes(reply); });
  decode([&] { EegRawDataCap::from_bytes(reply); });
  decode([&] { EcgRawDataCap::from_bytes(reply); });
  decode([&] { EmgRawDataConfig::from_bytes(reply); });
  decode([&] { EmgRawDataCap::from_bytes(reply); });
  decode([&] { BrthRawDataConfig::from_bytes(reply); });
  decode([&] { ImuRawDataConfig::from_bytes(reply); });
  decode([&] { ImuCap::from_reply(reply); });
  decode([&] { PpgRawDataConfig::from_bytes(reply); });
  // Only the first and eighth bytes form the mask: 0x80 and 0x03 give 0x8000000000000003, a
  // negative value. Inputs under eight bytes use 0, which also keeps both indexes in range.
  decode([&] { decode_cap_fs_bitmask(size >= 8 ? static_cast<std::int64_t>(bytes[0]) << 56 | bytes[7] : 0); });
  decode([&] { LegacyConverters::_convert_acceleration_to_g(bytes); });
  decode([&] { LegacyConverters::_convert_gyro_to_dps(bytes); });
  decode([&] { LegacyConverters::_convert_magnetometer_to_ut(bytes); });
  decode([&] { LegacyConverters::_convert_euler(bytes); });
  decode([&] { LegacyConverters::_convert_quaternion(bytes); });
  decode([&] { LegacyConverters::_convert_rotation_matrix(bytes); });
  decode([&] { LegacyConverters::_convert_emg_gesture(bytes); });
  return 0;
}
