#pragma once
// HCI commands the host sends: opcodes, the command packet, and the parameter layouts of Bluetooth
// Core (Vol 4 Part E, 7.x).

#include <array>
#include <cstdint>
#include <span>

#include "hci/address.hpp"
#include "hci/packet.hpp"

namespace hci {

namespace op {
inline constexpr std::uint16_t DISCONNECT = 0x0406;
inline constexpr std::uint16_t SET_EVENT_MASK = 0x0C01;
inline constexpr std::uint16_t RESET = 0x0C03;
inline constexpr std::uint16_t READ_LOCAL_SUPPORTED_COMMANDS = 0x1002;
inline constexpr std::uint16_t READ_LOCAL_EXTENDED_FEATURES = 0x1004;
inline constexpr std::uint16_t READ_BUFFER_SIZE = 0x1005;
inline constexpr std::uint16_t READ_BD_ADDR = 0x1009;
inline constexpr std::uint16_t LE_SET_EVENT_MASK = 0x2001;
inline constexpr std::uint16_t LE_READ_BUFFER_SIZE = 0x2002;
inline constexpr std::uint16_t LE_SET_SCAN_PARAMETERS = 0x200B;
inline constexpr std::uint16_t LE_SET_SCAN_ENABLE = 0x200C;
inline constexpr std::uint16_t LE_CREATE_CONNECTION = 0x200D;
inline constexpr std::uint16_t LE_CREATE_CONNECTION_CANCEL = 0x200E;
inline constexpr std::uint16_t LE_CONNECTION_UPDATE = 0x2013;
inline constexpr std::uint16_t LE_EXTENDED_CREATE_CONNECTION = 0x2043;
}  // namespace op

// Opcode, parameter length and parameters.
Bytes command_packet(std::uint16_t opcode, std::span<const std::uint8_t> params = {});

// One bit of the 64-octet Supported_Commands field of Read Local Supported Commands.
struct CommandBit {
  std::size_t octet;
  std::uint8_t mask;
};
// Octet 37 bit 7 of Bluetooth Core's Supported_Commands table (Vol 4 Part E, 6.27). Bits 6 and 5
// (0x40, 0x20) beside it are LE Set Extended Scan Enable and Parameters: a mask on those would take
// scanning support for connection support, and clearing it would leave a controller that refuses the
// extended command on it.
inline constexpr CommandBit kLeExtendedCreateConnectionBit{37, 0x80};
using SupportedCommands = std::array<std::uint8_t, 64>;
inline bool supports(const SupportedCommands& field, CommandBit bit) { return (field[bit.octet] & bit.mask) != 0; }

// Connection interval in units of 1.25 ms, supervision time-out in units of 10 ms.
struct ConnectionRequest {
  Address peer;
  std::uint16_t scan_interval = 0x0060;  // 60 ms
  std::uint16_t scan_window = 0x0060;
  std::uint16_t interval_min = 6;  // 7.5 ms
  std::uint16_t interval_max = 6;
  std::uint16_t max_latency = 0;
  std::uint16_t supervision_timeout = 300;  // 3000 ms
  std::uint16_t min_ce_length = 0;
  std::uint16_t max_ce_length = 0;
};

struct ConnectionUpdate {
  std::uint16_t handle = 0;
  std::uint16_t interval_min = 6;
  std::uint16_t interval_max = 6;
  std::uint16_t max_latency = 0;
  std::uint16_t supervision_timeout = 300;
  std::uint16_t min_ce_length = 0;
  std::uint16_t max_ce_length = 0;
};

Bytes disconnect_params(std::uint16_t handle, std::uint8_t reason);
Bytes event_mask_params(std::uint64_t mask);
Bytes le_scan_parameters_params(bool active, std::uint16_t interval, std::uint16_t window);
Bytes le_scan_enable_params(bool enable, bool filter_duplicates);
Bytes le_create_connection_params(const ConnectionRequest& r);
Bytes le_extended_create_connection_params(const ConnectionRequest& r);  // LE 1M PHY only
Bytes le_connection_update_params(const ConnectionUpdate& u);

}  // namespace hci
