// The real worker with a simulated sensor whose link drops: the automatic reconnect as the application
// sees it (messages) and as the controller log records it, on the simulated back end and on BlueZ.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/worker_radio.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MessageInbox;
using test::WorkerRadio;

constexpr auto START_LIMIT = 30s;  // a sanitizer build starts slowly on a loaded machine
constexpr std::string_view MAC = "C0:11:22:33:44:01";

class ReconnectingWorker : public ::testing::TestWithParam<WorkerRadio> {
 protected:
  // One QRV sensor with the given faults; the controller log is read back by the test.
  void start(std::string_view faults) {
    dir = std::filesystem::path(::testing::TempDir()) /
          ("reconnect_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto scenario = dir / "scenario.json";
    std::ofstream(scenario) << R"({"pacing": "realtime", "sensors": [{"profile": "qrv-emg", "mac": ")" << MAC
                            << R"(", "faults": )" << faults << "}]}";
    sensors = std::make_unique<test::WorkerSensors>(GetParam(), scenario);
    WorkerSettings settings;
    settings.log_dir = dir.string();
    settings.controller_log_path = (dir / "controller.txt").string();
    worker.start(settings, queues->take_worker_ends());
    ASSERT_EQ(inbox.next_of("backend_info", START_LIMIT)["backend"], "duver");
  }

  ~ReconnectingWorker() override {
    EXPECT_TRUE(queues->commands().put_for(WireRecord{{"type", "terminate"}}, 5s));
    EXPECT_TRUE(worker.join_for(10s));
    EXPECT_EQ(worker.exit_code(), 0);
  }

  void send(const WireRecord& cmd) { ASSERT_TRUE(queues->commands().put_for(cmd, 5s)); }

  // Scans, connects and waits for "Ready" and the answer.
  void connect() {
    send({{"type", "scan_once"}, {"period", 300}});
    ASSERT_EQ(inbox.next_of("scan_once_result", START_LIMIT)["devices"].size(), 1u);
    send({{"type", "connect"},
          {"cmd_id", "connect-1"},
          {"device_mac", MAC},
          {"device_address", MAC},
          {"name", "SimEMG-8"},
          {"service_data", {{std::string(SERVICE_GUID), "c01122334401"}}}});
    ASSERT_FALSE(inbox.state("Ready", START_LIMIT).is_null());
    ASSERT_EQ(inbox.answer("connect-1")["success"], true);
    if (GetParam() == WorkerRadio::bluez) {
      ASSERT_TRUE(bluez_called("org.bluez.Device1.Connect"));
    }
  }

  bool bluez_called(std::string_view method) const {
    const auto calls = sensors->bluez_calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(method); });
  }

  std::string controller_log() const {
    std::ifstream in(dir / "controller.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t logged(std::string_view line) const {
    const std::string text = controller_log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool eventually_logged(std::string_view line, std::size_t times = 1, std::chrono::nanoseconds limit = 30s) const {
    return test::eventually([&] { return logged(line) >= times; }, limit);
  }
  static std::string mac() { return std::string(MAC); }

  std::filesystem::path dir;
  std::unique_ptr<test::WorkerSensors> sensors;  // outlives the worker
  std::unique_ptr<LinkQueues> queues = std::make_unique<LinkQueues>();
  WorkerProcess worker;
  MessageInbox inbox{[this](std::chrono::nanoseconds limit) { return queues->results().get_for(limit); }};
};

TEST_P(ReconnectingWorker, ALostLinkIsCleanedUpReconnectedAboutASecondLaterAndGetsAFullBudgetAgain) {
  start(R"({"link_loss_after_ms": 3000})");  // room for the connect, its settle and "Ready"
  connect();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  const auto lost = Clock::now();
  EXPECT_EQ(logged("[RadioWorker] BLE link lost (disconnect callback): " + mac()), 2u);  // the line and its controller copy
  EXPECT_TRUE(eventually_logged("[RadioWorker] cleanup device " + mac() + " (disconnect_client=False)"));
  EXPECT_TRUE(eventually_logged("[RadioWorker] Scheduling reconnect attempt 1 for " + mac()));
  ASSERT_FALSE(inbox.state("Connected").is_null());
  EXPECT_GE(Clock::now() - lost, 900ms);  // the attempt waits its delay
  EXPECT_TRUE(eventually_logged("[RadioWorker] Reconnecting " + mac() + ", attempt 1"));
  ASSERT_FALSE(inbox.state("Ready").is_null());
  EXPECT_EQ(inbox.states(),
            (std::vector<std::string>{"Connected", "Ready", "Disconnected", "Connected", "Ready"}));

  // The link drops again: a new loss starts again from attempt 1, and no watchdog ever fired.
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  EXPECT_TRUE(eventually_logged("[RadioWorker] Scheduling reconnect attempt 1 for " + mac(), 2));
  EXPECT_EQ(logged("Scheduling reconnect attempt 2"), 0u);
  EXPECT_EQ(logged("timed out (watchdog"), 0u);
}

TEST_P(ReconnectingWorker, ASensorThatNeverReturnsGetsFiveAttemptsThenTheApplicationIsTold) {
  start(R"({"link_loss_after_ms": 1000, "connect_limit": 1})");
  connect();
  const MessageInbox::Message error = inbox.next_of("error", 60s);
  EXPECT_EQ(error, WireRecord({{"type", "error"}, {"device_mac", MAC}, {"message", "Auto reconnect failed after 5 attempts"}}));
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(logged("[RadioWorker] Scheduling reconnect attempt " + std::to_string(n) + " for " + mac()), 1u) << n;
  EXPECT_EQ(logged("Scheduling reconnect attempt 6"), 0u);
  EXPECT_EQ(logged("max reconnect attempts (5) reached for " + mac()), 1u);
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
}

TEST_P(ReconnectingWorker, TheApplicationsDisconnectDuringTheDelayLeavesTheSensorDisconnected) {
  start(R"({"link_loss_after_ms": 1000})");
  connect();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  send({{"type", "disconnect"}, {"cmd_id", "d1"}, {"device_mac", MAC}});
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  inbox.drain_for(3s);  // well past the delay and an attempt's connect
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
  EXPECT_EQ(logged("cancel pending reconnect for " + mac() + " (user disconnect)"), 1u);
  EXPECT_EQ(logged("Reconnecting " + mac()), 0u);
}

TEST_P(ReconnectingWorker, TheApplicationsDisconnectDuringAnAttemptLeavesTheSensorDisconnected) {
  start(R"({"link_loss_after_ms": 1000, "connect_delay_ms": 2000})");
  connect();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  ASSERT_TRUE(eventually_logged("reconnecting " + mac() + ", attempt 1"));
  send({{"type", "disconnect"}, {"cmd_id", "d1"}, {"device_mac", MAC}});
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  inbox.drain_for(4s);  // the attempt's link would have come up by now
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
  EXPECT_EQ(logged("reconnect attempt 1 cancelled for " + mac()), 1u);
  EXPECT_EQ(logged("schedule reconnect attempt 2"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Radios, ReconnectingWorker, testing::Values(WorkerRadio::sim, WorkerRadio::bluez),
                         [](const auto& p) { return testing::PrintToString(p.param); });

}  // namespace
}  // namespace sensor
