/*
 * Cuts L2CAP frames into ACL packets for the controller and joins received ones back into frames.
 * Outgoing packets wait in one queue, and pump() releases them while the controller has free
 * buffers; completed() and forget() give buffers back and pump again. Incoming data is parsed by
 * parse_acl, then gathered per connection handle by Reassembler until the length in the L2CAP
 * header is reached.
 */
#include "hci/acl.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

namespace {
constexpr std::size_t kBasicHeader = 4;  // L2CAP length and channel id

// Needs the first two octets present. The declared length leaves out the header: 05 00 means 9
// octets in all.
std::size_t frame_length(const Bytes& partial) {
  return kBasicHeader + (static_cast<std::size_t>(partial[0]) | static_cast<std::size_t>(partial[1]) << 8);
}
}  // namespace

AclHeader parse_acl(std::span<const std::uint8_t> packet) {
  ByteReader r(packet);
  const std::uint16_t word = r.u16();
  const std::uint16_t length = r.u16();
  if (r.remaining() != length)
    throw HciError(fmt::format("ACL packet declares {} octets, carries {}", length, r.remaining()));
  // 0x2040 splits into handle 0x040 and boundary flag 2; the top two bits are dropped.
  return {static_cast<std::uint16_t>(word & 0x0FFF), static_cast<std::uint8_t>((word >> 12) & 0x3), r.rest()};
}

Bytes acl_packet(std::uint16_t handle, std::uint8_t packet_boundary, std::span<const std::uint8_t> data) {
  Bytes out;
  ByteWriter(out)
      .le(static_cast<std::uint16_t>((handle & 0x0FFF) | (packet_boundary & 0x3) << 12))
      .le(static_cast<std::uint16_t>(data.size()))
      .bytes(data);
  return out;
}

std::vector<Bytes> fragment(std::uint16_t handle, std::span<const std::uint8_t> frame, std::size_t max_data,
                            std::uint8_t first_boundary) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  // Runs once even for an empty frame, which still needs a packet. With max_data 27, 60 octets
  // become 27, 27 and 6; max_data must not be 0, or pos would never advance.
  do {
    const std::size_t n = std::min(max_data, frame.size() - pos);
    out.push_back(acl_packet(handle, pos == 0 ? first_boundary : pb::CONTINUING, frame.subspan(pos, n)));
    pos += n;
  } while (pos < frame.size());
  return out;
}

void AclSender::configure(std::size_t max_data, std::size_t buffers) {
  max_data_ = std::max<std::size_t>(max_data, 1);
  free_ = buffers;
  in_flight_.clear();
  pump();
}

void AclSender::send(std::uint16_t handle, std::span<const std::uint8_t> frame) {
  auto packets = fragment(handle, frame, max_data_);
  // Checked before anything is queued, so a frame goes in whole or not at all.
  if (queue_.size() + packets.size() > kMaxQueued) throw HciError("ACL send queue full: the controller returns no buffers");
  for (auto& p : packets) queue_.emplace_back(handle, std::move(p));
  pump();
}

void AclSender::completed(std::uint16_t handle, std::uint16_t count) {
  auto it = in_flight_.find(handle);
  if (it == in_flight_.end()) return;
  // Capped at what the handle has in flight, so an excessive count cannot create buffers: 5
  // reported with 3 out frees 3.
  const std::size_t n = std::min<std::size_t>(count, it->second);
  it->second -= n;
  free_ += n;
  pump();
}

void AclSender::forget(std::uint16_t handle) {
  // Queued packets go first, or the pump below would send them on the forgotten handle.
  std::erase_if(queue_, [handle](const auto& entry) { return entry.first == handle; });
  if (auto it = in_flight_.find(handle); it != in_flight_.end()) {
    free_ += it->second;
    in_flight_.erase(it);
  }
  pump();
}

void AclSender::pump() {
  while (free_ > 0 && !queue_.empty()) {
    auto [handle, packet] = std::move(queue_.front());
    queue_.pop_front();
    // The counts change before send_ runs, so a call back into this class from there sees them
    // correct.
    --free_;
    ++in_flight_[handle];
    send_(std::move(packet));
  }
}

std::optional<L2capFrame> Reassembler::feed(const AclHeader& acl) {
  if (acl.packet_boundary == pb::CONTINUING) {
    auto it = partial_.find(acl.handle);
    if (it == partial_.end()) throw HciError(fmt::format("ACL continuation without a start on handle 0x{:04X}", acl.handle));
    it->second.insert(it->second.end(), acl.data.begin(), acl.data.end());
  } else if (acl.packet_boundary == pb::FIRST_FLUSHABLE || acl.packet_boundary == pb::FIRST_NON_FLUSHABLE) {
    // A new start replaces any unfinished frame on the handle.
    partial_[acl.handle].assign(acl.data.begin(), acl.data.end());
  } else {
    throw HciError(fmt::format("ACL packet boundary flag {} on handle 0x{:04X}", acl.packet_boundary, acl.handle));
  }
  return complete(acl.handle);
}

std::optional<L2capFrame> Reassembler::complete(std::uint16_t handle) {
  auto it = partial_.find(handle);
  Bytes& p = it->second;
  // The header itself may be split over fragments, so the length is read only once all four octets
  // are in.
  if (p.size() < kBasicHeader) return std::nullopt;
  const std::size_t want = frame_length(p);
  if (p.size() < want) return std::nullopt;
  if (p.size() > want) {
    // Dropping the entry makes further continuations fail until a new start arrives.
    partial_.erase(it);
    throw HciError(fmt::format("L2CAP frame on handle 0x{:04X} longer than it declares", handle));
  }
  L2capFrame f;
  f.handle = handle;
  f.cid = static_cast<std::uint16_t>(p[2] | p[3] << 8);
  // Copied before the erase, since p refers into the map entry.
  f.payload.assign(p.begin() + kBasicHeader, p.end());
  partial_.erase(it);
  return f;
}

}  // namespace hci
