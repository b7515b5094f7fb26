#pragma once
// The bytes of one queue record: [u32 little-endian length][CBOR map][binary tail].
//
// The length counts the CBOR map only. Byte strings inside a map record (a batch's FlatBuffers
// bytes) do not travel inside the CBOR: each is left there as an empty byte string, and the map
// ends with the key "binary_tail", the list of their lengths in the order the map holds them. Their
// bytes follow the map in that order, so neither side moves them one byte at a time through CBOR.
// A record without byte strings is a plain CBOR map with no tail.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sensor {

using WireRecord = nlohmann::ordered_json;

namespace record_wire {

inline constexpr std::size_t HEADER_BYTES = 4;
inline constexpr std::string_view TAIL_KEY = "binary_tail";

// The byte strings of a record's tail, in order; a record rarely has more than a few, so those need no
// allocation, and a cleared list keeps the room it grew for more.
class TailParts {
 public:
  void push_back(std::span<const std::uint8_t> part);
  void clear();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t bytes() const { return bytes_; }
  template <class Visit>
  void for_each(const Visit& visit) const {
    for (std::size_t i = 0; i < std::min(size_, inline_.size()); ++i) visit(inline_[i]);
    for (const auto part : overflow_) visit(part);
  }

 private:
  std::array<std::span<const std::uint8_t>, 4> inline_{};
  std::vector<std::span<const std::uint8_t>> overflow_;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

// A record ready to send: header and map in `frame`, then the tail's bytes, which stay in the record
// (valid while it lives unchanged), so a sender gathers them instead of copying them behind the map.
struct SplitRecord {
  std::vector<std::uint8_t> frame;
  TailParts tail;
};

// Throws std::length_error when map and tail exceed `max_record_bytes`, std::invalid_argument for a
// map that uses TAIL_KEY itself. A spent record's frame and tail keep their room for this one.
SplitRecord encode_split(const WireRecord& record, std::size_t max_record_bytes, SplitRecord spent = {});
// The whole record with header and tail in one buffer.
std::vector<std::uint8_t> encode(const WireRecord& record, std::size_t max_record_bytes,
                                 std::vector<std::uint8_t> frame = {});

std::uint32_t read_length(const std::uint8_t* header);

// Each throws std::invalid_argument for bytes that are not a record in this form.
WireRecord decode_map(std::span<const std::uint8_t> cbor);
// How many tail bytes the map declares; at most `limit`. Reads the map's CBOR in place, so a record's
// form is checked as it arrives and nothing is built for it.
std::size_t declared_tail_bytes(std::span<const std::uint8_t> cbor, std::size_t limit);
// Puts the tail's bytes into the map's empty byte strings and drops the declaration.
void attach_tail(WireRecord& map, std::span<const std::uint8_t> tail);
// The whole record from its map and its tail: decode_map, then attach_tail.
WireRecord decode_record(std::span<const std::uint8_t> cbor, std::span<const std::uint8_t> tail);

}  // namespace record_wire
}  // namespace sensor
