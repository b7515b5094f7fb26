#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "sensor/toolbox/crc.hpp"

namespace sensor {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc, Crc8CheckValues) {
  EXPECT_EQ(calc_crc8(bytes("123456789")), 0xF4);
  EXPECT_EQ(calc_crc8({}), 0);
}

TEST(Crc, Crc16CheckValues) {
  const auto data = bytes("123456789");
  EXPECT_EQ(crc16_cal(data, 9), 0x374B);
  EXPECT_EQ(crc16_cal(data, 4), 0xBA30);
  EXPECT_EQ(crc16_cal(data, 0), 0xFFFF);
  EXPECT_EQ(crc16_cal(data, -3), 0xFFFF);
}

TEST(Crc, Crc16LengthPastTheDataIsRefused) {
  // A heap buffer of exactly nine bytes: ASan reports any read past it.
  const auto data = bytes("123456789");
  EXPECT_THROW(crc16_cal(data, 10), std::out_of_range);
}

TEST(Crc, UniversalFrameChecksumBytesFollowThePayloadLowByteFirst) {
  const auto payload = bytes("123456789");
  const auto crc = crc16_cal(payload, 9);
  EXPECT_EQ(crc & 0xFF, 0x4B);
  EXPECT_EQ(crc >> 8, 0x37);
}

TEST(Crc, TableHeadsAndTails) {
  const std::vector<std::uint8_t> crc8_head{0x00, 0x07, 0x0E, 0x09, 0x1C, 0x1B, 0x12, 0x15};
  const std::vector<std::uint8_t> hi_head{0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
  const std::vector<std::uint8_t> lo_head{0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
  EXPECT_EQ(std::vector<std::uint8_t>(crc8Table.begin(), crc8Table.begin() + 8), crc8_head);
  EXPECT_EQ(std::vector<std::uint8_t>(auchCRCHi.begin(), auchCRCHi.begin() + 8), hi_head);
  EXPECT_EQ(std::vector<std::uint8_t>(auchCRCLo.begin(), auchCRCLo.begin() + 8), lo_head);
  EXPECT_EQ(crc8Table[254], 0xF4);
  EXPECT_EQ(crc8Table[255], 0xF3);
  EXPECT_EQ(auchCRCHi[254], 0x81);
  EXPECT_EQ(auchCRCHi[255], 0x40);
  EXPECT_EQ(auchCRCLo[254], 0x80);
  EXPECT_EQ(auchCRCLo[255], 0x40);
}

// Bit by bit from the polynomials: CRC-8 0x07 from 0, MSB first; the Modbus CRC-16 0xA001 reflected
// from 0xFFFF, given with its bytes swapped as the table routine gives it.
std::uint8_t crc8_bitwise(std::span<const std::uint8_t> data) {
  std::uint8_t c = 0;
  for (auto b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

std::uint16_t modbus_bitwise(std::span<const std::uint8_t> data) {
  std::uint16_t r = 0xFFFF;
  for (auto b : data) {
    r ^= b;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint16_t>((r & 1) ? (r >> 1) ^ 0xA001 : r >> 1);
  }
  return static_cast<std::uint16_t>((r & 0xFF) << 8 | r >> 8);
}

// Every length up to a few table widths, so the wide steps and the byte-wise rest both count.
TEST(Crc, EveryLengthAgreesWithTheBitwiseDefinition) {
  std::vector<std::uint8_t> data(40);
  std::uint32_t x = 0x12345678;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> head(data.data(), n);
    EXPECT_EQ(calc_crc8(head), crc8_bitwise(head)) << n;
    EXPECT_EQ(crc16_cal(data, static_cast<std::ptrdiff_t>(n)), modbus_bitwise(head)) << n;
  }
}

TEST(Crc, EverySingleByteChangeChangesBothChecksums) {
  const auto base = bytes("123456789");
  for (std::size_t i = 0; i < base.size(); ++i) {
    auto changed = base;
    changed[i] ^= 0x01;
    EXPECT_NE(calc_crc8(changed), calc_crc8(base)) << i;
    EXPECT_NE(crc16_cal(changed, 9), crc16_cal(base, 9)) << i;
  }
}

}  // namespace
}  // namespace sensor
