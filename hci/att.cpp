/*
 * Builds and parses ATT PDUs and converts attribute UUIDs between their 16-bit, wire and text
 * forms. A Uuid holds 16 octets in wire order, short ones expanded on the base, so equality is a
 * plain comparison of arrays. The discovery requests shrink a UUID again through Uuid::wire, and
 * parse_att_entries cuts the list responses into handles and values.
 */
#include "hci/att.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hci/address.hpp"
#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

namespace {
// The Bluetooth base UUID 00000000-0000-1000-8000-00805f9b34fb, least significant octet first.
constexpr std::array<std::uint8_t, 16> kBase{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                             0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}  // namespace

bool att::is_request(std::uint8_t opcode) {
  // Commands carry bit 6; responses, notifications, indications and confirmations are odd or 0x1B-0x1E.
  switch (opcode) {
    case EXCHANGE_MTU_REQ:
    case FIND_INFORMATION_REQ:
    case FIND_BY_TYPE_VALUE_REQ:
    case READ_BY_TYPE_REQ:
    case READ_REQ:
    case READ_BLOB_REQ:
    case READ_MULTIPLE_REQ:
    case READ_BY_GROUP_TYPE_REQ:
    case WRITE_REQ:
    case PREPARE_WRITE_REQ:
    case EXECUTE_WRITE_REQ:
      return true;
    // Commands such as WRITE_CMD and opcodes not listed here also end up as false.
    default:
      return false;
  }
}

Uuid Uuid::from_16(std::uint16_t short_uuid) {
  Uuid u;
  u.le = kBase;
  // Octets 12 and 13 are the variable part of a 16-bit UUID: 0x2800 stores 0x00 and 0x28 there,
  // which prints as 00002800 at the start of the text.
  u.le[12] = static_cast<std::uint8_t>(short_uuid);
  u.le[13] = static_cast<std::uint8_t>(short_uuid >> 8);
  return u;
}

Uuid Uuid::from_wire(std::span<const std::uint8_t> wire) {
  if (wire.size() == 2) return from_16(static_cast<std::uint16_t>(wire[0] | wire[1] << 8));
  if (wire.size() != 16) throw HciError(fmt::format("attribute UUID of {} octets", wire.size()));
  Uuid u;
  std::copy(wire.begin(), wire.end(), u.le.begin());
  return u;
}

Uuid Uuid::parse(std::string_view text) {
  Uuid u;
  // Text starts with the most significant octet, so filling runs from le[15] down to le[0]. The
  // counter holds how many octets are still to fill.
  std::size_t octet = 16;
  for (std::size_t i = 0; i < text.size();) {
    // Dashes are skipped only where the 8-4-4-4-12 form has them; at other positions hex_digit
    // rejects them.
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // With a single character left, hi becomes -1 without reading on, and lo then follows it to
    // -1, so the index stays inside the text.
    const int hi = i + 1 < text.size() ? hex_digit(text[i]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 1]) : -1;
    // The check for zero stops a seventeenth octet before the decrement below could wrap.
    if (lo < 0 || octet == 0) throw HciError(fmt::format("malformed UUID '{}'", text));
    u.le[--octet] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Both conditions are needed: 32 digits without dashes fill all the octets, but only 32 digits
  // plus four dashes make 36 characters.
  if (octet != 0 || text.size() != 36) throw HciError(fmt::format("malformed UUID '{}'", text));
  return u;
}

std::string Uuid::text() const {
  std::string out;
  for (int i = 15; i >= 0; --i) {
    out += fmt::format("{:02x}", le[static_cast<std::size_t>(i)]);
    // The breaks come after 4, 2, 2 and 2 octets, leaving 6 for the last group.
    if (i == 12 || i == 10 || i == 8 || i == 6) out += '-';
  }
  return out;
}

Bytes Uuid::wire() const {
  // The short form is possible only if the low twelve octets match the base and the top two are
  // zero. A 32-bit UUID above 0xFFFF therefore goes out as 16 octets.
  if (std::equal(le.begin(), le.begin() + 12, kBase.begin()) && le[14] == 0 && le[15] == 0) return {le[12], le[13]};
  return {le.begin(), le.end()};
}

Bytes att_exchange_mtu(std::uint8_t opcode, std::uint16_t mtu) {
  Bytes out;
  ByteWriter(out).u8(opcode).le(mtu);
  return out;
}

Bytes att_read_by_group_type(std::uint16_t start, std::uint16_t end, const Uuid& type) {
  Bytes out;
  ByteWriter(out).u8(att::READ_BY_GROUP_TYPE_REQ).le(start).le(end).bytes(type.wire());
  return out;
}

Bytes att_read_by_type(std::uint16_t start, std::uint16_t end, const Uuid& type) {
  Bytes out;
  ByteWriter(out).u8(att::READ_BY_TYPE_REQ).le(start).le(end).bytes(type.wire());
  return out;
}

Bytes att_find_information(std::uint16_t start, std::uint16_t end) {
  Bytes out;
  ByteWriter(out).u8(att::FIND_INFORMATION_REQ).le(start).le(end);
  return out;
}

Bytes att_write(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value) {
  Bytes out;
  ByteWriter(out).u8(opcode).le(handle).bytes(value);
  return out;
}

Bytes att_handle_value(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value) {
  // Notifications and indications share the layout of a write: opcode, handle, value.
  return att_write(opcode, handle, value);
}

Bytes att_error(std::uint8_t request, std::uint16_t handle, std::uint8_t code) {
  Bytes out;
  ByteWriter(out).u8(att::ERROR_RSP).u8(request).le(handle).u8(code);
  return out;
}

std::vector<AttEntry> parse_att_entries(std::span<const std::uint8_t> pdu) {
  ByteReader r(pdu);
  const std::uint8_t opcode = r.u8();
  const std::uint8_t format = r.u8();
  std::size_t entry = 0;
  // Octets of each entry that come before its value; a group response adds the end handle and
  // makes it 4.
  std::size_t header = 2;  // handle
  switch (opcode) {
    case att::READ_BY_GROUP_TYPE_RSP: entry = format, header = 4; break;
    case att::READ_BY_TYPE_RSP: entry = format; break;
    // Here the second octet is a format code, not a length: 1 means handle plus 2-octet UUID (4),
    // 2 means handle plus 16-octet UUID (18). Other codes give 0, which the check below rejects.
    case att::FIND_INFORMATION_RSP: entry = format == 1 ? 4 : format == 2 ? 18 : 0; break;
    default: throw HciError(fmt::format("ATT opcode 0x{:02X} carries no attribute list", opcode));
  }
  // The first test also catches an entry length of 0 before the modulo would divide by it. A group
  // response with entry length 6 and 12 octets of body passes and yields two entries with 2-octet
  // values.
  if (entry <= header || r.remaining() == 0 || r.remaining() % entry != 0)
    throw HciError(fmt::format("ATT response 0x{:02X} with entries of {} octets in {}", opcode, entry, r.remaining()));
  std::vector<AttEntry> out;
  while (r.remaining() > 0) {
    AttEntry e;
    e.handle = r.u16();
    if (header == 4) e.end_handle = r.u16();
    e.value = r.bytes(entry - header);
    out.push_back(e);
  }
  return out;
}

AttError parse_att_error(std::span<const std::uint8_t> pdu) {
  ByteReader r(pdu);
  // The opcode is passed over without a check, so the caller must already know that this is an
  // error response.
  r.u8();
  AttError e;
  e.request = r.u8();
  e.handle = r.u16();
  e.code = r.u8();
  return e;
}

}  // namespace hci
