#pragma once
// Reading one channel value from package bytes by the frame's resolution code.

#include <cstdint>
#include <limits>
#include <span>

namespace sensor {

// Bytes one channel value takes for a resolution code; unknown codes count 2 for the length check.
int bytes_per_channel(int resolution_bits);

// Bytes actually read for one value: 0 for codes outside the table, which read nothing.
int bytes_read_per_value(int resolution_bits);

// Expansion of a compressed EMG word: signed 12-bit mantissa in bits 15..4, exponent in bits 3..0.
constexpr std::int32_t transTrainData(std::int32_t data) { return (data >> 4) * (1 << (data & 0xF)); }

struct DecodedValue {
  std::int64_t raw = 0;  // full-range raw value; saturated only when stored
  double value = 0.0;    // raw × K, or the float itself for code 32
};

// Decodes one value from the start of bytes (which holds at least bytes_read_per_value bytes).
DecodedValue decode_value(int resolution_bits, bool is_signed, double k, std::span<const std::uint8_t> bytes);

constexpr std::int32_t saturate_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Cut toward zero, then saturated; NaN gives 0.
std::int32_t saturate_i32(double v);

}  // namespace sensor
