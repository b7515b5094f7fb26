#pragma once
// L2CAP on an LE link (Bluetooth Core, Vol 3 Part A): the basic frame and the three fixed
// channels a central uses: ATT, LE signalling (connection parameter update) and SMP, where this host
// answers every pairing attempt with "pairing not supported".

#include <cstdint>
#include <span>

#include "hci/packet.hpp"

namespace hci {

namespace cid {
inline constexpr std::uint16_t ATT = 0x0004;
inline constexpr std::uint16_t LE_SIGNALING = 0x0005;
inline constexpr std::uint16_t SMP = 0x0006;
}  // namespace cid

// Length, channel id, payload.
Bytes l2cap_frame(std::uint16_t channel, std::span<const std::uint8_t> payload);

namespace sig {
inline constexpr std::uint8_t COMMAND_REJECT = 0x01;
inline constexpr std::uint8_t CONNECTION_PARAMETER_UPDATE_REQUEST = 0x12;
inline constexpr std::uint8_t CONNECTION_PARAMETER_UPDATE_RESPONSE = 0x13;
inline constexpr std::uint16_t PARAMETERS_ACCEPTED = 0x0000;
inline constexpr std::uint16_t PARAMETERS_REJECTED = 0x0001;
inline constexpr std::uint16_t COMMAND_NOT_UNDERSTOOD = 0x0000;
}  // namespace sig

// One signalling command: code, identifier, data of the declared length.
struct SignalingCommand {
  std::uint8_t code = 0;
  std::uint8_t identifier = 0;
  std::span<const std::uint8_t> data;
};
SignalingCommand parse_signaling(std::span<const std::uint8_t> payload);
Bytes signaling_command(std::uint8_t code, std::uint8_t identifier, std::span<const std::uint8_t> data);

// Intervals in 1.25 ms units, time-out in 10 ms units.
struct ConnectionParameterUpdate {
  std::uint16_t interval_min = 0;
  std::uint16_t interval_max = 0;
  std::uint16_t latency = 0;
  std::uint16_t timeout = 0;
};
ConnectionParameterUpdate parse_connection_parameter_update_request(std::span<const std::uint8_t> data);
Bytes connection_parameter_update_request(std::uint8_t identifier, const ConnectionParameterUpdate& p);
Bytes connection_parameter_update_response(std::uint8_t identifier, std::uint16_t result);
Bytes command_reject(std::uint8_t identifier, std::uint16_t reason);

namespace smp {
inline constexpr std::uint8_t PAIRING_REQUEST = 0x01;
inline constexpr std::uint8_t PAIRING_FAILED = 0x05;
inline constexpr std::uint8_t SECURITY_REQUEST = 0x0B;
inline constexpr std::uint8_t PAIRING_NOT_SUPPORTED = 0x05;
}  // namespace smp

}  // namespace hci
