#pragma once
// Little- and big-endian field writing and reading for the sensors' byte layouts.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "duver/types.hpp"

namespace sim {

using duver::Bytes;

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  template <class T>
  ByteWriter& le(T value) {
    static_assert(std::is_integral_v<T>);
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return *this;
  }
  // The `width` low bytes of value, most significant first.
  ByteWriter& be(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  ByteWriter& u8(std::uint8_t v) { return le(v); }
  ByteWriter& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
  ByteWriter& f64(double v) { return le(std::bit_cast<std::uint64_t>(v)); }

 private:
  Bytes& out_;
};

// Reads a record body of an exact, known length; a short body throws std::out_of_range.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  template <class T>
  T le() {
    static_assert(std::is_integral_v<T>);
    need(sizeof(T));
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(data_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return static_cast<T>(u);
  }
  double f64() { return std::bit_cast<double>(le<std::uint64_t>()); }

 private:
  void need(std::size_t n) const {
    if (pos_ + n > data_.size()) throw std::out_of_range("record body too short");
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace sim
