/*
 * Feeds hand-packed little-endian buffers to the static byte-to-row converters and compares the
 * returned rows by exact float equality. The integer inputs are mostly built by the two packing
 * helpers, while float inputs are copied in as raw memory. The last test covers buffer lengths
 * that leave a row incomplete, which must throw and not be cut short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sensor/kavrin/legacy_converters.hpp"

namespace sensor::kavrin {
namespace {

std::vector<std::uint8_t> le32(std::initializer_list<std::int64_t> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

// Negative values go out in two's complement: -1 becomes FF FF.
std::vector<std::uint8_t> le16(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  return out;
}

TEST(LegacyConverters, FixedPointAccelerationRow) {
  // Three little-endian 32-bit values: 65536, -32768 and 0. Divided by 65536 they give 1.0, -0.5
  // and 0.
  const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  const auto rows = LegacyConverters::_convert_acceleration_to_g(bytes);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::array<float, 3>{1.0f, -0.5f, 0.0f}));
  // Rounded to single precision before the division.
  EXPECT_EQ(LegacyConverters::_convert_gyro_to_dps(le32({(1 << 24) + 1, 0, 0}))[0][0], 256.0f);
}

TEST(LegacyConverters, UnscaledAndCopiedForms) {
  const auto matrix = LegacyConverters::_convert_rotation_matrix(le32({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(matrix.size(), 1u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(matrix[0][i], float(i + 1));

  const float q[8] = {0.5f, -1.25f, 3.0f, 1e-3f, 7.0f, 8.5f, -9.0f, 0.0f};
  std::vector<std::uint8_t> bytes(sizeof q);
  std::memcpy(bytes.data(), q, sizeof q);  // little-endian host
  const auto quats = LegacyConverters::_convert_quaternion(bytes);
  ASSERT_EQ(quats.size(), 2u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(quats[i / 4][i % 4], q[i]);
  EXPECT_TRUE(LegacyConverters::_convert_euler({}).empty());
}

TEST(LegacyConverters, GestureValuesRoundToHalfPrecision) {
  const auto rows = LegacyConverters::_convert_emg_gesture(le16({1, -1, 2049, 32767, 0, 100}));
  ASSERT_EQ(rows.size(), 1u);
  // At 2048 and above, half precision steps by 2, so 2049 is a tie and goes to the even neighbour
  // 2048. Just below 32768 the step is 16, which takes 32767 up.
  EXPECT_EQ(rows[0], (std::array<float, 6>{1, -1, 2048, 32768, 0, 100}));
  EXPECT_EQ(round_to_half(2051.0f), 2052.0f);  // tie to even upwards
  EXPECT_EQ(round_to_half(1e-8f), 0.0f);       // below half the smallest subnormal
  EXPECT_EQ(round_to_half(70000.0f), INFINITY);
}

TEST(LegacyConverters, LengthsThatDoNotFillRowsAreRefused) {
  // One 12-byte row and a stray byte.
  EXPECT_THROW(LegacyConverters::_convert_acceleration_to_g(std::vector<std::uint8_t>(13)), std::invalid_argument);
  EXPECT_THROW(LegacyConverters::_convert_magnetometer_to_ut(std::vector<std::uint8_t>(8)), std::invalid_argument);
  EXPECT_THROW(LegacyConverters::_convert_emg_gesture(std::vector<std::uint8_t>(3)), std::invalid_argument);
  // Five whole 16-bit values, one short of a row of six.
  EXPECT_THROW(LegacyConverters::_convert_emg_gesture(std::vector<std::uint8_t>(10)), std::invalid_argument);
}

}  // namespace
}  // namespace sensor::kavrin
