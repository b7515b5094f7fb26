#include "sensor/worker_link/record_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sensor/worker_link/cbor_record.hpp"

namespace sensor::record_wire {
namespace {

using binary_t = WireRecord::binary_t;

// Visits every byte string of `value` in the order the map and its lists hold them, walking the
// containers themselves rather than through the generic iterators.
template <class Visit>
void for_each_binary(WireRecord& value, const Visit& visit) {
  switch (value.type()) {
    case nlohmann::json::value_t::binary:
      visit(value.get_binary());
      break;
    case nlohmann::json::value_t::array:
      for (auto& element : value.get_ref<WireRecord::array_t&>()) for_each_binary(element, visit);
      break;
    case nlohmann::json::value_t::object:
      for (auto& member : value.get_ref<WireRecord::object_t&>()) for_each_binary(member.second, visit);
      break;
    default:
      break;
  }
}

void check_size(std::size_t bytes, std::size_t max_record_bytes) {
  if (bytes > max_record_bytes) {
    throw std::length_error(fmt::format("record of {} bytes exceeds the limit of {}", bytes, max_record_bytes));
  }
}

// CBOR major types, in the high three bits of an item's first byte.
enum Major : std::uint8_t {
  UNSIGNED = 0x00,
  NEGATIVE = 0x20,
  BYTES = 0x40,
  TEXT = 0x60,
  ARRAY = 0x80,
  MAP = 0xA0,
  TAG = 0xC0,
  SIMPLE = 0xE0
};

// An item's head, the shortest form: the value in the first byte up to 23, else 1, 2, 4 or 8 bytes
// after it, big-endian.
struct Head {
  Head(std::uint8_t major, std::uint64_t value) {
    const std::size_t extra = value <= 23 ? 0 : value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFF'FFFF ? 4 : 8;
    bytes[0] = static_cast<std::uint8_t>(major | (extra == 0 ? value : 24 + std::countr_zero(extra)));
    for (std::size_t i = 0; i < extra; ++i) bytes[extra - i] = static_cast<std::uint8_t>(value >> (8 * i));
    length = 1 + extra;
  }
  static std::size_t length_of(std::uint8_t first) {
    const unsigned low = first & 0x1F;
    return low < 24 ? 1 : 1 + (std::size_t{1} << (low - 24));
  }
  std::array<std::uint8_t, 9> bytes{};
  std::size_t length;
};

// Writes CBOR straight into a record's buffer, byte for byte as nlohmann's `to_cbor` writes the same
// value: the shortest head for every integer and size, floats as single precision where that is exact.
// Byte strings inside a map record go to the tail: empty in the map, their bytes noted for after it.
class MapWriter {
 public:
  // Appends to `out`; the byte strings the map leaves empty go to `parts`, in its order.
  MapWriter(std::vector<std::uint8_t>& out, TailParts& parts) : out_(out), parts_(parts) {}

  void write_record(const WireRecord& record) {
    if (!record.is_object()) {
      write(record, false);  // the tail is a map record's; anything else keeps its bytes inline
      return;
    }
    const auto& members = record.get_ref<const WireRecord::object_t&>();
    const std::size_t head_at = out_.size();
    head(MAP, members.size());
    for (const auto& [key, value] : members) {
      if (key == TAIL_KEY) throw std::invalid_argument(fmt::format("\"{}\" is a reserved key", TAIL_KEY));
      text(key);
      write(value, true);
    }
    if (parts_.empty()) return;
    widen_head(head_at, members.size() + 1);
    text(TAIL_KEY);
    head(ARRAY, parts_.size());
    parts_.for_each([&](std::span<const std::uint8_t> part) { head(UNSIGNED, part.size()); });
  }

 private:
  void write(const WireRecord& value, bool binaries_to_tail) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        byte(SIMPLE | 22);
        break;
      case nlohmann::json::value_t::boolean:
        byte(value.get<bool>() ? SIMPLE | 21 : SIMPLE | 20);
        break;
      case nlohmann::json::value_t::number_integer: {
        const auto n = *value.get_ptr<const WireRecord::number_integer_t*>();
        // CBOR holds a negative n as -1 - n, which fits for every n < 0.
        if (n >= 0) head(UNSIGNED, static_cast<std::uint64_t>(n));
        else head(NEGATIVE, static_cast<std::uint64_t>(-1 - n));
        break;
      }
      case nlohmann::json::value_t::number_unsigned:
        head(UNSIGNED, *value.get_ptr<const WireRecord::number_unsigned_t*>());
        break;
      case nlohmann::json::value_t::number_float:
        number(*value.get_ptr<const WireRecord::number_float_t*>());
        break;
      case nlohmann::json::value_t::string:
        text(value.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array: {
        const auto& elements = value.get_ref<const WireRecord::array_t&>();
        head(ARRAY, elements.size());
        for (const auto& element : elements) write(element, binaries_to_tail);
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& members = value.get_ref<const WireRecord::object_t&>();
        head(MAP, members.size());
        for (const auto& [key, element] : members) {
          text(key);
          write(element, binaries_to_tail);
        }
        break;
      }
      case nlohmann::json::value_t::binary: {
        const auto& bytes = value.get_binary();
        if (binaries_to_tail) {
          parts_.push_back(bytes);
          head(BYTES, 0);
        } else {
          if (bytes.has_subtype()) subtype_tag(bytes.subtype());
          head(BYTES, bytes.size());
          append(bytes.data(), bytes.size());
        }
        break;
      }
      case nlohmann::json::value_t::discarded:
        break;
    }
  }

  void number(double value) {
    if (std::isnan(value)) {
      big_endian<std::uint16_t>(SIMPLE | 25, 0x7E00);  // half precision, as nlohmann writes NaN
    } else if (std::isinf(value)) {
      big_endian<std::uint16_t>(SIMPLE | 25, value > 0 ? 0x7C00 : 0xFC00);
    } else if (value >= std::numeric_limits<float>::lowest() && value <= std::numeric_limits<float>::max() &&
               static_cast<double>(static_cast<float>(value)) == value) {
      big_endian(SIMPLE | 26, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    } else {
      big_endian(SIMPLE | 27, std::bit_cast<std::uint64_t>(value));
    }
  }

  // nlohmann writes a subtype's tag with one byte after the head at least.
  void subtype_tag(std::uint64_t subtype) {
    if (subtype <= 0xFF) big_endian(TAG | 24, static_cast<std::uint8_t>(subtype));
    else head(TAG, subtype);
  }

  void text(std::string_view value) {
    head(TEXT, value.size());
    append(value.data(), value.size());
  }

  void head(std::uint8_t major, std::uint64_t value) {
    const auto encoded = Head(major, value);
    append(encoded.bytes.data(), encoded.length);
  }

  // Rewrites the map head at `at` for `count` members; a longer head moves the members after it.
  void widen_head(std::size_t at, std::size_t count) {
    const auto encoded = Head(MAP, count);
    const std::size_t old_length = Head::length_of(out_[at]);
    if (encoded.length > old_length) {
      out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at + old_length), encoded.length - old_length, 0);
    }
    std::copy_n(encoded.bytes.begin(), encoded.length, out_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  template <class Unsigned>
  void big_endian(unsigned first, Unsigned value) {
    std::array<std::uint8_t, 1 + sizeof(Unsigned)> bytes{static_cast<std::uint8_t>(first)};
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
      bytes[sizeof(Unsigned) - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    append(bytes.data(), bytes.size());
  }

  void byte(unsigned value) { out_.push_back(static_cast<std::uint8_t>(value)); }

  // A spent frame has the room already; resize and copy cost less than a general insert per piece.
  void append(const void* data, std::size_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    std::memcpy(out_.data() + at, data, size);
  }

  std::vector<std::uint8_t>& out_;
  TailParts& parts_;
};

}  // namespace

void TailParts::push_back(std::span<const std::uint8_t> part) {
  if (size_ < inline_.size()) inline_[size_] = part;
  else overflow_.push_back(part);
  ++size_;
  bytes_ += part.size();
}

void TailParts::clear() {
  overflow_.clear();
  size_ = 0;
  bytes_ = 0;
}

SplitRecord encode_split(const WireRecord& record, std::size_t max_record_bytes, SplitRecord spent) {
  auto& [frame, tail] = spent;
  frame.assign(HEADER_BYTES, 0);
  tail.clear();
  MapWriter(frame, tail).write_record(record);
  const std::size_t map_bytes = frame.size() - HEADER_BYTES;
  check_size(map_bytes + tail.bytes(), max_record_bytes);
  for (std::size_t i = 0; i < HEADER_BYTES; ++i) frame[i] = static_cast<std::uint8_t>(map_bytes >> (8 * i));
  return spent;
}

std::vector<std::uint8_t> encode(const WireRecord& record, std::size_t max_record_bytes,
                                 std::vector<std::uint8_t> frame) {
  auto split = encode_split(record, max_record_bytes, {std::move(frame), {}});
  split.frame.reserve(split.frame.size() + split.tail.bytes());
  split.tail.for_each([&](std::span<const std::uint8_t> part) { split.frame.insert(split.frame.end(), part.begin(), part.end()); });
  return std::move(split.frame);
}

std::uint32_t read_length(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

WireRecord decode_map(std::span<const std::uint8_t> cbor) { return decode_cbor_record(cbor); }

std::size_t declared_tail_bytes(std::span<const std::uint8_t> cbor, std::size_t limit) {
  CborCursor cursor(cbor);
  const auto top = cursor.head();
  if (top.major != CborCursor::MAP) {
    cursor.skip(top, 0);
    cursor.finish();
    return 0;
  }
  cursor.enter(0);
  std::size_t total = 0;
  enum class Fault { none, not_a_list, too_long } fault = Fault::none;  // told once the map is known well-formed
  for (std::uint64_t i = 0; i < top.argument; ++i) {
    const bool declaration = cursor.key() == TAIL_KEY;
    const auto value = cursor.head();
    if (!declaration) {
      cursor.skip(value, 1);
      continue;
    }
    // A key given twice counts with its last value.
    total = 0;
    fault = Fault::none;
    if (value.major != CborCursor::ARRAY) {
      cursor.skip(value, 1);
      fault = Fault::not_a_list;
      continue;
    }
    cursor.enter(1);
    for (std::uint64_t j = 0; j < value.argument; ++j) {
      const auto length = cursor.head();
      cursor.skip(length, 2);
      if (fault != Fault::none) continue;
      if (length.major != CborCursor::UNSIGNED || length.argument > limit - total) {
        fault = Fault::too_long;
      } else {
        total += static_cast<std::size_t>(length.argument);
      }
    }
  }
  cursor.finish();
  if (fault == Fault::not_a_list) throw std::invalid_argument(fmt::format("\"{}\" is not a list", TAIL_KEY));
  if (fault == Fault::too_long) throw std::invalid_argument(fmt::format("\"{}\" declares more than {} bytes", TAIL_KEY, limit));
  return total;
}

void attach_tail(WireRecord& map, std::span<const std::uint8_t> tail) {
  if (!map.is_object()) return;
  const auto declaration = map.find(TAIL_KEY);
  if (declaration == map.end()) return;
  const auto lengths = std::move(*declaration);
  map.erase(declaration);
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

WireRecord decode_record(std::span<const std::uint8_t> cbor, std::span<const std::uint8_t> tail) {
  WireRecord record = decode_map(cbor);
  attach_tail(record, tail);
  return record;
}

}  // namespace sensor::record_wire
