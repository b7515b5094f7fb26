#pragma once
// The H4 byte stream: each packet is its indicator octet followed by the packet itself. The framer
// cuts a stream read in arbitrary pieces back into packets.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "hci/packet_framer.hpp"

namespace hci {

Bytes h4_encode(PacketType type, std::span<const std::uint8_t> packet);

class H4Framer {
 public:
  using Sink = PacketFramer::Sink;
  explicit H4Framer(Sink sink) : packet_(PacketType::event, std::move(sink)) {}

  // Hands every packet completed by `data` to the sink. After an unknown indicator or an ACL packet
  // longer than the host accepts the stream cannot be resynchronised: the framer stays failed and
  // error() says why.
  void feed(std::span<const std::uint8_t> data);
  const std::optional<std::string>& error() const { return error_; }
  bool idle() const { return !in_packet_; }  // between packets

 private:
  PacketFramer packet_;     // the packet after its indicator
  bool in_packet_ = false;  // its indicator was read
  std::optional<std::string> error_;
};

}  // namespace hci
