#pragma once
// Where a device's link runs: the loop its protocol object does its BLE work on and the options its
// client is made with. On the operating system's stack a link runs on its device's protocol loop, one
// of a few the links share; a dongle pool gives each link a dongle (its loop and transport) and takes it
// back.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "duver/client.hpp"
#include "sensor/hci_adapter/dongle_pool.hpp"
#include "sensor/radio_worker/worker_loops.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

struct LinkSlot {
  std::shared_ptr<EventLoop> protocol_loop;
  duver::ClientOptions client_options;
  std::optional<DongleLease> lease;  // the dongle it holds; none on the system's stack
};

// No place for the link: `what()` is the connect's answer, `log_line` the worker's log line.
struct LinkSlotRefused : std::runtime_error {
  LinkSlotRefused(const std::string& answer, std::string line) : std::runtime_error(answer), log_line(std::move(line)) {}
  std::string log_line;
};

class LinkSlots {
 public:
  virtual ~LinkSlots() = default;
  // A place for the device's next link. Throws LinkSlotRefused when none can be had.
  virtual asio::awaitable<LinkSlot> acquire(const std::string& mac) = 0;
  // Gives the device's place back (nothing when it holds none). After a lost link the transport it
  // used may be dead and is not used again.
  virtual void release(const std::string& mac, bool link_lost) = 0;
  // Gives back the place a connect attempt took, unless the device holds another one by now (a
  // newer attempt's, which must keep it).
  virtual void give_back(const std::string& mac, const LinkSlot& slot) = 0;
  // The device's link came up in its place (the protocol object's connect returned).
  virtual void linked(const std::string& /*mac*/) {}
};

// The operating system's stack: the device's protocol loop, the client's default options.
class NativeLinkSlots final : public LinkSlots {
 public:
  explicit NativeLinkSlots(WorkerLoops& loops) : loops_(loops) {}
  asio::awaitable<LinkSlot> acquire(const std::string& mac) override {
    auto loop = loops_.protocol_loop(mac);
    if (!loop) throw LinkSlotRefused("the device has no loops", "connect failed fast: the device has no loops: " + mac);
    co_return LinkSlot{std::move(loop), {}, std::nullopt};
  }
  void release(const std::string&, bool) override {}
  void give_back(const std::string&, const LinkSlot&) override {}

 private:
  WorkerLoops& loops_;
};

}  // namespace sensor
