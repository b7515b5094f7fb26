/*
 * Runs a DongleHotplugMonitor on a fake USB bus and checks when it detects dongles, which lists it
 * reports and how it copes without hot-plug events. A test changes the bus script, the monitor
 * wakes through a pushed event or a released poll pause, and the harness callback stores the
 * report. The monitor works beside the test thread, so tests wait with `eventually` for a journal
 * line, a listing or a report before the next step. Sleeps and listings share one trace, which
 * shows their order. The last suite checks which environment settings yield a monitor at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "sensor/hci_adapter/hotplug_monitor.hpp"
#include "tests/hci_adapter/fake_usb.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::eventually;
using test::FakeBusScript;
using test::FakeDeviceSpec;
using test::HCI;

// The monitor's clock: the debounce passes at once (noted in the bus trace); a poll-interval pause
// lasts until the test ticks, or until the monitor stops.
class FakeSleeper final : public DongleHotplugMonitor::Sleeper {
 public:
  FakeSleeper(std::shared_ptr<test::FakeBusLog> log, std::chrono::nanoseconds poll) : log_(std::move(log)), poll_(poll) {}

  void sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    log_->note("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
    // Pauses are told apart by length alone: the 400 ms debounce returns here, while a pause equal
    // to the poll interval goes on to wait for a tick.
    if (d != poll_) return;
    std::unique_lock lock(mutex_);
    // The stop token ends this wait too, so a stopped monitor can be joined without a tick; ticks_
    // may then still be 0, hence the test before the decrement.
    cv_.wait(lock, stop, [&] { return ticks_ > 0; });
    if (ticks_ > 0) --ticks_;
  }
  void tick() {
    std::lock_guard lock(mutex_);
    // Ticks are counted rather than flagged, so two in a row release two pauses, even when they
    // come before the monitor has begun to wait.
    ++ticks_;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<test::FakeBusLog> log_;
  std::chrono::nanoseconds poll_;
  std::mutex mutex_;
  // Only the _any variant has a wait that takes a stop token.
  std::condition_variable_any cv_;
  int ticks_ = 0;
};

const FakeDeviceSpec DONGLE_A{0x33FA, 0x0001, HCI, {}, at(1, {1})};
const FakeDeviceSpec DONGLE_B{0x33FA, 0x0010, HCI, {}, at(1, {2})};

struct Harness {
  std::shared_ptr<FakeBusScript> script = std::make_shared<FakeBusScript>();
  // Reads script, so it must be declared after it. The interval has to equal the one make() passes
  // to the monitor, or sleep_for would take poll pauses for debounces.
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(script->log, HotplugTimings{}.poll_interval);
  std::mutex mutex;
  std::vector<std::vector<TransportSpec>> reports;
  std::vector<TopologyMap> maps;
  std::atomic<int> bus_opens{0};
  bool throw_in_callback = false;
  std::unique_ptr<DongleHotplugMonitor> monitor;

  void make(std::vector<TransportSpec> initial) {
    auto factory = test::fake_bus_factory(script);
    monitor = std::make_unique<DongleHotplugMonitor>(
        [this](const std::vector<TransportSpec>& specs, const TopologyMap& map) {
          std::lock_guard lock(mutex);
          // Stored before the throw below, so a report whose receiver fails still shows up in
          // report_count().
          reports.push_back(specs);
          maps.push_back(map);
          if (throw_in_callback) throw std::runtime_error("receiver broke");
        },
        std::move(initial), HotplugTimings{},
        [this, factory] {
          // Counted before the factory runs, so an attempt that fails to open counts as well.
          ++bus_opens;
          return factory();
        },
        sleeper);
  }
  std::size_t report_count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  int lists() {
    std::lock_guard lock(script->log->mutex);
    return script->log->lists;
  }
  std::vector<std::string> trace() {
    std::lock_guard lock(script->log->mutex);
    return script->log->trace;
  }
  // The callback uses the mutex and both vectors, so the monitor has to end before these members
  // are destroyed.
  ~Harness() { monitor.reset(); }
};

TEST(HotplugMonitor, EventLeadsToOneDebouncedDetectionAndReport) {
  test::JournalCapture journal;
  Harness h;
  h.make({});
  h.monitor->start();
  ASSERT_TRUE(eventually([&] { return journal.count_containing("Dongle hotplug monitor started (hotplug, initial=[])"); }));
  h.script->set_devices({DONGLE_B, DONGLE_A}, 3);  // a burst of events handled together
  ASSERT_TRUE(eventually([&] { return h.report_count() == 1; }));
  // Three events cost one pause and one listing. A pause per event would show here as further
  // "sleep 400ms" entries.
  EXPECT_EQ(h.trace(), (std::vector<std::string>{"sleep 400ms", "list"}));
  std::lock_guard lock(h.mutex);
  // The bus listed DONGLE_B first; the report is in port order.
  EXPECT_EQ(h.reports[0], (std::vector<TransportSpec>{"usb:1-1", "usb:1-2"}));
  EXPECT_EQ(h.maps[0], (TopologyMap{{"usb:1-1", "usb:33fa:0001@1:1"}, {"usb:1-2", "usb:33fa:0010@1:2"}}));
}

TEST(HotplugMonitor, ReportsOnlyChangesAndSkipsFailedDetections) {
  test::JournalCapture journal;
  Harness h;
  h.make({"usb:1-1"});
  h.monitor->start();
  h.script->set_devices({DONGLE_A});  // equal to the initial list
  ASSERT_TRUE(eventually([&] { return h.lists() == 1; }));
  h.script->set_list_fails(true);  // unknown, not "all gone"
  // The fake bus throws before it counts a listing, so lists() stays at 1 and only the journal
  // shows that this detection took place.
  ASSERT_TRUE(eventually([&] { return journal.count_containing("USB dongle detection failed: listing failed"); }));
  h.script->set_list_fails(false);  // the same dongle again
  // The second counted listing again finds usb:1-1. Had the failure been taken for an empty list,
  // a report would have gone out by now and the counts below would be off.
  ASSERT_TRUE(eventually([&] { return h.lists() == 2; }));
  h.script->set_devices({DONGLE_A, DONGLE_B});
  ASSERT_TRUE(eventually([&] { return h.report_count() == 1; }));
  h.script->set_devices({});
  ASSERT_TRUE(eventually([&] { return h.report_count() == 2; }));
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.reports, (std::vector<std::vector<TransportSpec>>{{"usb:1-1", "usb:1-2"}, {}}));
}

TEST(HotplugMonitor, FailingReceiverIsLoggedAndTheListCountsAsReported) {
  test::JournalCapture journal;
  Harness h;
  h.throw_in_callback = true;
  h.make({});
  h.monitor->start();
  h.script->set_devices({DONGLE_A});
  ASSERT_TRUE(eventually([&] { return journal.count_containing("Dongle hotplug on_change failed: receiver broke"); }));
  h.script->set_devices({DONGLE_A});  // compared with the list the receiver failed on
  // Waiting for this listing keeps the two changes apart; otherwise DONGLE_B could replace the
  // devices before the unchanged list was ever compared.
  ASSERT_TRUE(eventually([&] { return h.lists() == 2; }));
  h.script->set_devices({DONGLE_B});
  ASSERT_TRUE(eventually([&] { return h.report_count() == 2; }));
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.reports, (std::vector<std::vector<TransportSpec>>{{"usb:1-1"}, {"usb:1-2"}}));
}

TEST(HotplugMonitor, PollsThroughItsOwnSessionWithoutHotplug) {
  test::JournalCapture journal;
  Harness h;
  h.script->hotplug = false;
  h.script->devices = {DONGLE_A};
  h.make({});
  h.monitor->start();
  ASSERT_TRUE(eventually([&] { return journal.count_containing("Dongle hotplug monitor started (polling, initial=[])"); }));
  EXPECT_EQ(h.lists(), 0);  // nothing before the first interval
  h.sleeper->tick();
  ASSERT_TRUE(eventually([&] { return h.report_count() == 1; }));
  h.sleeper->tick();
  ASSERT_TRUE(eventually([&] { return h.lists() == 2; }));
  // watch() returned false without failing, so the session opened at the start also serves both
  // checks, and no fallback is logged.
  EXPECT_EQ(h.bus_opens, 1);
  EXPECT_EQ(journal.count_containing("hotplug unavailable"), 0u);
}

TEST(HotplugMonitor, FailedRegistrationFallsBackToPollingWithFreshSessions) {
  test::JournalCapture journal;
  Harness h;
  h.script->watch_fails = true;
  h.script->devices = {DONGLE_A};
  h.make({});
  h.monitor->start();
  ASSERT_TRUE(eventually(
      [&] { return journal.count_containing("USB hotplug unavailable, fallback to polling: registration refused"); }));
  ASSERT_TRUE(eventually([&] { return journal.count_containing("Dongle hotplug monitor started (polling"); }));
  h.sleeper->tick();
  // The second tick may come while the first check is still running; it is kept for the next
  // pause.
  h.sleeper->tick();
  ASSERT_TRUE(eventually([&] { return h.lists() == 2; }));
  EXPECT_EQ(h.bus_opens, 3);  // the failed set-up's, then one per check
}

TEST(HotplugMonitor, StopBeforeStartEndsWithoutDetection) {
  test::JournalCapture journal;
  Harness h;
  h.make({"usb:1-1"});
  h.monitor->stop();
  h.monitor->start();
  // A stop made earlier does not keep start() from logging its line, but the monitor then ends
  // before it lists anything.
  ASSERT_TRUE(eventually([&] { return journal.count_containing("monitor started (hotplug, initial=['usb:1-1'])"); }));
  h.monitor.reset();  // joins
  EXPECT_EQ(h.lists(), 0);
}

struct EnvCase {
  const char* backend;    // nullptr: unset
  const char* transport;  // nullptr: unset
  bool monitor;
};

class MonitorFactory : public testing::TestWithParam<EnvCase> {};

// Each case runs in a process of its own, so changing the environment touches no other test.
TEST_P(MonitorFactory, FollowsTheBackendChoice) {
  const auto set = [](const char* name, const char* value) {
    // An empty string is set as an empty variable, which is a case of its own beside an unset one.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("BIOLANE_BLE_BACKEND", GetParam().backend);
  set("BIOLANE_BUMBLE_TRANSPORT", GetParam().transport);
  EXPECT_EQ(create_hotplug_monitor([](const auto&, const auto&) {}, {}) != nullptr, GetParam().monitor);
}

// The backend name is compared without regard to case or outer blanks, so " DuVer " gives no
// monitor, while an unknown name still does. A fixed transport such as usb:1-1 rules the monitor
// out; a blank one counts as unset.
INSTANTIATE_TEST_SUITE_P(Environment, MonitorFactory,
                         testing::Values(EnvCase{nullptr, nullptr, true}, EnvCase{"", "", true},
                                         EnvCase{" DuVer ", nullptr, false}, EnvCase{"bumble", nullptr, true},
                                         EnvCase{"other", nullptr, true}, EnvCase{nullptr, "  ", true},
                                         EnvCase{nullptr, "usb:1-1", false}),
                         [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace
}  // namespace sensor
