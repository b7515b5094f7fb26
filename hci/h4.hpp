#pragma once
// The H4 byte stream: each packet is its indicator octet followed by the packet itself. The framer
// cuts a stream read in arbitrary pieces back into packets, checking every length it is given.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "hci/packet.hpp"

namespace hci {

Bytes h4_encode(PacketType type, std::span<const std::uint8_t> packet);

class H4Framer {
 public:
  using Sink = std::function<void(PacketType, std::span<const std::uint8_t>)>;
  explicit H4Framer(Sink sink) : sink_(std::move(sink)) {}

  // Hands every packet completed by `data` to the sink. After an unknown indicator the stream
  // cannot be resynchronised: the framer stays failed and error() says why.
  void feed(std::span<const std::uint8_t> data);
  const std::optional<std::string>& error() const { return error_; }
  bool idle() const { return pending_.empty(); }  // between packets

 private:
  // Header length and payload length field of a packet kind; nullopt for an unknown indicator.
  struct Layout {
    std::size_t header;
    std::size_t length_offset;
    std::size_t length_width;
  };
  static std::optional<Layout> layout(std::uint8_t indicator);
  std::size_t payload_length(const Layout& l) const;  // from the header in pending_
  void fail(std::string why);

  Sink sink_;
  Bytes pending_;  // indicator and the packet bytes read so far
  std::optional<std::string> error_;
};

}  // namespace hci
