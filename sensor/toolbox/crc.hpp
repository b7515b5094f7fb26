#pragma once
// Frame checksums of the sensors' data stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor {

namespace crc_detail {
constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[static_cast<std::size_t>(i)] = c;
  }
  return t;
}
// T(i): byte i shifted LSB first through the reflected polynomial 0xA001, register starting at 0.
constexpr std::uint16_t modbus_t(int i) {
  auto r = static_cast<std::uint16_t>(i);
  for (int b = 0; b < 8; ++b) r = static_cast<std::uint16_t>((r & 1) ? (r >> 1) ^ 0xA001 : r >> 1);
  return r;
}
// Eight bytes at a time: table k gives a byte's contribution after k more bytes.
inline constexpr std::size_t SLICES = 8;

constexpr std::array<std::array<std::uint8_t, 256>, SLICES> make_crc8_slices() {
  std::array<std::array<std::uint8_t, 256>, SLICES> t{};
  t[0] = make_crc8_table();
  for (std::size_t k = 1; k < SLICES; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i]];
  return t;
}
constexpr std::array<std::array<std::uint16_t, 256>, SLICES> make_modbus_slices() {
  std::array<std::array<std::uint16_t, 256>, SLICES> t{};
  for (int i = 0; i < 256; ++i) t[0][static_cast<std::size_t>(i)] = modbus_t(i);
  for (std::size_t k = 1; k < SLICES; ++k)
    for (std::size_t i = 0; i < 256; ++i)
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}
constexpr std::array<std::uint8_t, 256> make_modbus_table(bool high) {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto v = modbus_t(i);
    t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high ? v & 0xFF : v >> 8);
  }
  return t;
}
}  // namespace crc_detail

inline constexpr std::array<std::uint8_t, 256> crc8Table = crc_detail::make_crc8_table();
inline constexpr std::array<std::uint8_t, 256> auchCRCHi = crc_detail::make_modbus_table(true);
inline constexpr std::array<std::uint8_t, 256> auchCRCLo = crc_detail::make_modbus_table(false);

// CRC-8/SMBUS over all of data.
std::uint8_t calc_crc8(std::span<const std::uint8_t> data) noexcept;

// The Modbus table routine over the first iLen bytes; result is uchCRCHi * 256 + uchCRCLo.
// iLen <= 0 covers nothing (0xFFFF); iLen past the data throws std::out_of_range.
std::uint16_t crc16_cal(std::span<const std::uint8_t> data, std::ptrdiff_t iLen);

}  // namespace sensor
