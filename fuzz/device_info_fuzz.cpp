// The device information of an initialisation reply, of any content: read as the link reads it, and what
// was read travels on again.

#include <cstdint>
#include <stdexcept>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/worker_link/cbor_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::WireRecord value;
  try {
    value = sensor::decode_cbor_record({data, size});
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::optional<sensor::DeviceInfo> info;
  try {
    info = sensor::device_info_from_wire(value);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  sensor::device_info_to_wire(info);
  return 0;
}
