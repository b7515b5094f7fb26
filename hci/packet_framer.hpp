#pragma once
// Packets of one kind cut out of bytes that arrive in arbitrary pieces: a packet may span several
// reads and one read may hold several packets, as on a USB endpoint whose controller sends no
// zero-length packet after a packet that fills its last transfer unit. Each kind's header gives the
// length of what follows it. An ACL packet may not be longer than the host accepts; one that claims
// to be would swallow whatever good packets follow it, so it breaks the stream instead.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "hci/packet.hpp"

namespace hci {

// The kind an H4 indicator octet names; nullopt for none.
std::optional<PacketType> packet_type(std::uint8_t indicator);

class PacketFramer {
 public:
  using Sink = std::function<void(PacketType, std::span<const std::uint8_t>)>;
  // The longest ACL packet the host accepts. The buffers a controller announces bound what the host
  // sends it, not what it hands the host: that is any length unless the host tells it its own
  // buffers, which ours does not. Every link-layer packet fits, the largest being the 1021 octets of
  // a BR/EDR 3-DH5 packet (an LE PDU carries at most 251), and a controller hands the host what one
  // packet brought.
  static constexpr std::size_t kAclMaxData = 1021;

  PacketFramer(PacketType type, Sink sink);

  // Hands every packet `data` completes to the sink, up to an ACL packet over kAclMaxData.
  void feed(std::span<const std::uint8_t> data);
  // Takes the bytes of `data` up to the end of the packet under way and hands it to the sink once
  // complete; returns how many it took (at least one of a non-empty `data`, unless it fails).
  std::size_t feed_packet(std::span<const std::uint8_t> data);
  // Between packets, the next one is of `type`.
  void expect(PacketType type);
  bool idle() const { return pending_.empty(); }  // between packets
  // Why the stream cannot be framed any further; the framer takes nothing more once it is set.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::size_t announced() const;  // the length field of the packet under way, its header complete
  std::size_t wanted() const;     // the bytes of the packet under way, as far as its header tells

  PacketType type_;
  std::size_t header_ = 0;        // octets up to the end of the length field
  std::size_t length_width_ = 0;  // octets of the length field, the header's last
  Sink sink_;
  Bytes pending_;  // the packet so far
  std::optional<std::string> error_;
};

}  // namespace hci
