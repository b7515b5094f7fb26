// The worker executable as the application runs it: spawned through WorkerProcess with its three
// queues, simulated sensors named by BIOLANE_SIM_SENSORS.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "tests/e2e/worker_fixture.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::kWorkerStartLimit;
constexpr auto EXIT_LIMIT = 30s;  // the worker ends at once; a sanitizer build on a loaded machine is slow to
constexpr std::string_view UNKNOWN_MAC = "DE:AD:BE:EF:00:01";

class RealWorker : public ::testing::Test {
 protected:
  RealWorker() {
    ::setenv("BIOLANE_SIM_SENSORS", SIM_SCENARIO, 1);  // before any thread of this test exists
    WorkerSettings settings;
    settings.file_output_enabled = false;
    worker.start(settings, queues->take_worker_ends());
  }

  WireRecord next_result() {
    auto r = queues->results().get_for(kWorkerStartLimit);
    EXPECT_TRUE(r) << "no message from the worker";
    return r ? *r : WireRecord();
  }
  static WireRecord get_battery(const std::string& id) {
    return {{"type", "get_battery"}, {"cmd_id", id}, {"device_mac", UNKNOWN_MAC}};
  }
  void terminate_and_expect_exit() {
    ASSERT_TRUE(queues->commands().put_for(WireRecord{{"type", "terminate"}}, EXIT_LIMIT));
    const auto sent = Clock::now();
    ASSERT_TRUE(worker.join_for(EXIT_LIMIT));
    EXPECT_LT(Clock::now() - sent, EXIT_LIMIT);
    EXPECT_EQ(worker.exit_code(), 0);
  }

  std::unique_ptr<LinkQueues> queues = std::make_unique<LinkQueues>();
  WorkerProcess worker;
};

TEST_F(RealWorker, AnnouncesItsBackendFirstAnswersRequestsAndEndsOnTerminate) {
  EXPECT_EQ(next_result(), WireRecord({{"type", "backend_info"}, {"backend", "duver"}, {"transport", ""}}));
  ASSERT_TRUE(queues->commands().try_put(get_battery("c1")));
  ASSERT_TRUE(queues->commands().try_put(WireRecord{{"type", "no_such_command"}, {"cmd_id", "c2"}}));
  ASSERT_TRUE(queues->commands().try_put(
      WireRecord{{"type", "cancel_reconnect"}, {"cmd_id", "c3"}, {"device_mac", UNKNOWN_MAC}}));
  EXPECT_EQ(next_result(), WireRecord({{"type", "command_result"}, {"cmd_id", "c1"}, {"device_mac", UNKNOWN_MAC},
                                       {"success", false}, {"result", "Device not connected"}}));
  // The unknown command gets no answer; the next one is answered.
  EXPECT_EQ(next_result(), WireRecord({{"type", "command_result"}, {"cmd_id", "c3"}, {"device_mac", UNKNOWN_MAC},
                                       {"success", true}, {"result", true}}));
  terminate_and_expect_exit();
}

// Starts a worker with no simulated sensors and no system Bluetooth stack on the system bus; the
// environment is set before any thread of the test exists.
void start_without_radio(WorkerProcess& worker, LinkQueues& queues) {
  ::unsetenv("BIOLANE_SIM_SENSORS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  WorkerSettings settings;
  settings.file_output_enabled = false;
  worker.start(settings, queues.take_worker_ends());
}

// A worker on a machine with no radio at all: neither simulated sensors, nor dongles, nor a system
// Bluetooth stack on the system bus.
TEST(WorkerWithoutRadio, SaysWhyItHasNoBackEndAndEndsAScanAtOnce) {
  ::setenv("BIOLANE_BLE_BACKEND", "duver", 1);
  LinkQueues queues;
  WorkerProcess worker;
  start_without_radio(worker, queues);
  const auto next = [&] { return queues.results().get_for(kWorkerStartLimit).value_or(WireRecord()); };
  const std::string no_backend =
      "no BLE back end: no USB Bluetooth dongle found, no system Bluetooth stack (BlueZ) on the system bus";
  EXPECT_EQ(next(), WireRecord({{"type", "backend_info"}, {"backend", ""}, {"transport", ""}, {"error", no_backend}}));

  // A scan of 60 s ends with its reason and an empty result long before.
  ASSERT_TRUE(queues.commands().put_for(WireRecord{{"type", "scan_once"}, {"cmd_id", "s1"}, {"period", 60000}}, EXIT_LIMIT));
  EXPECT_EQ(next(), WireRecord({{"type", "error"}, {"message", "scan_once failed: " + no_backend}}));
  EXPECT_EQ(next(), WireRecord({{"type", "scan_once_result"}, {"devices", WireRecord::array()}, {"cmd_id", "s1"}}));
  ASSERT_TRUE(queues.commands().put_for(WireRecord{{"type", "terminate"}}, EXIT_LIMIT));
  EXPECT_TRUE(worker.join_for(EXIT_LIMIT));
}

// A setting that cannot be honoured (a dongle spec that cannot be used, a back end of another name) is
// refused at the start: no stack serves, not even the system's, and the application is told why.
TEST(WorkerWithoutRadio, SaysWhyASettingItWasGivenIsRefused) {
  struct Setting {
    const char* variable;
    const char* value;
    std::string error;
  };
  const std::vector<Setting> settings = {
      {"BIOLANE_BUMBLE_TRANSPORT", "usb:1-300",
       "no BLE back end: BIOLANE_BUMBLE_TRANSPORT='usb:1-300' cannot be used: port number 300 is out of range (1-255)"},
      {"BIOLANE_BLE_BACKEND", " Dongles ",
       R"(no BLE back end: BIOLANE_BLE_BACKEND='dongles' is not a back end: "duver", "bumble" or unset)"},
  };
  ::unsetenv("BIOLANE_SIM_DONGLES");
  for (const auto& setting : settings) {
    ::unsetenv("BIOLANE_BLE_BACKEND");
    ::unsetenv("BIOLANE_BUMBLE_TRANSPORT");
    ::setenv(setting.variable, setting.value, 1);
    LinkQueues queues;
    WorkerProcess worker;
    start_without_radio(worker, queues);
    const WireRecord info = queues.results().get_for(kWorkerStartLimit).value_or(WireRecord());
    EXPECT_EQ(info, WireRecord({{"type", "backend_info"}, {"backend", ""}, {"transport", ""}, {"error", setting.error}}));
    ASSERT_TRUE(queues.commands().put_for(WireRecord{{"type", "terminate"}}, EXIT_LIMIT));
    EXPECT_TRUE(worker.join_for(EXIT_LIMIT));
  }
  ::unsetenv("BIOLANE_BLE_BACKEND");
  ::unsetenv("BIOLANE_BUMBLE_TRANSPORT");
}

TEST_F(RealWorker, ATerminalsCtrlCLeavesItToTheApplication) {
  EXPECT_EQ(next_result()["type"], "backend_info");  // running past its start-up
  ASSERT_EQ(::kill(worker.pid(), SIGINT), 0);
  ASSERT_TRUE(queues->commands().try_put(get_battery("c1")));
  EXPECT_EQ(next_result()["cmd_id"], "c1");
  terminate_and_expect_exit();
}

TEST_F(RealWorker, AFloodedCommandQueueLeavesItResponsiveToTerminate) {
  EXPECT_EQ(next_result()["type"], "backend_info");
  constexpr int FLOOD = 10'000;
  // The application's result thread: every answer is read and counted.
  std::atomic<int> answered{0};
  std::thread reader([&] {
    try {
      while (answered.load() < FLOOD / 2) {
        if (auto r = queues->results().get_for(kWorkerStartLimit)) {
          answered += (*r)["type"] == "command_result";
        } else {
          return;
        }
      }
    } catch (const QueueClosedError&) {
    }
  });
  for (int i = 0; i < FLOOD; ++i) {
    const WireRecord cmd = i % 2 ? WireRecord{{"type", "no_such_command"}} : get_battery(std::to_string(i));
    ASSERT_TRUE(queues->commands().put_for(cmd, kWorkerStartLimit)) << i;
  }
  reader.join();
  EXPECT_EQ(answered.load(), FLOOD / 2);
  terminate_and_expect_exit();
}

TEST_F(RealWorker, EndsWhenTheApplicationIsGoneWhileItsQueueIsFull) {
  EXPECT_EQ(next_result()["type"], "backend_info");
  // Answers pile up unread until the result queue is full and the publisher waits for room.
  for (std::size_t i = 0; i < 2 * DUVER_RESULT_QUEUE_MAXSIZE + 100; ++i) {
    ASSERT_TRUE(queues->commands().put_for(get_battery(std::to_string(i)), kWorkerStartLimit)) << i;
  }
  queues.reset();  // every end of the application closes, as when it is killed
  ASSERT_TRUE(worker.join_for(EXIT_LIMIT));
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
}  // namespace sensor
