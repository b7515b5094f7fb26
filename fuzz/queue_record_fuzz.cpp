// One queue record of any bytes: decoded with the nesting bound and held against nlohmann's reader,
// given the tail its map declares (the record's own first bytes), then read as a sample-batch message.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/worker_link/cbor_record.hpp"
#include "sensor/worker_link/record_wire.hpp"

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

std::size_t byte_string_bytes(const sensor::WireRecord& value) {
  if (value.is_binary()) return value.get_binary().size();
  std::size_t total = 0;
  if (value.is_structured()) {
    for (const auto& element : value) total += byte_string_bytes(element);
  }
  return total;
}

// As the queue's reader does: the declared tail, at most the bytes there are, goes into the map's empty
// byte strings, every byte of it and no more.
void attach_declared_tail(sensor::WireRecord& record, std::span<const std::uint8_t> bytes) {
  const std::size_t in_map = byte_string_bytes(record);
  std::size_t declared = 0;
  try {
    declared = sensor::record_wire::declared_tail_bytes(bytes, bytes.size());
    sensor::record_wire::attach_tail(record, bytes.first(declared));
  } catch (const std::invalid_argument&) {
    return;  // the queue fails on such a record
  }
  if (byte_string_bytes(record) != in_map + declared) std::abort();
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
  attach_declared_tail(record, bytes);
  try {
    sensor::frames_from_wire(sensor::message_field(record, "data"));
  } catch (const sensor::FrameCodecError&) {
    // a malformed batch is refused
  }
  return 0;
}
