/*
 * Turns raw little-endian sample bytes into rows of floats. Each public conversion picks a row
 * width, an element type and a per-value function; convert_rows checks the length, decodes every
 * element through read_le and fills the rows in input order. No state is kept, so calls need no
 * order.
 */
#include "sensor/kavrin/legacy_converters.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace sensor::kavrin {
namespace {

template <class Element>
Element read_le(const std::uint8_t* p) {
  // The bytes gather in an unsigned integer as wide as the element, uint32_t for float, so
  // bit_cast sees equal sizes. 00 80 01 00 becomes 0x00018000, or 98304, whatever the host's byte
  // order.
  std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<Element>, std::uint32_t, Element>> raw = 0;
  for (std::size_t i = 0; i < sizeof(Element); ++i) raw |= static_cast<decltype(raw)>(p[i]) << (8 * i);
  return std::bit_cast<Element>(raw);
}

// Reads the elements of `data`, converts each and groups them into rows of Width.
template <std::size_t Width, class Element, class Convert>
FloatTable<Width> convert_rows(std::span<const std::uint8_t> data, Convert convert) {
  if (data.size() % sizeof(Element) != 0)
    throw std::invalid_argument("sample bytes: length " + std::to_string(data.size()) + " is not a multiple of " +
                                std::to_string(sizeof(Element)));
  const std::size_t count = data.size() / sizeof(Element);
  if (count % Width != 0)
    throw std::invalid_argument("sample bytes: " + std::to_string(count) + " values do not fill rows of " +
                                std::to_string(Width));
  // Empty input passes both checks and gives no rows. With Width 3, 24 bytes of int32_t make 6
  // values and 2 rows, and value 4 lands in row 1, column 1.
  FloatTable<Width> rows(count / Width);
  for (std::size_t i = 0; i < count; ++i)
    rows[i / Width][i % Width] = convert(read_le<Element>(data.data() + i * sizeof(Element)));
  return rows;
}

// Turns 98304 into 1.5. The division is exact; the cast rounds integers that need more than 24
// significant bits.
float fixed_16_16(std::int32_t v) { return static_cast<float>(v) / 65536.0f; }
float as_float(std::int32_t v) { return static_cast<float>(v); }
float same(float v) { return v; }
float int16_to_half(std::int16_t v) { return round_to_half(static_cast<float>(v)); }

}  // namespace

float round_to_half(float v) {
  // NaN, infinities and both zeros return unchanged, as ilogb has no usable exponent for them.
  if (!std::isfinite(v) || v == 0.0f) return v;
  const float mag = std::fabs(v);
  if (mag >= 65520.0f) return std::copysign(INFINITY, v);  // past the largest half after rounding
  // Spacing of half values around mag: 2^(e-10) for normal numbers, 2^-24 below 2^-14.
  const int e = std::max(std::ilogb(mag), -14);
  const float step = std::ldexp(1.0f, e - 10);
  // 2049 has step 2 and quotient 1024.5, which goes to 1024 and so to 2048.
  return std::copysign(std::nearbyint(mag / step) * step, v);  // nearbyint rounds ties to even
}

FloatTable<3> LegacyConverters::_convert_acceleration_to_g(std::span<const std::uint8_t> data) {
  return convert_rows<3, std::int32_t>(data, fixed_16_16);
}
FloatTable<3> LegacyConverters::_convert_gyro_to_dps(std::span<const std::uint8_t> data) {
  return convert_rows<3, std::int32_t>(data, fixed_16_16);
}
FloatTable<3> LegacyConverters::_convert_magnetometer_to_ut(std::span<const std::uint8_t> data) {
  return convert_rows<3, std::int32_t>(data, fixed_16_16);
}
FloatTable<3> LegacyConverters::_convert_euler(std::span<const std::uint8_t> data) {
  return convert_rows<3, float>(data, same);
}
FloatTable<4> LegacyConverters::_convert_quaternion(std::span<const std::uint8_t> data) {
  return convert_rows<4, float>(data, same);
}
FloatTable<9> LegacyConverters::_convert_rotation_matrix(std::span<const std::uint8_t> data) {
  // These integers are converted without any scaling.
  return convert_rows<9, std::int32_t>(data, as_float);
}
FloatTable<6> LegacyConverters::_convert_emg_gesture(std::span<const std::uint8_t> data) {
  return convert_rows<6, std::int16_t>(data, int16_to_half);
}

}  // namespace sensor::kavrin
