#pragma once
// Test support for the device hub: a hub of its own whose worker is played by the test, with bounds
// short enough to wait out, and handles brought into the states the hub's checks look at.

#include <chrono>
#include <memory>
#include <string>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

using namespace std::chrono_literals;

// The addresses of the devices the hub tests play.
inline const std::string A = "C0:00:00:00:00:0A";
inline const std::string B = "C0:00:00:00:00:0B";

// The period of a scan the fake worker answers at once: it only bounds the wait on a slow machine.
constexpr int ANSWERED = 60'000;

inline WireRecord scan_record(const std::string& mac, const WireRecord& name, int rssi) {
  return {{"address", mac}, {"name", name}, {"mac", mac}, {"rssi", rssi}, {"service_uuids", WireRecord::array()},
          {"service_data", WireRecord::object()}};
}

// The hub's bounds in these tests: short enough to wait out.
inline detail::HubTimings test_hub_timings() {
  detail::HubTimings timings;
  timings.scan_margin = 300ms;
  timings.worker_start = 300ms;
  timings.terminate_disconnects = 5s;
  timings.replay_control = 400ms;
  timings.replay_data_wait = 30s;  // ended by the last batch; a slow machine may deliver them late
  return timings;
}

class HubTest : public ::testing::Test {
 protected:
  // `stream_end_stall`: how long a stop waits for its stream's last batches once none moved.
  explicit HubTest(detail::HubTimings timings = test_hub_timings(),
                   Duration stream_end_stall = detail::HandleTimings{}.stream_end_stall)
      : worker(FakeWorker::Start::by_owner) {
    checkRunLoop();  // the kit's own loop, before any test loop could be adopted
    detail::HubEnvironment environment;
    environment.make_link = [this] { return worker.link; };
    environment.handle_timings.command = 5s;  // what a fake worker keeps beside a loaded machine's other cases
    environment.handle_timings.stream_end_stall = stream_end_stall;
    environment.detect_dongles = [this] { return dongles; };
    environment.setup_check = [] { return std::string("OK: 7"); };
    hub = detail::HubAccess::create(std::move(environment), timings);
  }

  detail::HubCore& core() { return detail::HubAccess::core(*hub); }

  // A registered handle in `state`, initialised or not.
  std::shared_ptr<DeviceHandle> handle_in(const std::string& mac, DeviceStateEx state, bool inited = true) {
    auto handle = hub->requireSensor(BLEDevice("EMG", mac, -50));
    auto& h = detail::HandleAccess::core(*handle);
    h.set_device_state(state);
    h.has_inited.store(inited);
    return handle;
  }

  // Publishes `msg` and returns once the hub's intake has taken in everything published before.
  void publish_and_settle(const WireRecord& msg) {
    worker.publish(msg);
    const auto seen = core().backend_name();
    worker.publish({{"type", "backend_info"}, {"backend", "settle-" + std::to_string(++settles_)}});
    ASSERT_TRUE(eventually([&] { return core().backend_name() == "settle-" + std::to_string(settles_); }));
    worker.publish({{"type", "backend_info"}, {"backend", seen}});
    ASSERT_TRUE(eventually([&] { return core().backend_name() == seen; }));
  }

  ProcessState process;  // put back once the rest of the fixture has gone
  JournalCapture journal;
  FakeWorker worker;
  std::optional<std::vector<std::string>> dongles = std::vector<std::string>{"usb:1-1", "usb:1-2"};
  std::unique_ptr<DeviceHub> hub;

 private:
  int settles_ = 0;
};

}  // namespace sensor::test
