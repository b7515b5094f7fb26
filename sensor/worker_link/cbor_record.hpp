#pragma once
// Decoding of one queue record's CBOR. The bytes come from another process: nesting is bounded, since
// each level costs the decoder stack.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sensor {

using WireRecord = nlohmann::ordered_json;

// Deeper than any record the processes exchange.
inline constexpr std::size_t MAX_RECORD_NESTING = 64;

// Throws std::invalid_argument for bytes that are not one CBOR item of the form the record writer
// emits (definite lengths, no tags, no simple values but false, true and null, text keys) or that
// nest deeper than max_nesting.
WireRecord decode_cbor_record(std::span<const std::uint8_t> bytes, std::size_t max_nesting = MAX_RECORD_NESTING);

// Walks CBOR of that form in place, item by item, allocating nothing: for a reader that needs a few
// fields of a record and no tree of it. Every step throws std::invalid_argument as decode_cbor_record
// does for the same bytes.
class CborCursor {
 public:
  enum Major : std::uint8_t { UNSIGNED = 0, NEGATIVE = 1, BYTES = 2, TEXT = 3, ARRAY = 4, MAP = 5, SIMPLE = 7 };
  // Simple values in `low`.
  static constexpr std::uint8_t FALSE = 20, TRUE = 21, NULL_VALUE = 22, HALF = 25, SINGLE = 26, DOUBLE = 27;

  // One item's head. `argument`: the integer, the size of a string or container, a float's bits.
  struct Head {
    std::uint8_t major;
    std::uint8_t low;
    std::uint64_t argument;
  };

  explicit CborCursor(std::span<const std::uint8_t> bytes, std::size_t max_nesting = MAX_RECORD_NESTING)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()), max_nesting_(max_nesting) {}

  Head head();
  // The string's bytes after its head.
  std::span<const std::uint8_t> bytes(const Head& head) { return {take(head.argument), static_cast<std::size_t>(head.argument)}; }
  std::string_view text(const Head& head) {
    return {reinterpret_cast<const char*>(take(head.argument)), static_cast<std::size_t>(head.argument)};
  }
  // A map key, which must be a text.
  std::string_view key();
  // Steps over the item whose head was read, at container depth `depth` (0 for the outermost item).
  void skip(const Head& head, std::size_t depth);
  // Refuses a container at `depth` past the nesting bound.
  void enter(std::size_t depth) const;
  // A negative integer's value; refused below int64.
  std::int64_t negative(const Head& head) const;
  // A float's value from a simple head of HALF, SINGLE or DOUBLE.
  static double floating(const Head& head);
  static bool is_float(const Head& head) { return head.major == SIMPLE && head.low >= HALF; }

  std::uint64_t bytes_left() const { return static_cast<std::uint64_t>(end_ - at_); }
  const std::uint8_t* position() const { return at_; }
  // Refuses bytes after the outermost item.
  void finish() const;
  [[noreturn]] static void refuse(std::string_view what);

 private:
  std::uint64_t argument(std::uint8_t low);
  template <class Unsigned>
  Unsigned big_endian();
  const std::uint8_t* take(std::uint64_t count);

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::size_t max_nesting_;
};

}  // namespace sensor
