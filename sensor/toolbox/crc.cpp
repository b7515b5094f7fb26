#include "sensor/toolbox/crc.hpp"

#include <stdexcept>
#include <string>

namespace sensor {

std::uint8_t calc_crc8(std::span<const std::uint8_t> data) noexcept {
  std::uint8_t crc = 0;
  for (auto b : data) crc = crc8Table[crc ^ b];
  return crc;
}

std::uint16_t crc16_cal(std::span<const std::uint8_t> data, std::ptrdiff_t iLen) {
  if (iLen > static_cast<std::ptrdiff_t>(data.size()))
    throw std::out_of_range("crc16_cal: length " + std::to_string(iLen) + " past " + std::to_string(data.size()) +
                            " bytes");
  std::uint8_t hi = 0xFF;
  std::uint8_t lo = 0xFF;
  for (std::ptrdiff_t i = 0; i < iLen; ++i) {
    const auto index = static_cast<std::uint8_t>(hi ^ data[static_cast<std::size_t>(i)]);
    hi = static_cast<std::uint8_t>(lo ^ auchCRCHi[index]);
    lo = auchCRCLo[index];
  }
  return static_cast<std::uint16_t>(hi * 256 + lo);
}

}  // namespace sensor
