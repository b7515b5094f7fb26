/*
 * Parses HCI event packets into structs and builds such packets for the opposite direction. A
 * packet first goes through split_event, which checks its length, and its parameters then go to
 * the parser for that event. Parsers for fixed layouts end with expect_end, so leftover octets
 * raise an HciError instead of being ignored. On the building side, the command and LE meta
 * helpers assemble a body and leave the header to event_packet.
 */
#include "hci/events.hpp"

#include <fmt/format.h>

#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

namespace {

Address read_address(ByteReader& r) {
  const std::uint8_t type = r.u8();
  // The type octet comes before the address on the wire, so it has to be read first.
  return Address::from_wire(r.bytes(6).first<6>(), type);
}

void expect_end(const ByteReader& r, const char* what) {
  if (r.remaining() != 0) throw HciError(fmt::format("{} with {} unexpected octets", what, r.remaining()));
}

}  // namespace

Event split_event(std::span<const std::uint8_t> packet) {
  ByteReader r(packet);
  Event e;
  e.code = r.u8();
  const std::uint8_t length = r.u8();
  // The match must be exact: a packet with too few or too many octets is refused before a parser
  // sees it.
  if (r.remaining() != length)
    throw HciError(fmt::format("event 0x{:02X} declares {} parameter octets, carries {}", e.code, length, r.remaining()));
  e.params = r.rest();
  return e;
}

CommandComplete parse_command_complete(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  CommandComplete c;
  c.credits = r.u8();
  c.opcode = r.u16();
  // The length depends on the command, so whatever remains is taken and there is no end check. It
  // may be empty, which CommandEngine::finish turns into an error.
  c.return_params = r.rest();
  return c;
}

CommandStatus parse_command_status(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  CommandStatus s;
  s.status = r.u8();
  s.credits = r.u8();
  s.opcode = r.u16();
  expect_end(r, "Command Status");
  return s;
}

DisconnectionComplete parse_disconnection_complete(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  DisconnectionComplete d;
  d.status = r.u8();
  // A connection handle has 12 bits; the mask drops the upper four, so 0x2040 becomes 0x0040.
  d.handle = r.u16() & 0x0FFF;
  d.reason = r.u8();
  expect_end(r, "Disconnection Complete");
  return d;
}

std::vector<CompletedPackets> parse_number_of_completed_packets(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  const std::uint8_t n = r.u8();
  // Each entry is a 2-octet handle and a 2-octet count, so n = 2 needs exactly 8 octets. Checking
  // first means the loop below neither runs short nor leaves anything over.
  if (r.remaining() != std::size_t{n} * 4) throw HciError("Number Of Completed Packets with a wrong length");
  std::vector<CompletedPackets> out(n);
  for (auto& c : out) {
    c.handle = r.u16() & 0x0FFF;
    c.count = r.u16();
  }
  return out;
}

ConnectionComplete parse_le_connection_complete(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  ConnectionComplete c;
  c.status = r.u8();
  c.handle = r.u16() & 0x0FFF;
  // Every value other than 0x01 is read as central.
  c.role = r.u8() == 0x01 ? Role::peripheral : Role::central;
  c.peer = read_address(r);
  c.interval = r.u16();
  c.latency = r.u16();
  c.supervision_timeout = r.u16();
  r.u8();  // central clock accuracy
  expect_end(r, "LE Connection Complete");
  return c;
}

ConnectionComplete parse_le_enhanced_connection_complete(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  ConnectionComplete c;
  c.status = r.u8();
  c.handle = r.u16() & 0x0FFF;
  c.role = r.u8() == 0x01 ? Role::peripheral : Role::central;
  c.peer = read_address(r);
  // These two 6-octet addresses are all that sets this layout apart from the plain event. They
  // must be skipped for the interval to be read from the right place.
  r.bytes(12);  // local and peer resolvable private addresses
  c.interval = r.u16();
  c.latency = r.u16();
  c.supervision_timeout = r.u16();
  r.u8();
  expect_end(r, "LE Enhanced Connection Complete");
  return c;
}

ConnectionUpdateComplete parse_le_connection_update_complete(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  ConnectionUpdateComplete u;
  u.status = r.u8();
  u.handle = r.u16() & 0x0FFF;
  u.interval = r.u16();
  u.latency = r.u16();
  u.supervision_timeout = r.u16();
  expect_end(r, "LE Connection Update Complete");
  return u;
}

std::vector<AdvertisingReport> parse_le_advertising_report(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  const std::uint8_t n = r.u8();
  std::vector<AdvertisingReport> out;
  // Reports vary in length, so the start of the next one is known only after the data and RSSI of
  // this one are read. A count of 0 gives an empty list.
  for (std::uint8_t i = 0; i < n; ++i) {
    AdvertisingReport a;
    a.event_type = r.u8();
    a.address = read_address(r);
    const std::uint8_t length = r.u8();
    // Legacy advertising carries at most 31 octets, so a larger length means a malformed report.
    if (length > 31) throw HciError(fmt::format("advertising data of {} octets", length));
    const auto data = r.bytes(length);
    a.data.assign(data.begin(), data.end());
    // RSSI is a signed octet: 0xC4 is 196 unsigned and becomes -60 dBm. Without the cast it would
    // come out positive.
    a.rssi = static_cast<std::int8_t>(r.u8());
    out.push_back(std::move(a));
  }
  expect_end(r, "LE Advertising Report");
  return out;
}

Bytes event_packet(std::uint8_t code, std::span<const std::uint8_t> params) {
  // The length field is one octet; without this check the cast below would cut a longer size down
  // to a wrong value.
  if (params.size() > 255) throw HciError("event parameters longer than 255 octets");
  Bytes out;
  ByteWriter(out).u8(code).u8(static_cast<std::uint8_t>(params.size())).bytes(params);
  return out;
}

Bytes le_meta_packet(std::uint8_t subevent, std::span<const std::uint8_t> params) {
  // The subevent code counts as the first parameter octet, which leaves at most 254 for params
  // before event_packet throws.
  Bytes body{subevent};
  body.insert(body.end(), params.begin(), params.end());
  return event_packet(ev::LE_META, body);
}

Bytes command_complete_packet(std::uint16_t opcode, std::span<const std::uint8_t> return_params, std::uint8_t credits) {
  Bytes body;
  // Credits come first here. For RESET with one credit and status 0 the body is 01 03 0C 00.
  ByteWriter(body).u8(credits).le(opcode).bytes(return_params);
  return event_packet(ev::COMMAND_COMPLETE, body);
}

Bytes command_status_packet(std::uint16_t opcode, std::uint8_t status, std::uint8_t credits) {
  Bytes body;
  // In this event the status precedes the credits, the order parse_command_status reads them in.
  ByteWriter(body).u8(status).u8(credits).le(opcode);
  return event_packet(ev::COMMAND_STATUS, body);
}

}  // namespace hci
