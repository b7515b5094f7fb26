#pragma once
// The link between the host and one controller. A transport belongs to an owner event loop: every
// packet it receives and the news of its loss are handed to the host on that loop.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "hci/packet.hpp"

namespace hci {

class Transport {
 public:
  struct Handlers {
    std::function<void(PacketType, std::span<const std::uint8_t>)> packet;
    std::function<void(const std::string& why)> lost;  // the controller is gone; called at most once
  };

  virtual ~Transport() = default;
  // Starts delivering; handlers run on the owner loop.
  virtual void start(Handlers handlers) = 0;
  // Queues one packet for the controller; thread-safe; false once the transport is closed or lost.
  virtual bool send(PacketType type, Bytes packet) = 0;
  // Stops delivering and releases the transport; thread-safe, idempotent, bounded. No handler runs
  // once it has returned.
  virtual void close() = 0;
};

}  // namespace hci
