/*
 * Builds and parses L2CAP frames and the signalling commands carried inside them. The functions
 * keep no state: the specific builders encode their data and hand it to signaling_command, and
 * l2cap_frame adds the outer header when the host sends the result.
 */
#include "hci/l2cap.hpp"

#include <fmt/format.h>

#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

// The length covers the payload without the four header octets: three octets on channel 4 start
// with 03 00 04 00. The payload must fit a 16-bit length.
Bytes l2cap_frame(std::uint16_t channel, std::span<const std::uint8_t> payload) {
  Bytes out;
  ByteWriter(out).le(static_cast<std::uint16_t>(payload.size())).le(channel).bytes(payload);
  return out;
}

SignalingCommand parse_signaling(std::span<const std::uint8_t> payload) {
  ByteReader r(payload);
  SignalingCommand c;
  c.code = r.u8();
  c.identifier = r.u8();
  const std::uint16_t length = r.u16();
  // The length must match exactly, so extra octets are refused as well as missing ones.
  if (r.remaining() != length)
    throw HciError(fmt::format("signalling command 0x{:02X} declares {} octets, carries {}", c.code, length, r.remaining()));
  // This is a view into the caller's buffer, which must outlive the returned command.
  c.data = r.rest();
  return c;
}

Bytes signaling_command(std::uint8_t code, std::uint8_t identifier, std::span<const std::uint8_t> data) {
  Bytes out;
  ByteWriter(out).u8(code).u8(identifier).le(static_cast<std::uint16_t>(data.size())).bytes(data);
  return out;
}

ConnectionParameterUpdate parse_connection_parameter_update_request(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  ConnectionParameterUpdate p;
  p.interval_min = r.u16();
  p.interval_max = r.u16();
  p.latency = r.u16();
  p.timeout = r.u16();
  // The request is exactly four 16-bit fields, eight octets; a longer one is refused.
  if (r.remaining() != 0) throw HciError("connection parameter update request with a wrong length");
  return p;
}

Bytes connection_parameter_update_request(std::uint8_t identifier, const ConnectionParameterUpdate& p) {
  Bytes data;
  ByteWriter(data).le(p.interval_min).le(p.interval_max).le(p.latency).le(p.timeout);
  return signaling_command(sig::CONNECTION_PARAMETER_UPDATE_REQUEST, identifier, data);
}

Bytes connection_parameter_update_response(std::uint8_t identifier, std::uint16_t result) {
  Bytes data;
  ByteWriter(data).le(result);
  return signaling_command(sig::CONNECTION_PARAMETER_UPDATE_RESPONSE, identifier, data);
}

// Carries the reason alone: identifier 7 with reason 0 gives 01 07 02 00 00 00.
Bytes command_reject(std::uint8_t identifier, std::uint16_t reason) {
  Bytes data;
  ByteWriter(data).le(reason);
  return signaling_command(sig::COMMAND_REJECT, identifier, data);
}

}  // namespace hci
