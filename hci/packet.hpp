#pragma once
// What travels between a host and a controller: HCI packets of four kinds, and the errors the host
// reports about them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hci {

using Bytes = std::vector<std::uint8_t>;

// The packet indicator of the H4 byte stream; the USB transport carries each kind on its own endpoint.
enum class PacketType : std::uint8_t { command = 0x01, acl = 0x02, sco = 0x03, event = 0x04 };

// A failure of the host: a command the controller refused, a time-out, a link gone, bad input.
struct HciError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command the controller answered with a non-zero status.
struct CommandFailed : HciError {
  CommandFailed(std::uint16_t opcode_, std::uint8_t status_);
  std::uint16_t opcode;
  std::uint8_t status;
};

// The Bluetooth Core name of an HCI error code ("Connection Timeout" for 0x08).
std::string error_name(std::uint8_t code);

}  // namespace hci
