#pragma once
// Advertising data (Bluetooth Core Supplement, Part A): the AD structures of advertisements and
// scan responses, and one device's merged view of both.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hci/address.hpp"
#include "hci/packet.hpp"

namespace hci {

namespace ad {
inline constexpr std::uint8_t FLAGS = 0x01;
inline constexpr std::uint8_t INCOMPLETE_16 = 0x02;
inline constexpr std::uint8_t COMPLETE_16 = 0x03;
inline constexpr std::uint8_t INCOMPLETE_32 = 0x04;
inline constexpr std::uint8_t COMPLETE_32 = 0x05;
inline constexpr std::uint8_t INCOMPLETE_128 = 0x06;
inline constexpr std::uint8_t COMPLETE_128 = 0x07;
inline constexpr std::uint8_t SHORTENED_NAME = 0x08;
inline constexpr std::uint8_t COMPLETE_NAME = 0x09;
inline constexpr std::uint8_t SERVICE_DATA_16 = 0x16;
inline constexpr std::uint8_t SERVICE_DATA_32 = 0x20;
inline constexpr std::uint8_t SERVICE_DATA_128 = 0x21;
}  // namespace ad

// What an advertiser says about itself; UUIDs as lower-case 128-bit text.
struct AdvertisingData {
  std::optional<std::string> name;  // a complete name wins over a shortened one
  bool name_complete = false;
  std::vector<std::string> service_uuids;
  std::map<std::string, Bytes> service_data;

  // Adds the AD structures of one advertisement or scan response. A structure that runs past the
  // end, or one whose content does not fit its type, ends the parse or is skipped: what was read
  // before stays.
  void merge(std::span<const std::uint8_t> data);
};

// One device seen while scanning, advertisement and scan response merged.
struct Advertisement {
  Address address;
  int rssi = 0;
  bool connectable = false;
  AdvertisingData data;
};

// Builds AD structures (for the simulated controller and tests).
Bytes ad_structure(std::uint8_t type, std::span<const std::uint8_t> content);

}  // namespace hci
