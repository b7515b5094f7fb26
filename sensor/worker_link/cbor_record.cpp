/*
 * Decodes CBOR through a cursor that only moves forward and checks every step against the bytes
 * left. A head is read first, and its payload must be consumed before the next head: the bytes of
 * a string, or the items of a container after its depth was checked. The tree builder does this
 * recursively and copies what it keeps, while other readers can drive the cursor themselves and
 * hold views. Every refusal is a std::invalid_argument, which drops a tree built so far.
 */
#include "sensor/worker_link/cbor_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sensor {
namespace {

// IEEE 754 half precision; the writer uses it only for NaN and the infinities.
double half(std::uint16_t bits) {
  // Five exponent bits sit above ten mantissa bits. 0x3C00 has exponent 15 and mantissa 0, so it
  // is 1024 * 2^-10 = 1.0. Exponent 0 has no implied leading bit, so 0x0001 is 2^-24.
  const int exponent = (bits >> 10) & 0x1F;
  const unsigned mantissa = bits & 0x3FF;
  const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                           : exponent == 31 ? (mantissa == 0 ? std::numeric_limits<double>::infinity()
                                                             : std::numeric_limits<double>::quiet_NaN())
                                            : std::ldexp(mantissa + 1024, exponent - 25);
  // The sign is applied last, so zero and infinity take it too: 0x8000 is -0.0.
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// Reads the CBOR the kit's writer emits straight from the bytes into the record.
class CborReader {
 public:
  CborReader(std::span<const std::uint8_t> bytes, std::size_t max_nesting) : cursor_(bytes, max_nesting) {}

  WireRecord read_all() {
    WireRecord record;
    read(record, 0);
    cursor_.finish();
    return record;
  }

 private:
  // Fills the value in place, so a child is added to its parent first and then read through the
  // reference. That reference stays valid because the recursion changes only the child's own
  // contents.
  void read(WireRecord& value, std::size_t depth) {
    const auto head = cursor_.head();
    switch (head.major) {
      case CborCursor::UNSIGNED:
        // Kept unsigned, so integers above INT64_MAX survive.
        value = head.argument;
        return;
      case CborCursor::NEGATIVE:
        value = cursor_.negative(head);
        return;
      case CborCursor::BYTES: {
        const auto bytes = cursor_.bytes(head);
        value = WireRecord::binary(WireRecord::binary_t::container_type(bytes.begin(), bytes.end()));
        return;
      }
      case CborCursor::TEXT:
        value = std::string(cursor_.text(head));
        return;
      case CborCursor::ARRAY: {
        // Checked before anything is allocated or read, which is what bounds the recursion.
        cursor_.enter(depth);
        value = WireRecord::array();
        auto& elements = value.get_ref<WireRecord::array_t&>();
        // The count is only a claim: a head announcing a million elements with 3 bytes left
        // reserves room for 3.
        elements.reserve(std::min(head.argument, cursor_.bytes_left()));  // an element takes a byte at least
        for (std::uint64_t i = 0; i < head.argument; ++i) read(elements.emplace_back(), depth + 1);
        return;
      }
      case CborCursor::MAP: {
        cursor_.enter(depth);
        value = WireRecord::object();
        auto& members = value.get_ref<WireRecord::object_t&>();
        members.reserve(std::min(head.argument, cursor_.bytes_left() / 2));  // a key and a value
        // A key given twice keeps its first place and its last value.
        for (std::uint64_t i = 0; i < head.argument; ++i) read(members[std::string(cursor_.key())], depth + 1);
        return;
      }
      default:
        // Only simple values and floats get here, since head() refuses tags and every other simple
        // value.
        simple(value, head);
    }
  }

  static void simple(WireRecord& value, const CborCursor::Head& head) {
    switch (head.low) {
      case CborCursor::FALSE:
        value = false;
        return;
      case CborCursor::TRUE:
        value = true;
        return;
      case CborCursor::NULL_VALUE:
        value = nullptr;
        return;
      default:
        value = CborCursor::floating(head);
    }
  }

  CborCursor cursor_;
};

}  // namespace

// Definite lengths, no tags, the simple values false, true and null, half, single and double floats;
// anything else is refused, as is every size beyond the bytes left and nesting past the bound.
CborCursor::Head CborCursor::head() {
  // The top three bits are the kind and the low five the size or a code: 0x83 is kind 4 with 3, an
  // array of three items, and 0xFB is kind 7 with 27, a double.
  const std::uint8_t first = *take(1);
  const auto major = static_cast<std::uint8_t>(first >> 5);
  const auto low = static_cast<std::uint8_t>(first & 0x1F);
  if (major == SIMPLE) {
    switch (low) {
      case FALSE:
      case TRUE:
      case NULL_VALUE:
        return {major, low, 0};
      case HALF:
        return {major, low, big_endian<std::uint16_t>()};
      case SINGLE:
        return {major, low, big_endian<std::uint32_t>()};
      case DOUBLE:
        return {major, low, big_endian<std::uint64_t>()};
      default:
        refuse(fmt::format("a simple value (0x{:02X})", 0xE0 | low));
    }
  }
  // Reads any following size bytes too, so the cursor then stands at the payload or, for an
  // integer, at the next item.
  const std::uint64_t value = argument(low);
  if (major == 6) refuse(fmt::format("a tag (0x{:02X})", first));
  return {major, low, value};
}

std::string_view CborCursor::key() {
  const std::uint8_t first = *take(1);
  if (first >> 5 != TEXT) refuse("a map key that is not a text string");
  // text() looks only at the argument, so the low bits can be 0 here. The key is a view into the
  // record's bytes.
  return text({TEXT, 0, argument(first & 0x1F)});
}

void CborCursor::skip(const Head& head, std::size_t depth) {
  switch (head.major) {
    case BYTES:
    case TEXT:
      take(head.argument);
      return;
    case ARRAY:
      enter(depth);
      // The parameter hides the method of the same name, hence this->. Each child's head is read
      // here and the rest of it by the recursive call.
      for (std::uint64_t i = 0; i < head.argument; ++i) skip(this->head(), depth + 1);
      return;
    case MAP:
      enter(depth);
      for (std::uint64_t i = 0; i < head.argument; ++i) {
        key();
        skip(this->head(), depth + 1);
      }
      return;
    default:
      return;  // the head was all of it
  }
}

void CborCursor::enter(std::size_t depth) const {
  // Depths count from 0, so with a bound of 64 the depths 0 to 63 pass and the 65th nested
  // container is refused. Scalars are not counted.
  if (depth >= max_nesting_) throw std::invalid_argument(fmt::format("record nests deeper than {} levels", max_nesting_));
}

std::int64_t CborCursor::negative(const Head& head) const {
  // CBOR stores a negative number n as -1 - n: 0 stands for -1 and 9 for -10. INT64_MAX gives
  // INT64_MIN, so with this bound neither the cast nor the subtraction overflows.
  if (head.argument > std::uint64_t(std::numeric_limits<std::int64_t>::max())) refuse("a negative integer below int64");
  return -1 - static_cast<std::int64_t>(head.argument);
}

// The head must satisfy is_float(), as any other code would be read as a double's bits. The
// narrowing casts lose nothing, since head() filled the argument from just 2 or 4 bytes.
double CborCursor::floating(const Head& head) {
  switch (head.low) {
    case HALF:
      return half(static_cast<std::uint16_t>(head.argument));
    case SINGLE:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(head.argument)));
    default:
      return std::bit_cast<double>(head.argument);
  }
}

void CborCursor::finish() const {
  if (at_ != end_) refuse(fmt::format("{} bytes after the record", end_ - at_));
}

void CborCursor::refuse(std::string_view what) { throw std::invalid_argument(fmt::format("not a record's CBOR: {}", what)); }

// The value in the head's low bits, or in the 1, 2, 4 or 8 bytes after them.
std::uint64_t CborCursor::argument(std::uint8_t low) {
  // Values up to 23 fit in the head itself. For 0x19 0x01 0x2C the low bits are 25, so the next
  // two bytes give 300. A small value in a wider form is accepted as well.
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
      // Codes 28 to 30 are reserved. refuse() does not return, so no path leaves the function
      // without a value.
      refuse(low == 31 ? "an item of indefinite length" : "a reserved head");
  }
}

template <class Unsigned>
Unsigned CborCursor::big_endian() {
  const auto* bytes = take(sizeof(Unsigned));
  Unsigned value = 0;
  // Built from single bytes, so neither the host's byte order nor the alignment matters: 0x01 then
  // 0x2C gives 0x012C.
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) value = static_cast<Unsigned>(value << 8 | bytes[i]);
  return value;
}

const std::uint8_t* CborCursor::take(std::uint64_t count) {
  // The count can be any 64-bit value, so it is compared before the pointer moves. A count of 0 at
  // the very end passes, which lets an empty string close a record.
  if (count > bytes_left()) refuse("the record ends inside an item");
  const auto* at = at_;
  at_ += count;
  return at;
}

// The tree owns copies of its texts and byte strings, so the input may be released once this
// returns.
WireRecord decode_cbor_record(std::span<const std::uint8_t> bytes, std::size_t max_nesting) {
  return CborReader(bytes, max_nesting).read_all();
}

}  // namespace sensor
