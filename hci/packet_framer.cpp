/*
 * Collects bytes in pending_ until they make up the header, reads the length from it, then
 * collects the rest and passes the packet to the sink. feed repeats feed_packet until the data is
 * used up or an error is set.
 */
#include "hci/packet_framer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace hci {

// The cast is valid for any octet, since the enum's underlying type is fixed; 0x05 matches no case
// and gives nullopt.
std::optional<PacketType> packet_type(std::uint8_t indicator) {
  switch (static_cast<PacketType>(indicator)) {
    case PacketType::command:
    case PacketType::acl:
    case PacketType::sco:
    case PacketType::event:
      return static_cast<PacketType>(indicator);
  }
  return std::nullopt;
}

PacketFramer::PacketFramer(PacketType type, Sink sink) : sink_(std::move(sink)) { expect(type); }

void PacketFramer::expect(PacketType type) {
  switch (type) {
    case PacketType::command:  // opcode, length
    case PacketType::sco:      // handle and flags, length
      header_ = 3;
      length_width_ = 1;
      break;
    case PacketType::acl:  // handle and flags, 2-octet length
      header_ = 4;
      length_width_ = 2;
      break;
    case PacketType::event:  // code, length
      header_ = 2;
      length_width_ = 1;
      break;
    default:
      throw std::invalid_argument("no HCI packet kind " + std::to_string(static_cast<int>(type)));
  }
  type_ = type;
}

std::size_t PacketFramer::announced() const {
  std::size_t length = pending_[header_ - length_width_];
  // Low octet first: FD 03 is 0xFD + 0x300 = 1021.
  if (length_width_ == 2) length |= static_cast<std::size_t>(pending_[header_ - 1]) << 8;
  return length;
}

std::size_t PacketFramer::wanted() const { return pending_.size() < header_ ? header_ : header_ + announced(); }

std::size_t PacketFramer::feed_packet(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (!error_ && taken < data.size()) {
    // Never zero: a complete packet leaves pending_ at once, so wanted() exceeds its size here.
    const std::size_t take = std::min(wanted() - pending_.size(), data.size() - taken);
    pending_.insert(pending_.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                    data.begin() + static_cast<std::ptrdiff_t>(taken + take));
    taken += take;
    if (type_ == PacketType::acl && pending_.size() == header_) {
      if (announced() > kAclMaxData) {
        error_ = fmt::format("ACL packet announces {} data octets, more than the host accepts ({})", announced(), kAclMaxData);
        pending_.clear();
        break;
      }
    }
    if (pending_.size() == wanted()) {
      // Moved out before the sink runs, so the framer is already idle and the sink may call
      // expect().
      const Bytes packet = std::move(pending_);
      pending_.clear();
      sink_(type_, packet);
      break;
    }
  }
  return taken;
}

void PacketFramer::feed(std::span<const std::uint8_t> data) {
  while (!error_ && !data.empty()) data = data.subspan(feed_packet(data));
}

}  // namespace hci
