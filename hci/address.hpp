#pragma once
// A Bluetooth device address: six octets, least significant first on the wire, written most
// significant first in text ("C0:11:22:33:44:55").

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hci {

// Value of one hexadecimal digit, -1 for any other character.
int hex_digit(char c);

enum class AddressType : std::uint8_t { public_device = 0x00, random_device = 0x01 };

struct Address {
  std::array<std::uint8_t, 6> octets{};  // text order: octets[0] is the most significant
  AddressType type = AddressType::public_device;

  // "AA:BB:CC:DD:EE:FF" in either case; throws HciError on anything else.
  static Address parse(std::string_view text, AddressType type = AddressType::public_device);
  // From the six wire octets, least significant first.
  static Address from_wire(std::span<const std::uint8_t, 6> wire, std::uint8_t type);
  std::array<std::uint8_t, 6> wire() const;
  std::string text() const;  // upper case with colons
  friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace hci
