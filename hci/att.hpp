#pragma once
// ATT protocol data units (Bluetooth Core, Vol 3 Part F) and attribute UUIDs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hci/packet.hpp"

namespace hci {

namespace att {
inline constexpr std::uint8_t ERROR_RSP = 0x01;
inline constexpr std::uint8_t EXCHANGE_MTU_REQ = 0x02;
inline constexpr std::uint8_t EXCHANGE_MTU_RSP = 0x03;
inline constexpr std::uint8_t FIND_INFORMATION_REQ = 0x04;
inline constexpr std::uint8_t FIND_INFORMATION_RSP = 0x05;
inline constexpr std::uint8_t FIND_BY_TYPE_VALUE_REQ = 0x06;
inline constexpr std::uint8_t READ_BY_TYPE_REQ = 0x08;
inline constexpr std::uint8_t READ_BY_TYPE_RSP = 0x09;
inline constexpr std::uint8_t READ_REQ = 0x0A;
inline constexpr std::uint8_t READ_RSP = 0x0B;
inline constexpr std::uint8_t READ_BLOB_REQ = 0x0C;
inline constexpr std::uint8_t READ_MULTIPLE_REQ = 0x0E;
inline constexpr std::uint8_t READ_BY_GROUP_TYPE_REQ = 0x10;
inline constexpr std::uint8_t READ_BY_GROUP_TYPE_RSP = 0x11;
inline constexpr std::uint8_t WRITE_REQ = 0x12;
inline constexpr std::uint8_t WRITE_RSP = 0x13;
inline constexpr std::uint8_t PREPARE_WRITE_REQ = 0x16;
inline constexpr std::uint8_t EXECUTE_WRITE_REQ = 0x18;
inline constexpr std::uint8_t HANDLE_VALUE_NTF = 0x1B;
inline constexpr std::uint8_t HANDLE_VALUE_IND = 0x1D;
inline constexpr std::uint8_t HANDLE_VALUE_CFM = 0x1E;
inline constexpr std::uint8_t WRITE_CMD = 0x52;

inline constexpr std::uint8_t INVALID_HANDLE = 0x01;
inline constexpr std::uint8_t REQUEST_NOT_SUPPORTED = 0x06;
inline constexpr std::uint8_t ATTRIBUTE_NOT_FOUND = 0x0A;

inline constexpr int DEFAULT_MTU = 23;
inline constexpr int MAX_MTU = 517;

// True for the opcodes of requests, which the other side must answer.
bool is_request(std::uint8_t opcode);
}  // namespace att

// 16- or 128-bit attribute type; kept as 16 octets, least significant first as on the wire.
struct Uuid {
  std::array<std::uint8_t, 16> le{};
  static Uuid from_16(std::uint16_t short_uuid);
  // 2 or 16 octets as on the wire; throws HciError otherwise.
  static Uuid from_wire(std::span<const std::uint8_t> wire);
  // "0000ffd0-0000-1000-8000-00805f9b34fb" form, any case; throws HciError otherwise.
  static Uuid parse(std::string_view text);
  std::string text() const;  // lower case, 128-bit form
  // The 2-octet form when this is a SIG UUID on the base, else all 16.
  Bytes wire() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

inline constexpr std::uint16_t kPrimaryService = 0x2800;
inline constexpr std::uint16_t kCharacteristic = 0x2803;
inline constexpr std::uint16_t kClientCharacteristicConfiguration = 0x2902;

// Requests and commands of the client, and the answers of a server (for the simulated peripheral).
Bytes att_exchange_mtu(std::uint8_t opcode, std::uint16_t mtu);  // request or response
Bytes att_read_by_group_type(std::uint16_t start, std::uint16_t end, const Uuid& type);
Bytes att_read_by_type(std::uint16_t start, std::uint16_t end, const Uuid& type);
Bytes att_find_information(std::uint16_t start, std::uint16_t end);
Bytes att_write(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value);  // request or command
Bytes att_handle_value(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value);  // ntf or ind
Bytes att_error(std::uint8_t request, std::uint16_t handle, std::uint8_t code);

// One entry of a Read By Group Type, Read By Type or Find Information response.
struct AttEntry {
  std::uint16_t handle = 0;
  std::uint16_t end_handle = 0;  // group responses only
  std::span<const std::uint8_t> value;
};
// Parses a response of one of those three kinds; its entry length must divide the body exactly.
std::vector<AttEntry> parse_att_entries(std::span<const std::uint8_t> pdu);

struct AttError {
  std::uint8_t request = 0;
  std::uint16_t handle = 0;
  std::uint8_t code = 0;
};
AttError parse_att_error(std::span<const std::uint8_t> pdu);

}  // namespace hci
