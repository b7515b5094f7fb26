#pragma once
// Conversions of packed little-endian motion and gesture samples into rows of floats, for callers that
// hold raw sample bytes. They keep no state; a length that does not fill whole rows is refused.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace sensor::kavrin {

template <std::size_t Width>
using FloatTable = std::vector<std::array<float, Width>>;

// Nearest half-precision value of v (ties to even), widened back to float.
float round_to_half(float v);

struct LegacyConverters {
  static FloatTable<3> _convert_acceleration_to_g(std::span<const std::uint8_t> data);
  static FloatTable<3> _convert_gyro_to_dps(std::span<const std::uint8_t> data);
  static FloatTable<3> _convert_magnetometer_to_ut(std::span<const std::uint8_t> data);
  static FloatTable<3> _convert_euler(std::span<const std::uint8_t> data);
  static FloatTable<4> _convert_quaternion(std::span<const std::uint8_t> data);
  static FloatTable<9> _convert_rotation_matrix(std::span<const std::uint8_t> data);
  // Values are half-precision numbers, held exactly in floats.
  static FloatTable<6> _convert_emg_gesture(std::span<const std::uint8_t> data);
};

}  // namespace sensor::kavrin
