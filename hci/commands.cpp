/*
 * Serialises the parameters of HCI commands and puts the opcode and length in front of them. The
 * functions ending in _params return parameters alone, which CommandEngine::command passes to
 * command_packet. The order of the writes is the wire layout, so fields must not be rearranged.
 */
#include "hci/commands.hpp"

#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteWriter;

Bytes command_packet(std::uint16_t opcode, std::span<const std::uint8_t> params) {
  Bytes out;
  // The length is a single octet, so params may hold at most 255. RESET without parameters becomes
  // 03 0C 00.
  ByteWriter(out).le(opcode).u8(static_cast<std::uint8_t>(params.size())).bytes(params);
  return out;
}

Bytes disconnect_params(std::uint16_t handle, std::uint8_t reason) {
  Bytes out;
  ByteWriter(out).le(handle).u8(reason);
  return out;
}

Bytes event_mask_params(std::uint64_t mask) {
  Bytes out;
  ByteWriter(out).le(mask);
  return out;
}

Bytes le_scan_parameters_params(bool active, std::uint16_t interval, std::uint16_t window) {
  Bytes out;
  // own address public, accept all advertisers
  ByteWriter(out).u8(active ? 0x01 : 0x00).le(interval).le(window).u8(0x00).u8(0x00);
  return out;
}

Bytes le_scan_enable_params(bool enable, bool filter_duplicates) {
  return {static_cast<std::uint8_t>(enable), static_cast<std::uint8_t>(filter_duplicates)};
}

Bytes le_create_connection_params(const ConnectionRequest& r) {
  Bytes out;
  ByteWriter w(out);
  // The 0x00 after the scan window is the filter policy that connects to the given peer address
  // rather than to the accept list.
  w.le(r.scan_interval).le(r.scan_window).u8(0x00).u8(static_cast<std::uint8_t>(r.peer.type)).bytes(r.peer.wire());
  // The leading 0x00 selects the public own address. The whole block comes to 25 octets.
  w.u8(0x00).le(r.interval_min).le(r.interval_max).le(r.max_latency).le(r.supervision_timeout);
  w.le(r.min_ce_length).le(r.max_ce_length);
  return out;
}

Bytes le_extended_create_connection_params(const ConnectionRequest& r) {
  Bytes out;
  ByteWriter w(out);
  // Unlike the older command, filter policy and own address type come first here. The final 0x01
  // selects one PHY, so exactly one set of the timing values below must follow; each further PHY
  // bit would need its own set.
  w.u8(0x00).u8(0x00).u8(static_cast<std::uint8_t>(r.peer.type)).bytes(r.peer.wire()).u8(0x01);  // LE 1M
  w.le(r.scan_interval).le(r.scan_window).le(r.interval_min).le(r.interval_max).le(r.max_latency);
  w.le(r.supervision_timeout).le(r.min_ce_length).le(r.max_ce_length);
  return out;
}

Bytes le_connection_update_params(const ConnectionUpdate& u) {
  Bytes out;
  ByteWriter(out)
      .le(u.handle)
      .le(u.interval_min)
      .le(u.interval_max)
      .le(u.max_latency)
      .le(u.supervision_timeout)
      .le(u.min_ce_length)
      .le(u.max_ce_length);
  return out;
}

}  // namespace hci
