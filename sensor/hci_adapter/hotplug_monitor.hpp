#pragma once
// Watches the USB bus on a thread of its own and reports the full list of usable dongles whenever
// it changes. Uses the bus's hot-plug events where it has them, else polls.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace sensor {

struct HotplugTimings {
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);    // also the longest event wait
  std::chrono::nanoseconds debounce = std::chrono::milliseconds(400);  // event to detection
  std::chrono::nanoseconds join_limit = std::chrono::seconds(10);      // destructor's wait for the thread
};

class DongleHotplugMonitor {
 public:
  // Runs on the monitor thread with the new full list (detection order) and its topology map; it
  // must return promptly.
  using OnChange = std::function<void(const std::vector<TransportSpec>&, const TopologyMap&)>;

  using Timings = HotplugTimings;

  // The monitor thread's pauses; a stop request ends one at once.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds d, std::stop_token stop) = 0;
  };

  DongleHotplugMonitor(OnChange on_change, std::vector<TransportSpec> initial_specs, Timings timings = {},
                       UsbBusFactory open_bus = LibusbBus::open, std::shared_ptr<Sleeper> sleeper = {});
  // Stops and joins the thread (bounded).
  ~DongleHotplugMonitor();
  DongleHotplugMonitor(const DongleHotplugMonitor&) = delete;
  DongleHotplugMonitor& operator=(const DongleHotplugMonitor&) = delete;

  // Starts the thread "DongleHotplugMonitor"; once only.
  void start();
  // Asks the thread to end and returns at once.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a bounded join
  NamedThread thread_;
};

// A monitor (not started) of the bus `open_bus` opens, unless the environment forces the system's
// Bluetooth stack or a fixed transport.
std::unique_ptr<DongleHotplugMonitor> create_hotplug_monitor(DongleHotplugMonitor::OnChange on_change,
                                                             std::vector<TransportSpec> initial_specs,
                                                             UsbBusFactory open_bus = LibusbBus::open);

}  // namespace sensor
