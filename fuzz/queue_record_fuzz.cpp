// One queue record of any bytes: decoded with the nesting bound and held against nlohmann's reader,
// then read as a sample-batch message.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/worker_link/cbor_record.hpp"

namespace {

// The kit's reader reads what nlohmann reads, value for value; it refuses only what nlohmann refuses,
// what nests past the bound, or forms the kit's writer never emits (nlohmann's writer would write the
// value otherwise: an indefinite length, a longer head than needed).
void hold_against_nlohmann(std::span<const std::uint8_t> bytes, const sensor::WireRecord* ours,
                           std::string_view refusal) {
  sensor::WireRecord theirs;
  try {
    theirs = sensor::WireRecord::from_cbor(bytes);
  } catch (const nlohmann::json::exception&) {
    if (ours) std::abort();  // read what nlohmann refuses
    return;
  }
  if (ours) {
    if (sensor::WireRecord::to_cbor(*ours) != sensor::WireRecord::to_cbor(theirs)) std::abort();
  } else if (!refusal.starts_with("record nests deeper") &&
             std::ranges::equal(sensor::WireRecord::to_cbor(theirs), bytes)) {
    std::abort();  // refused a form the writer emits
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  sensor::WireRecord record;
  try {
    record = sensor::decode_cbor_record(bytes);
  } catch (const std::invalid_argument& e) {
    hold_against_nlohmann(bytes, nullptr, e.what());
    return 0;  // refused like any undecodable record
  }
  hold_against_nlohmann(bytes, &record, {});
  try {
    sensor::frames_from_wire(sensor::message_field(record, "data"));
  } catch (const sensor::FrameCodecError&) {
    // a malformed batch is refused
  }
  return 0;
}
