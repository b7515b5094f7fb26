// One queue record of any bytes: decoded with the nesting bound, then read as a sample-batch message.

#include <cstdint>
#include <stdexcept>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/worker_link/cbor_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::WireRecord record;
  try {
    record = sensor::decode_cbor_record({data, size});
  } catch (const std::invalid_argument&) {
    return 0;  // refused like any undecodable record
  }
  try {
    sensor::frames_from_wire(sensor::message_field(record, "data"));
  } catch (const sensor::FrameCodecError&) {
    // a malformed batch is refused
  }
  return 0;
}
