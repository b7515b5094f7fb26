#pragma once
// Little-endian packing of record fields: a writer that refuses values wider than their field,
// and a reader over a byte span whose length the caller has checked.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/protocol.hpp"

namespace sensor::kavrin {

class ByteWriter {
 public:
  // An unsigned field of `width` bytes; anything outside 0 .. 2^(8*width)-1 is a RangeError.
  ByteWriter& uint(std::string_view field, std::int64_t value, int width) {
    const bool fits = value >= 0 && (width >= 8 || value < (std::int64_t{1} << (8 * width)));
    if (!fits) throw RangeError(fmt::format("{} {} does not fit {} byte(s)", field, value, width));
    return raw(static_cast<std::uint64_t>(value), width);
  }
  ByteWriter& u64(std::uint64_t value) { return raw(value, 8); }
  // A 32-bit field that takes a signed value or an unsigned bit mask alike.
  ByteWriter& bits32(std::string_view field, std::int64_t value) {
    if (value < INT32_MIN || value > UINT32_MAX)
      throw RangeError(fmt::format("{} {} does not fit 32 bits", field, value));
    return raw(static_cast<std::uint64_t>(value), 4);
  }
  ByteWriter& f64(double value) { return raw(std::bit_cast<std::uint64_t>(value), 8); }
  Bytes take() { return std::move(out_); }

 private:
  ByteWriter& raw(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t uint(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  std::int64_t u(int width) { return static_cast<std::int64_t>(uint(width)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4))); }
  double f64() { return std::bit_cast<double>(uint(8)); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The reply data of a record, which must be exactly `size` bytes long.
inline std::span<const std::uint8_t> exact_bytes(const std::optional<Bytes>& data, std::size_t size,
                                                 std::string_view record) {
  if (!data) throw DecodeError(fmt::format("{}: no data to decode", record));
  if (data->size() != size)
    throw DecodeError(fmt::format("{}: {} bytes, expected {}", record, data->size(), size));
  return *data;
}

}  // namespace sensor::kavrin
