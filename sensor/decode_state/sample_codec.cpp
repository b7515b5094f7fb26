/*
 * Turns the bytes of one channel value into a raw integer and a scaled real. decode_value handles
 * the float code itself and sends the others to raw_of, which picks byte order, width and offset
 * by code. The bytes must already be there: nothing here checks the span's length.
 */
#include "sensor/decode_state/sample_codec.hpp"

#include <bit>
#include <cmath>

namespace sensor {

int bytes_per_channel(int resolution_bits) {
  switch (resolution_bits) {
    case 7:
    case 8:
      return 1;
    case 24:
      return 3;
    case 31:
    case 32:
    case 33:
      return 4;
    default:
      return 2;
  }
}

// Must list the same codes that raw_of and decode_value handle: slot_config_fault refuses a slot
// whose code gives 0 here.
int bytes_read_per_value(int resolution_bits) {
  switch (resolution_bits) {
    case 0:
    case 7:
    case 8:
    case 12:
    case 16:
    case 17:
    case 24:
    case 31:
    case 32:
    case 33:
      return bytes_per_channel(resolution_bits);
    default:
      return 0;
  }
}

namespace {

std::uint32_t le(std::span<const std::uint8_t> b, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::uint32_t be(std::span<const std::uint8_t> b, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::int64_t signed16(std::uint32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
std::int64_t signed32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

std::int64_t raw_of(int code, bool is_signed, std::span<const std::uint8_t> b) {
  switch (code) {
    case 0:
      // The sign is extended first so that the shift keeps it: 0xFFE1 is -31, mantissa -2,
      // exponent 1, giving -4.
      return transTrainData(static_cast<std::int32_t>(signed16(le(b, 2))));
    case 7:
      return static_cast<std::int64_t>(b[0]) - 119;
    case 8:
      return b[0];
    case 12:
      return signed16(le(b, 2)) - 2000;
    case 16:
      // Both branches widen to 64 bits, so an unsigned 0xFFFF stays 65535, while signed it is -1.
      return is_signed ? signed16(le(b, 2)) : le(b, 2);
    case 17:
      return signed16(be(b, 2));
    case 24:
      // Offset binary when signed: 2^23 is subtracted, no sign extension.
      return is_signed ? static_cast<std::int64_t>(be(b, 3)) - 8388608 : be(b, 3);
    case 31:
      return is_signed ? signed32(le(b, 4)) : le(b, 4);
    case 33:
      return is_signed ? signed32(be(b, 4)) : be(b, 4);
    default:
      return 0;
  }
}

}  // namespace

DecodedValue decode_value(int resolution_bits, bool is_signed, double k, std::span<const std::uint8_t> bytes) {
  // The float is not scaled by k, and raw stays 0.
  if (resolution_bits == 32) return {0, static_cast<double>(std::bit_cast<float>(le(bytes, 4)))};
  const auto raw = raw_of(resolution_bits, is_signed, bytes);
  return {raw, static_cast<double>(raw) * k};
}

std::int32_t saturate_i32(double v) {
  // NaN has to be caught first: it fails both range tests below and would reach the cast, which is
  // undefined for it as for values out of range.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace sensor
