/*
 * Runs a thread that detects dongles after USB events or at intervals, and calls back when the
 * list of specs differs from the last one. The thread opens one bus session and tries to watch it;
 * set_up decides between events and polling for the whole run. Each pass waits, then lets check
 * detect and compare. stop sets a stop token and wakes the bus wait, while the pauses end through
 * the token. State is shared with the thread so that it stays valid if the monitor goes first.
 */
#include "sensor/hci_adapter/hotplug_monitor.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {

namespace {

class ClockSleeper final : public DongleHotplugMonitor::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate stays false and nothing notifies, so the wait ends on the timeout or a stop
    // request.
    cv.wait_for(lock, stop, d, [] { return false; });
  }
};

}  // namespace

struct DongleHotplugMonitor::State {
  OnChange on_change;
  std::vector<TransportSpec> last_specs;  // monitor thread only, once it runs
  Timings timings;
  UsbBusFactory open_bus;
  std::shared_ptr<Sleeper> sleeper;
  std::stop_source stop;
  std::atomic<bool> dirty{false};
  std::mutex bus_mutex;
  // Published so that stop can interrupt a wait from another thread; the session itself belongs to
  // run.
  UsbBus* bus = nullptr;  // the thread's own session while it waits on it; guarded by bus_mutex

  void run();
  std::unique_ptr<UsbBus> set_up(bool& use_hotplug);
  void pass(UsbBus* own_bus, bool use_hotplug);
  void check(UsbBus* own_bus);
  void publish_bus(UsbBus* b) {
    std::lock_guard lock(bus_mutex);
    bus = b;
  }
};

DongleHotplugMonitor::DongleHotplugMonitor(OnChange on_change, std::vector<TransportSpec> initial_specs,
                                           Timings timings, UsbBusFactory open_bus, std::shared_ptr<Sleeper> sleeper)
    : state_(std::make_shared<State>()) {
  state_->on_change = std::move(on_change);
  state_->last_specs = std::move(initial_specs);
  state_->timings = timings;
  state_->open_bus = std::move(open_bus);
  state_->sleeper = sleeper ? std::move(sleeper) : std::make_shared<ClockSleeper>();
}

DongleHotplugMonitor::~DongleHotplugMonitor() {
  stop();
  if (thread_.joinable()) thread_.timed_join(state_->timings.join_limit);
}

void DongleHotplugMonitor::start() {
  if (thread_.joinable()) throw std::logic_error("the dongle hot-plug monitor was already started");
  // The thread captures the shared state and not the monitor, which may be destroyed when the
  // bounded join gives up.
  thread_ = NamedThread("DongleHotplugMonitor", [state = state_] { state->run(); });
}

void DongleHotplugMonitor::stop() {
  // The request comes before the interrupt, so a thread woken by it finds the stop already set.
  // Holding the mutex keeps the session from being destroyed during the call.
  state_->stop.request_stop();
  std::lock_guard lock(state_->bus_mutex);
  if (state_->bus) state_->bus->interrupt();
}

void DongleHotplugMonitor::State::run() {
  bool use_hotplug = false;
  std::unique_ptr<UsbBus> own_bus = set_up(use_hotplug);
  // A stop that came before this line found no bus to interrupt, but the loop condition below sees
  // its request.
  publish_bus(own_bus.get());
  Journal::i(HCI_ADAPTER_TAG, "Dongle hotplug monitor started (" + std::string(use_hotplug ? "hotplug" : "polling") +
                                  ", initial=" + py_list(last_specs) + ")");
  while (!stop.stop_requested()) {
    try {
      pass(own_bus.get(), use_hotplug);
    } catch (const std::exception& e) {
      Journal::w(HCI_ADAPTER_TAG, std::string("Dongle hotplug monitor error: ") + e.what());
      // The pause keeps a lasting failure from turning the loop into a busy one.
      sleeper->sleep_for(timings.poll_interval, stop.get_token());
    }
  }
  // Must come before own_bus is destroyed at the end of run, or stop could reach a dead session.
  publish_bus(nullptr);
}

std::unique_ptr<UsbBus> DongleHotplugMonitor::State::set_up(bool& use_hotplug) {
  try {
    auto own_bus = open_bus();
    // Capturing this is sound because the session lives inside run, whose thread holds the state.
    // When watch returns false, the session is still kept and used for polling.
    use_hotplug = own_bus->watch([this] { dirty.store(true); });
    return own_bus;
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("USB hotplug unavailable, fallback to polling: ") + e.what());
    use_hotplug = false;
    return nullptr;  // each check opens a session of its own
  }
}

void DongleHotplugMonitor::State::pass(UsbBus* own_bus, bool use_hotplug) {
  if (use_hotplug) {
    // use_hotplug is true just when set_up returned a session, so own_bus is not null here.
    own_bus->handle_events(timings.poll_interval);
    // The flag is cleared before the pause and the detection, so an event reported later sets it
    // again and leads to another check. A timeout or an interrupt leaves it false and ends the
    // pass.
    if (!dirty.exchange(false)) return;
    sleeper->sleep_for(timings.debounce, stop.get_token());
  } else {
    sleeper->sleep_for(timings.poll_interval, stop.get_token());
  }
  if (stop.stop_requested()) return;
  check(own_bus);
}

void DongleHotplugMonitor::State::check(UsbBus* own_bus) {
  // A failed detection says nothing about the dongles: reporting it as an empty list would tear
  // down every link on them.
  const std::optional<DongleDetection> found =
      own_bus ? detect_usb_dongle_specs(*own_bus) : detect_usb_dongle_specs(open_bus);
  // Lists are compared in order, so the same dongles in another order count as a change.
  if (!found || found->specs == last_specs) return;
  last_specs = found->specs;
  try {
    on_change(found->specs, found->topology);
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("Dongle hotplug on_change failed: ") + e.what());
  }
}

std::unique_ptr<DongleHotplugMonitor> create_hotplug_monitor(DongleHotplugMonitor::OnChange on_change,
                                                             std::vector<TransportSpec> initial_specs,
                                                             UsbBusFactory open_bus) {
  if (backend_setting(std::getenv(BACKEND_ENV)) == "duver") return nullptr;
  // A value made up of blanks alone counts as unset.
  if (!transport_setting(std::getenv(TRANSPORT_ENV)).empty()) return nullptr;
  return std::make_unique<DongleHotplugMonitor>(std::move(on_change), std::move(initial_specs), DongleHotplugMonitor::Timings{},
                                                std::move(open_bus));
}

}  // namespace sensor
