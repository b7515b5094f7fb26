/*
 * Converts device addresses between text, the six wire octets and the Address struct. Octets are
 * held in text order, so both wire conversions reverse them while parse and text keep their order.
 */
#include "hci/address.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hci/packet.hpp"

namespace hci {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Address Address::parse(std::string_view text, AddressType type) {
  Address a;
  a.type = type;
  if (text.size() != 17) throw HciError(fmt::format("malformed device address '{}'", text));
  for (std::size_t i = 0; i < 6; ++i) {
    // Each octet takes three characters, so the last pair sits at 15 and 16 with no colon after
    // it. The length check above keeps these indexes in range.
    const int hi = hex_digit(text[3 * i]);
    const int lo = hex_digit(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':'))
      throw HciError(fmt::format("malformed device address '{}'", text));
    a.octets[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return a;
}

Address Address::from_wire(std::span<const std::uint8_t, 6> wire, std::uint8_t type) {
  Address a;
  std::reverse_copy(wire.begin(), wire.end(), a.octets.begin());
  // Bit 0 alone decides, so 0x02 reads as public and 0x03 as random.
  a.type = (type & 0x01) ? AddressType::random_device : AddressType::public_device;
  return a;
}

std::array<std::uint8_t, 6> Address::wire() const {
  std::array<std::uint8_t, 6> w{};
  std::reverse_copy(octets.begin(), octets.end(), w.begin());
  return w;
}

std::string Address::text() const {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", octets[0], octets[1], octets[2], octets[3], octets[4],
                     octets[5]);
}

}  // namespace hci
