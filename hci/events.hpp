#pragma once
// HCI events the host understands (Bluetooth Core, Vol 4 Part E, 7.7). Every parser checks the
// lengths it is given: a short or inconsistent event throws std::out_of_range or HciError.

#include <cstdint>
#include <span>
#include <vector>

#include "hci/address.hpp"
#include "hci/packet.hpp"

namespace hci {

namespace ev {
inline constexpr std::uint8_t DISCONNECTION_COMPLETE = 0x05;
inline constexpr std::uint8_t COMMAND_COMPLETE = 0x0E;
inline constexpr std::uint8_t COMMAND_STATUS = 0x0F;
inline constexpr std::uint8_t NUMBER_OF_COMPLETED_PACKETS = 0x13;
inline constexpr std::uint8_t LE_META = 0x3E;
inline constexpr std::uint8_t LE_CONNECTION_COMPLETE = 0x01;
inline constexpr std::uint8_t LE_ADVERTISING_REPORT = 0x02;
inline constexpr std::uint8_t LE_CONNECTION_UPDATE_COMPLETE = 0x03;
inline constexpr std::uint8_t LE_ENHANCED_CONNECTION_COMPLETE = 0x0A;
}  // namespace ev

// An event packet split into its code and parameters; the parameter length must match the header.
struct Event {
  std::uint8_t code = 0;
  std::span<const std::uint8_t> params;
};
Event split_event(std::span<const std::uint8_t> packet);

struct CommandComplete {
  std::uint8_t credits = 0;
  std::uint16_t opcode = 0;
  std::span<const std::uint8_t> return_params;  // status first for every command the host sends
};
CommandComplete parse_command_complete(std::span<const std::uint8_t> params);

struct CommandStatus {
  std::uint8_t status = 0;
  std::uint8_t credits = 0;
  std::uint16_t opcode = 0;
};
CommandStatus parse_command_status(std::span<const std::uint8_t> params);

struct DisconnectionComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint8_t reason = 0;
};
DisconnectionComplete parse_disconnection_complete(std::span<const std::uint8_t> params);

struct CompletedPackets {
  std::uint16_t handle = 0;
  std::uint16_t count = 0;
};
std::vector<CompletedPackets> parse_number_of_completed_packets(std::span<const std::uint8_t> params);

enum class Role : std::uint8_t { central = 0x00, peripheral = 0x01 };

// LE Connection Complete and LE Enhanced Connection Complete alike.
struct ConnectionComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  Role role = Role::central;
  Address peer;
  std::uint16_t interval = 0;             // 1.25 ms units
  std::uint16_t latency = 0;
  std::uint16_t supervision_timeout = 0;  // 10 ms units
};
// `params` start after the subevent code.
ConnectionComplete parse_le_connection_complete(std::span<const std::uint8_t> params);
ConnectionComplete parse_le_enhanced_connection_complete(std::span<const std::uint8_t> params);

struct ConnectionUpdateComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint16_t interval = 0;
  std::uint16_t latency = 0;
  std::uint16_t supervision_timeout = 0;
};
ConnectionUpdateComplete parse_le_connection_update_complete(std::span<const std::uint8_t> params);

namespace adv {
inline constexpr std::uint8_t ADV_IND = 0x00;
inline constexpr std::uint8_t ADV_DIRECT_IND = 0x01;
inline constexpr std::uint8_t ADV_SCAN_IND = 0x02;
inline constexpr std::uint8_t ADV_NONCONN_IND = 0x03;
inline constexpr std::uint8_t SCAN_RSP = 0x04;
}  // namespace adv

struct AdvertisingReport {
  std::uint8_t event_type = 0;
  Address address;
  Bytes data;  // at most 31 octets
  std::int8_t rssi = 0;
};
std::vector<AdvertisingReport> parse_le_advertising_report(std::span<const std::uint8_t> params);

// Builders for the far end of the transport (the simulated controller) and for tests.
Bytes event_packet(std::uint8_t code, std::span<const std::uint8_t> params);
Bytes le_meta_packet(std::uint8_t subevent, std::span<const std::uint8_t> params);
Bytes command_complete_packet(std::uint16_t opcode, std::span<const std::uint8_t> return_params, std::uint8_t credits = 1);
Bytes command_status_packet(std::uint16_t opcode, std::uint8_t status, std::uint8_t credits = 1);

}  // namespace hci
