/*
 * Appends integers, floats and raw bytes to a caller's vector, and takes them back out of a span
 * front to back. The writer's calls chain because each returns the writer; the reader keeps one
 * position that moves forward with each successful read. Neither records types or lengths, so both
 * ends must use the same order and widths.
 */
#pragma once
// Little- and big-endian field writing and reading for byte layouts on the wire and in records.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sensor {

class ByteWriter {
 public:
  // The vector is held by reference: it must outlive the writer, and what it already contains
  // stays in front.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  template <class T>
  ByteWriter& le(T value) {
    static_assert(std::is_integral_v<T>);
    // Unsigned, so a negative value goes out as its two's complement: le of int16_t -2 appends FE
    // FF.
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
    return *this;
  }
  // The `width` low bytes of value, most significant first.
  ByteWriter& be(std::uint64_t value, int width) {
    // be(0x010203, 2) appends 02 03. A width above 8 would shift by 64 bits or more, which is
    // undefined; 0 appends nothing.
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  ByteWriter& u8(std::uint8_t v) { return le(v); }
  ByteWriter& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
  ByteWriter& f64(double v) { return le(std::bit_cast<std::uint64_t>(v)); }
  ByteWriter& bytes(std::span<const std::uint8_t> b) {
    SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
    out_.insert(out_.end(), b.begin(), b.end());
    SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
    return *this;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads a body of an exact, known layout; reading past its end throws std::out_of_range.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  template <class T>
  T le() {
    static_assert(std::is_integral_v<T>);
    // Checked for the whole field first, so a throw leaves the position where it was.
    need(sizeof(T));
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(data_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return static_cast<T>(u);
  }
  std::uint8_t u8() { return le<std::uint8_t>(); }
  std::uint16_t u16() { return le<std::uint16_t>(); }
  double f64() { return std::bit_cast<double>(le<std::uint64_t>()); }
  // Returns a view into the data, not a copy; it is valid only as long as the underlying buffer.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    need(n);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  void need(std::size_t n) const {
    // pos_ never passes the end, so this subtraction cannot wrap, while pos_ + n could for a huge
    // n.
    if (n > data_.size() - pos_) throw std::out_of_range("record body too short");
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace sensor
