/*
 * Puts the indicator octet before outgoing packets and cuts the incoming stream back into packets,
 * passing each body to PacketFramer once its indicator has chosen the type.
 */
#include "hci/h4.hpp"

#include <fmt/format.h>

namespace hci {

Bytes h4_encode(PacketType type, std::span<const std::uint8_t> packet) {
  Bytes out;
  out.reserve(packet.size() + 1);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

void H4Framer::feed(std::span<const std::uint8_t> data) {
  while (!error_ && !data.empty()) {
    if (!in_packet_) {
      const auto type = packet_type(data[0]);
      if (!type) {
        error_ = fmt::format("unknown H4 packet indicator 0x{:02X}", data[0]);
        return;
      }
      packet_.expect(*type);
      in_packet_ = true;
      data = data.subspan(1);
      continue;
    }
    // One read may end mid-packet or hold several packets, so just the octets the framer consumed
    // are dropped.
    data = data.subspan(packet_.feed_packet(data));
    if (packet_.error()) error_ = packet_.error();
    in_packet_ = !packet_.idle();
  }
}

}  // namespace hci
