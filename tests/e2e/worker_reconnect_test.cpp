// The real worker with a simulated sensor whose link drops: the automatic reconnect as the application
// sees it (messages) and as the controller log records it, on the simulated back end and on BlueZ.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/worker_fixture.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::MessageInbox;
using test::WorkerRadio;

constexpr std::string_view MAC = "C0:11:22:33:44:01";

class ReconnectingWorker : public test::WorkerOnRadio {
 protected:
  // One QRV sensor with the given faults.
  void start(std::string_view faults) {
    test::WorkerOnRadio::start(std::string(R"({"pacing": "realtime", "sensors": [{"profile": "qrv-emg", "mac": ")") +
                               std::string(MAC) + R"(", "faults": )" + std::string(faults) + "}]}");
  }
  // Scans and connects the sensor.
  void connect() {
    scan(1);
    test::WorkerOnRadio::connect(MAC);
  }
  static std::string mac() { return std::string(MAC); }
};

// The link drops once the test starts the stream, on the first link and on the reconnected one, so each
// connect is Ready first however slow the machine.
TEST_P(ReconnectingWorker, ALostLinkIsCleanedUpReconnectedAboutASecondLaterAndGetsAFullBudgetAgain) {
  start(R"({"link_loss_after_packets": 5})");
  connect();
  init(MAC);
  send({{"type", "start_notification"}, {"cmd_id", "s1"}, {"device_mac", MAC}});
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  const auto lost = Clock::now();
  // The line and its controller copy; the worker writes its log on a thread of its own, after the message.
  EXPECT_TRUE(eventually_logged("[RadioWorker] BLE link lost (disconnect callback): " + mac(), 2));
  EXPECT_EQ(logged("[RadioWorker] BLE link lost (disconnect callback): " + mac()), 2u);
  EXPECT_TRUE(eventually_logged("[RadioWorker] cleanup device " + mac() + " (disconnect_client=False)"));
  EXPECT_TRUE(eventually_logged("[RadioWorker] Scheduling reconnect attempt 1 for " + mac()));
  ASSERT_FALSE(inbox.state("Connected").is_null());
  EXPECT_GE(Clock::now() - lost, 900ms);  // the attempt waits its delay
  EXPECT_TRUE(eventually_logged("[RadioWorker] Reconnecting " + mac() + ", attempt 1"));
  ASSERT_FALSE(inbox.state("Ready").is_null());
  EXPECT_EQ(inbox.states(),
            (std::vector<std::string>{"Connected", "Ready", "Disconnected", "Connected", "Ready"}));

  // The reconnected link drops too: a new loss starts again from attempt 1, and no watchdog ever fired.
  init(MAC);
  send({{"type", "start_notification"}, {"cmd_id", "s2"}, {"device_mac", MAC}});
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  EXPECT_TRUE(eventually_logged("[RadioWorker] Scheduling reconnect attempt 1 for " + mac(), 2));
  EXPECT_EQ(logged("Scheduling reconnect attempt 2"), 0u);
  EXPECT_EQ(logged("timed out (watchdog"), 0u);
}

// The link drops only once the test starts the stream, so the connect is Ready first however slow the
// machine.
TEST_P(ReconnectingWorker, ASensorThatNeverReturnsGetsFiveAttemptsThenTheApplicationIsTold) {
  start(R"({"link_loss_after_packets": 5, "connect_limit": 1})");
  connect();
  init(MAC);
  send({{"type", "start_notification"}, {"cmd_id", "s1"}, {"device_mac", MAC}});
  const MessageInbox::Message error = inbox.next_of("error", 60s);
  EXPECT_EQ(error, WireRecord({{"type", "error"}, {"device_mac", MAC}, {"message", "Auto reconnect failed after 5 attempts"}}));
  // The log is written on the worker's own thread, after the message: its last line first, then the count.
  ASSERT_TRUE(eventually_logged("max reconnect attempts (5) reached for " + mac()));
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(logged("[RadioWorker] Scheduling reconnect attempt " + std::to_string(n) + " for " + mac()), 1u) << n;
  EXPECT_EQ(logged("Scheduling reconnect attempt 6"), 0u);
  EXPECT_EQ(logged("max reconnect attempts (5) reached for " + mac()), 1u);
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
}

// The link drops only once the test starts the stream, and the disconnect is sent only once the attempt
// is scheduled: it lands in the attempt's delay however slowly the worker connects or cleans up.
TEST_P(ReconnectingWorker, TheApplicationsDisconnectDuringTheDelayLeavesTheSensorDisconnected) {
  start(R"({"link_loss_after_packets": 5})");
  connect();
  init(MAC);
  send({{"type", "start_notification"}, {"cmd_id", "s1"}, {"device_mac", MAC}});
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  ASSERT_TRUE(eventually_logged("schedule reconnect attempt 1 for " + mac()));
  send({{"type", "disconnect"}, {"cmd_id", "d1"}, {"device_mac", MAC}});
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  EXPECT_TRUE(eventually_logged("cancel pending reconnect for " + mac() + " (user disconnect)"));
  inbox.drain_for(3s);  // well past the delay and an attempt's connect
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
  EXPECT_EQ(logged("cancel pending reconnect for " + mac() + " (user disconnect)"), 1u);
  EXPECT_EQ(logged("Reconnecting " + mac()), 0u);
}

TEST_P(ReconnectingWorker, TheApplicationsDisconnectDuringAnAttemptLeavesTheSensorDisconnected) {
  start(R"({"link_loss_after_packets": 5, "connect_delay_ms": 2000})");
  connect();
  init(MAC);
  send({{"type", "start_notification"}, {"cmd_id", "s1"}, {"device_mac", MAC}});
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  ASSERT_TRUE(eventually_logged("reconnecting " + mac() + ", attempt 1"));
  send({{"type", "disconnect"}, {"cmd_id", "d1"}, {"device_mac", MAC}});
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  inbox.drain_for(4s);  // the attempt's link would have come up by now
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
  // The disconnect cancels the running attempt, or that attempt's connect finds the reconnect cancelled
  // (on a loaded machine both can tell of it, and each connect dropped so tells); either way no attempt
  // follows. The log is written on its own thread: on a loaded machine the line can come
  // after the drain.
  const std::string cancelled = "reconnect attempt 1 cancelled for " + mac();
  const std::string dropped = "reconnect connect dropped, reconnect cancelled: " + mac();
  ASSERT_TRUE(test::eventually([&] { return logged(cancelled) + logged(dropped) > 0; }));
  EXPECT_LE(logged(cancelled), 1u);
  EXPECT_EQ(logged("schedule reconnect attempt 2"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Radios, ReconnectingWorker, testing::Values(WorkerRadio::sim, WorkerRadio::bluez), test::radio_name);

}  // namespace
}  // namespace sensor
