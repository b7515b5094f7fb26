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

std::optional<H4Framer::Layout> H4Framer::layout(std::uint8_t indicator) {
  switch (static_cast<PacketType>(indicator)) {
    case PacketType::command: return Layout{3, 2, 1};
    case PacketType::acl: return Layout{4, 2, 2};
    case PacketType::sco: return Layout{3, 2, 1};
    case PacketType::event: return Layout{2, 1, 1};
  }
  return std::nullopt;
}

void H4Framer::fail(std::string why) {
  error_ = std::move(why);
  pending_.clear();
}

std::size_t H4Framer::payload_length(const Layout& l) const {
  std::size_t length = pending_[1 + l.length_offset];
  if (l.length_width == 2) length |= static_cast<std::size_t>(pending_[2 + l.length_offset]) << 8;
  return length;
}

void H4Framer::feed(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (!error_ && pos < data.size()) {
    if (pending_.empty()) {
      if (!layout(data[pos])) return fail(fmt::format("unknown H4 packet indicator 0x{:02X}", data[pos]));
      pending_.push_back(data[pos++]);
      continue;
    }
    const Layout l = *layout(pending_[0]);
    const std::size_t header_end = 1 + l.header;
    const std::size_t want = pending_.size() < header_end ? header_end : header_end + payload_length(l);
    const std::size_t take = std::min(want - pending_.size(), data.size() - pos);
    pending_.insert(pending_.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
    if (pending_.size() >= header_end && pending_.size() == header_end + payload_length(l)) {
      const Bytes packet(pending_.begin() + 1, pending_.end());
      const auto type = static_cast<PacketType>(pending_[0]);
      pending_.clear();
      sink_(type, packet);
    }
  }
}

}  // namespace hci
