#pragma once
// ACL data between host and controller (Bluetooth Core, Vol 4 Part E, 5.4.2): fragmentation of
// L2CAP frames to the controller's buffer size under its buffer credits, and reassembly of the
// fragments the controller delivers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "hci/packet.hpp"

namespace hci {

namespace pb {
inline constexpr std::uint8_t FIRST_NON_FLUSHABLE = 0b00;  // host to controller
inline constexpr std::uint8_t CONTINUING = 0b01;
inline constexpr std::uint8_t FIRST_FLUSHABLE = 0b10;  // controller to host
}  // namespace pb

struct AclHeader {
  std::uint16_t handle = 0;
  std::uint8_t packet_boundary = 0;
  std::span<const std::uint8_t> data;
};
// Checks the declared length against the packet.
AclHeader parse_acl(std::span<const std::uint8_t> packet);
Bytes acl_packet(std::uint16_t handle, std::uint8_t packet_boundary, std::span<const std::uint8_t> data);

// Cuts one L2CAP frame into ACL packets of at most max_data octets each.
std::vector<Bytes> fragment(std::uint16_t handle, std::span<const std::uint8_t> frame, std::size_t max_data,
                            std::uint8_t first_boundary = pb::FIRST_NON_FLUSHABLE);

// Sends ACL packets while the controller has buffers for them; each completed packet the controller
// reports gives its buffer back.
class AclSender {
 public:
  using Send = std::function<void(Bytes)>;
  static constexpr std::size_t kMaxQueued = 4096;  // packets waiting for a buffer

  explicit AclSender(Send send) : send_(std::move(send)) {}
  void configure(std::size_t max_data, std::size_t buffers);
  std::size_t max_data() const { return max_data_; }
  // Fragments and queues a frame; throws HciError when the queue is full.
  void send(std::uint16_t handle, std::span<const std::uint8_t> frame);
  // Credits for more packets than the handle has in flight are ignored.
  void completed(std::uint16_t handle, std::uint16_t count);
  // The link is gone: its queued packets are dropped and its buffers count as free again.
  void forget(std::uint16_t handle);
  std::size_t queued() const { return queue_.size(); }
  std::size_t free_buffers() const { return free_; }

 private:
  void pump();
  Send send_;
  std::size_t max_data_ = 27;
  std::size_t free_ = 0;
  std::map<std::uint16_t, std::size_t> in_flight_;
  std::deque<std::pair<std::uint16_t, Bytes>> queue_;
};

// One complete L2CAP frame.
struct L2capFrame {
  std::uint16_t handle = 0;
  std::uint16_t cid = 0;
  Bytes payload;
};

// Reassembles the fragments of each handle; a malformed sequence throws HciError and drops what that
// handle had gathered.
class Reassembler {
 public:
  std::optional<L2capFrame> feed(const AclHeader& acl);
  void forget(std::uint16_t handle) { partial_.erase(handle); }

 private:
  std::optional<L2capFrame> complete(std::uint16_t handle);
  std::map<std::uint16_t, Bytes> partial_;  // the frame so far, basic header included
};

}  // namespace hci
