#pragma once
// Where a device's link runs: the loop its protocol object does its BLE work on and the options its
// client is made with. On the operating system's stack every link shares the protocol loop; a dongle
// pool gives each link a dongle (its loop and transport) and takes it back.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "duver/client.hpp"
#include "sensor/radio_worker/worker_loops.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

struct LinkSlot {
  std::shared_ptr<EventLoop> protocol_loop;
  duver::ClientOptions client_options;
};

class LinkSlots {
 public:
  virtual ~LinkSlots() = default;
  // A place for the device's next link. Throws, with the text the connect answers, when none is free.
  virtual asio::awaitable<LinkSlot> acquire(const std::string& mac) = 0;
  // Gives the device's place back (nothing when it holds none). After a lost link the transport it
  // used may be dead and is not used again.
  virtual void release(const std::string& mac, bool link_lost) = 0;
  // The device's link came up in its place (the protocol object's connect returned).
  virtual void linked(const std::string& /*mac*/) {}
};

// The operating system's stack: the shared protocol loop, the client's default options.
class NativeLinkSlots final : public LinkSlots {
 public:
  explicit NativeLinkSlots(WorkerLoops& loops) : loops_(loops) {}
  asio::awaitable<LinkSlot> acquire(const std::string&) override { co_return LinkSlot{loops_.kavrin_loop(), {}}; }
  void release(const std::string&, bool) override {}

 private:
  WorkerLoops& loops_;
};

}  // namespace sensor
