/*
 * Computes both checksums eight bytes per step through the sliced tables, then takes the last zero
 * to seven bytes singly. The register carries over between the two loops, so the result equals
 * that of a bytewise run.
 */
#include "sensor/toolbox/crc.hpp"

#include <stdexcept>
#include <string>

namespace sensor {
namespace {

using crc_detail::SLICES;
constexpr auto crc8_slices = crc_detail::make_crc8_slices();
// The reflected register of the Modbus routine: its low byte is the routine's high byte.
constexpr auto modbus_slices = crc_detail::make_modbus_slices();

}  // namespace

std::uint8_t calc_crc8(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint8_t crc = 0;
  for (; n >= SLICES; n -= SLICES, p += SLICES) {
    // p[0] has seven bytes after it in the block, hence table 7; p[7] has none, hence table 0. The
    // old register enters only through p[0], being one byte wide.
    crc = crc8_slices[7][crc ^ p[0]] ^ crc8_slices[6][p[1]] ^ crc8_slices[5][p[2]] ^ crc8_slices[4][p[3]] ^
          crc8_slices[3][p[4]] ^ crc8_slices[2][p[5]] ^ crc8_slices[1][p[6]] ^ crc8_slices[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = crc8Table[crc ^ *p];
  return crc;
}

std::uint16_t crc16_cal(std::span<const std::uint8_t> data, std::ptrdiff_t iLen) {
  if (iLen > static_cast<std::ptrdiff_t>(data.size()))
    throw std::out_of_range("crc16_cal: length " + std::to_string(iLen) + " past " + std::to_string(data.size()) +
                            " bytes");
  const std::uint8_t* p = data.data();
  // A negative length becomes 0 here; cast directly it would turn into a huge count.
  std::size_t n = iLen > 0 ? static_cast<std::size_t>(iLen) : 0;
  std::uint16_t crc = 0xFFFF;
  const auto& t = modbus_slices;
  for (; n >= SLICES; n -= SLICES, p += SLICES) {
    // The 16-bit register overlaps the first two bytes of the block.
    const auto low = static_cast<std::uint8_t>(crc ^ p[0]);
    const auto high = static_cast<std::uint8_t>((crc >> 8) ^ p[1]);
    crc = t[7][low] ^ t[6][high] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  // Swaps the bytes into the routine's order: a register of 0x1234 returns 0x3412.
  return static_cast<std::uint16_t>((crc & 0xFF) << 8 | crc >> 8);
}

}  // namespace sensor
