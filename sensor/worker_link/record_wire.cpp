#include "sensor/worker_link/record_wire.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "sensor/worker_link/cbor_record.hpp"

namespace sensor::record_wire {
namespace {

using binary_t = WireRecord::binary_t;

// Visits every byte string of `value` in the order the map and its lists hold them.
template <class Json, class Visit>
void for_each_binary(Json& value, const Visit& visit) {
  if (value.is_binary()) {
    visit(value.get_binary());
  } else if (value.is_structured()) {
    for (auto& element : value) for_each_binary(element, visit);
  }
}

// A copy of `value` whose byte strings are empty.
WireRecord without_binaries(const WireRecord& value) {
  if (value.is_binary()) return WireRecord::binary({});
  if (value.is_object()) {
    WireRecord copy = WireRecord::object();
    for (const auto& [key, element] : value.items()) copy.emplace(key, without_binaries(element));
    return copy;
  }
  if (value.is_array()) {
    WireRecord copy = WireRecord::array();
    copy.get_ref<WireRecord::array_t&>().reserve(value.size());
    for (const auto& element : value) copy.push_back(without_binaries(element));
    return copy;
  }
  return value;
}

const WireRecord* tail_declaration(const WireRecord& map) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(TAIL_KEY);
  return it == map.end() ? nullptr : &*it;
}

void check_size(std::size_t bytes, std::size_t max_record_bytes) {
  if (bytes > max_record_bytes) {
    throw std::length_error(fmt::format("record of {} bytes exceeds the limit of {}", bytes, max_record_bytes));
  }
}

}  // namespace

std::vector<std::uint8_t> encode(const WireRecord& record, std::size_t max_record_bytes,
                                 std::vector<std::uint8_t> frame) {
  if (tail_declaration(record)) throw std::invalid_argument(fmt::format("\"{}\" is a reserved key", TAIL_KEY));
  std::vector<const binary_t*> parts;
  if (record.is_object()) for_each_binary(record, [&](const binary_t& bytes) { parts.push_back(&bytes); });

  frame.assign(HEADER_BYTES, 0);
  if (parts.empty()) {
    WireRecord::to_cbor(record, frame);
  } else {
    WireRecord map = without_binaries(record);
    auto& lengths = map[TAIL_KEY] = WireRecord::array();
    for (const auto* part : parts) lengths.push_back(part->size());
    WireRecord::to_cbor(map, frame);
  }
  const std::size_t map_bytes = frame.size() - HEADER_BYTES;
  std::size_t tail_bytes = 0;
  for (const auto* part : parts) tail_bytes += part->size();
  check_size(map_bytes + tail_bytes, max_record_bytes);
  for (std::size_t i = 0; i < HEADER_BYTES; ++i) frame[i] = static_cast<std::uint8_t>(map_bytes >> (8 * i));
  frame.reserve(frame.size() + tail_bytes);
  for (const auto* part : parts) frame.insert(frame.end(), part->begin(), part->end());
  return frame;
}

std::uint32_t read_length(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

WireRecord decode_map(std::span<const std::uint8_t> cbor) { return decode_cbor_record(cbor); }

std::size_t declared_tail_bytes(const WireRecord& map, std::size_t limit) {
  const auto* lengths = tail_declaration(map);
  if (!lengths) return 0;
  if (!lengths->is_array()) throw std::invalid_argument(fmt::format("\"{}\" is not a list", TAIL_KEY));
  std::size_t total = 0;
  for (const auto& length : *lengths) {
    if (!length.is_number_unsigned() || length.get<std::uint64_t>() > limit - total) {
      throw std::invalid_argument(fmt::format("\"{}\" declares more than {} bytes", TAIL_KEY, limit));
    }
    total += length.get<std::size_t>();
  }
  return total;
}

void attach_tail(WireRecord& map, std::span<const std::uint8_t> tail) {
  const auto* declaration = tail_declaration(map);
  if (!declaration) return;
  const auto lengths = std::move(map[TAIL_KEY]);
  map.erase(TAIL_KEY);
  std::size_t part = 0;
  std::size_t offset = 0;
  for_each_binary(map, [&](binary_t& bytes) {
    if (part == lengths.size()) throw std::invalid_argument("more byte strings than the tail declares");
    if (!bytes.empty()) throw std::invalid_argument("a byte string both in the map and in the tail");
    const auto length = lengths[part++].get<std::size_t>();
    if (length > tail.size() - offset) throw std::invalid_argument("the tail is shorter than declared");
    bytes.assign(tail.begin() + offset, tail.begin() + offset + length);
    offset += length;
  });
  if (part != lengths.size()) throw std::invalid_argument("fewer byte strings than the tail declares");
  if (offset != tail.size()) throw std::invalid_argument("the tail is longer than declared");
}

}  // namespace sensor::record_wire
