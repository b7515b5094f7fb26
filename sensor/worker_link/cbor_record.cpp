#include "sensor/worker_link/cbor_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace sensor {
namespace {

// Reads the CBOR the kit's writer emits (definite lengths, no tags, the simple values false, true
// and null, half, single and double floats), straight from the bytes into the record. Anything else
// is refused, as is every size beyond the bytes left and nesting past the bound.
class CborReader {
 public:
  CborReader(std::span<const std::uint8_t> bytes, std::size_t max_nesting)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()), max_nesting_(max_nesting) {}

  WireRecord read_all() {
    WireRecord record;
    read(record, 0);
    if (at_ != end_) refuse(fmt::format("{} bytes after the record", end_ - at_));
    return record;
  }

 private:
  void read(WireRecord& value, std::size_t depth) {
    const std::uint8_t first = next();
    const std::uint8_t major = first >> 5;
    const std::uint8_t low = first & 0x1F;
    if (major == 7) return simple(value, low);
    const std::uint64_t argument = head_argument(low);
    switch (major) {
      case 0:
        value = argument;
        return;
      case 1:
        if (argument > std::uint64_t(std::numeric_limits<std::int64_t>::max())) refuse("a negative integer below int64");
        value = -1 - static_cast<std::int64_t>(argument);
        return;
      case 2: {
        const auto* bytes = take(argument);
        value = WireRecord::binary(WireRecord::binary_t::container_type(bytes, bytes + argument));
        return;
      }
      case 3:
        value = text(argument);
        return;
      case 4: {
        enter(depth);
        value = WireRecord::array();
        auto& elements = value.get_ref<WireRecord::array_t&>();
        elements.reserve(std::min<std::uint64_t>(argument, bytes_left()));  // an element takes a byte at least
        for (std::uint64_t i = 0; i < argument; ++i) read(elements.emplace_back(), depth + 1);
        return;
      }
      case 5: {
        enter(depth);
        value = WireRecord::object();
        auto& members = value.get_ref<WireRecord::object_t&>();
        members.reserve(std::min<std::uint64_t>(argument, bytes_left() / 2));  // a key and a value
        for (std::uint64_t i = 0; i < argument; ++i) {
          const std::uint8_t key_head = next();
          if (key_head >> 5 != 3) refuse("a map key that is not a text string");
          // A key given twice keeps its first place and its last value.
          read(members[text(head_argument(key_head & 0x1F))], depth + 1);
        }
        return;
      }
      default:
        refuse(fmt::format("a tag (0x{:02X})", first));
    }
  }

  void simple(WireRecord& value, std::uint8_t low) {
    switch (low) {
      case 20:
        value = false;
        return;
      case 21:
        value = true;
        return;
      case 22:
        value = nullptr;
        return;
      case 25:
        value = half(big_endian<std::uint16_t>());
        return;
      case 26:
        value = static_cast<double>(std::bit_cast<float>(big_endian<std::uint32_t>()));
        return;
      case 27:
        value = std::bit_cast<double>(big_endian<std::uint64_t>());
        return;
      default:
        refuse(fmt::format("a simple value (0x{:02X})", 0xE0 | low));
    }
  }

  // IEEE 754 half precision; the writer uses it only for NaN and the infinities.
  static double half(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1F;
    const unsigned mantissa = bits & 0x3FF;
    const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                             : exponent == 31 ? (mantissa == 0 ? std::numeric_limits<double>::infinity()
                                                               : std::numeric_limits<double>::quiet_NaN())
                                              : std::ldexp(mantissa + 1024, exponent - 25);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
  }

  // The value in the head's low bits, or in the 1, 2, 4 or 8 bytes after them.
  std::uint64_t head_argument(std::uint8_t low) {
    if (low < 24) return low;
    switch (low) {
      case 24:
        return big_endian<std::uint8_t>();
      case 25:
        return big_endian<std::uint16_t>();
      case 26:
        return big_endian<std::uint32_t>();
      case 27:
        return big_endian<std::uint64_t>();
      default:
        refuse(low == 31 ? "an item of indefinite length" : "a reserved head");
    }
  }

  std::string text(std::uint64_t length) {
    const auto* bytes = take(length);
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)};
  }

  template <class Unsigned>
  Unsigned big_endian() {
    const auto* bytes = take(sizeof(Unsigned));
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) value = static_cast<Unsigned>(value << 8 | bytes[i]);
    return value;
  }

  std::uint8_t next() { return *take(1); }

  const std::uint8_t* take(std::uint64_t count) {
    if (count > bytes_left()) refuse("the record ends inside an item");
    const auto* at = at_;
    at_ += count;
    return at;
  }

  std::uint64_t bytes_left() const { return static_cast<std::uint64_t>(end_ - at_); }

  void enter(std::size_t depth) const {
    if (depth >= max_nesting_) throw std::invalid_argument(fmt::format("record nests deeper than {} levels", max_nesting_));
  }

  [[noreturn]] void refuse(std::string_view what) const {
    throw std::invalid_argument(fmt::format("not a record's CBOR: {}", what));
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::size_t max_nesting_;
};

}  // namespace

WireRecord decode_cbor_record(std::span<const std::uint8_t> bytes, std::size_t max_nesting) {
  return CborReader(bytes, max_nesting).read_all();
}

}  // namespace sensor
