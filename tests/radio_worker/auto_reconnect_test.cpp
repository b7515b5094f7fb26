#include "sensor/radio_worker/auto_reconnect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "tests/radio_worker/sim_worker.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::fast_connection_timings;

// The automatic reconnect against a host the test plays: what it asks of the connection handlers.
class FakeReconnectHost final : public ReconnectHost {
 public:
  std::atomic<bool> entered{false};
  std::atomic<bool> up{false};
  test::Journaled seen;
  // Set: the attempt's connect hangs until cancelled and only then starts on its own loop (calls this).
  std::function<void(const WireRecord&)> starts_late;

  asio::awaitable<void> connect_attempt(WireRecord cmd) override {
    seen.note("connect, reconnect=" + cmd["_is_reconnect"].dump());
    if (!starts_late) {
      entered = up = true;
      co_return;
    }
    std::exception_ptr cancelled;
    try {
      co_await sleep_for(30s);
    } catch (...) {
      cancelled = std::current_exception();
    }
    starts_late(cmd);
    if (cancelled) std::rethrow_exception(cancelled);
  }
  asio::awaitable<void> clean_up_lost_link(std::string mac) override {
    seen.note("clean up " + mac);
    entered = false;
    co_return;
  }
  bool registered(const std::string&) const override { return entered; }
  bool link_up(const std::string&) const override { return up; }
  void raise_connect_epoch(const std::string&) override { seen.note("epoch raised"); }
  void release_link_slot(const std::string&, bool) override {}
};

class ReconnectRules : public ::testing::Test {
 protected:
  ReconnectRules() {
    runner = std::thread([this] { worker.run(); });
    EXPECT_TRUE(test::eventually([this] { return worker.main_loop() != nullptr; }));
  }
  ~ReconnectRules() override {
    commands.push({{"type", "terminate"}});
    runner.join();
  }
  static RadioWorker::Options quiet() {
    RadioWorker::Options o;
    o.file_output_enabled = false;
    return o;
  }

  test::FakeCommandSource commands;
  test::FakeSink results, data;
  RadioWorker worker{quiet(), {commands, results, data}};
  std::thread runner;
  FakeReconnectHost host;
  AutoReconnect reconnect{worker, host, {.delay = 10ms, .watchdog = 10s}};
  const std::string mac = "AA:BB:CC:DD:EE:FF";
};

TEST_F(ReconnectRules, AnEnteredDeviceWhoseLinkIsGoneIsCleanedUpBeforeTheAttempt) {
  reconnect.note_connect(mac, {{"type", "connect"}, {"device_mac", mac}}, false);
  host.entered = true;  // entered, but its link died without a word from the library
  reconnect._schedule_reconnect(mac);
  ASSERT_TRUE(test::eventually([&] { return host.seen.notes().size() == 2; }));
  EXPECT_EQ(host.seen.notes(), (std::vector<std::string>{"clean up " + mac, "connect, reconnect=true"}));
  ASSERT_TRUE(test::eventually([&] { return !reconnect.record(mac)->scheduled; }));
  EXPECT_EQ(reconnect.record(mac)->cmd, WireRecord({{"type", "connect"}, {"device_mac", mac}}));  // not the copy

  // Entered with a live link: a request changes nothing.
  reconnect._schedule_reconnect(mac);
  ASSERT_TRUE(test::eventually([&] { return !reconnect.record(mac)->scheduled; }));
  EXPECT_EQ(host.seen.notes().size(), 2u);
}

TEST_F(ReconnectRules, RequestsAreSkippedForAPendingUserDisconnectACancelledRecordOrNoRecord) {
  reconnect._schedule_reconnect(mac);  // no record
  reconnect.note_connect(mac, {{"type", "connect"}, {"device_mac", mac}}, false);
  reconnect.add_user_disconnect(mac);
  reconnect._schedule_reconnect(mac);
  reconnect.remove_user_disconnect(mac);
  reconnect._cancel_pending_reconnect(mac);
  reconnect._schedule_reconnect(mac);
  EXPECT_EQ(reconnect.record(mac)->attempts, 0);
  EXPECT_TRUE(reconnect.record(mac)->normal_disconnect);

  // A new connect of the application ends the cancel.
  reconnect.note_connect(mac, {{"type", "connect"}, {"device_mac", mac}}, false);
  reconnect._schedule_reconnect(mac);
  reconnect._schedule_reconnect(mac);  // one attempt at a time
  EXPECT_EQ(reconnect.record(mac)->attempts, 1);
  ASSERT_TRUE(test::eventually([&] { return host.seen.notes().size() == 1; }));
}

// The worker's loops can lag: an attempt's connect may start on its loop only after the application's
// disconnect has cancelled the attempt and removed the record. That late start must not bring the
// record back, or the cancelled attempt schedules another one.
TEST_F(ReconnectRules, AConnectStartingAfterTheApplicationsDisconnectBringsNoAttemptBack) {
  std::atomic<bool> late_start_noted{false};
  std::atomic<bool> late_started{false};
  host.starts_late = [&](const WireRecord& cmd) {
    late_start_noted = reconnect.note_connect(mac, cmd, true);
    late_started = true;
  };
  reconnect.note_connect(mac, {{"type", "connect"}, {"device_mac", mac}}, false);
  reconnect._schedule_reconnect(mac);
  ASSERT_TRUE(test::eventually([&] { return host.seen.notes().size() == 1; }));
  // The worker's disconnect, in one go on the main loop: the attempt sees its cancellation after it.
  test::run_blocking(*worker.main_loop(), [](AutoReconnect& r, std::string m) -> asio::awaitable<void> {
    r.add_user_disconnect(m);
    r._cancel_pending_reconnect(m);
    r.forget(m);
    r.remove_user_disconnect(m);
    co_return;
  }(reconnect, mac));
  ASSERT_TRUE(test::eventually([&] { return late_started.load(); }));
  test::run_blocking(*worker.main_loop(), []() -> asio::awaitable<void> { co_return; }());  // the attempt has ended
  EXPECT_FALSE(late_start_noted);
  EXPECT_FALSE(reconnect.record(mac));
  EXPECT_EQ(host.seen.notes(), std::vector<std::string>{"connect, reconnect=true"});
}

// Holds a loop's thread until released (at most 30 s), so what is posted to the loop after it waits.
class LoopStall {
 public:
  explicit LoopStall(EventLoop& loop) {
    loop.post([released = released_.get_future().share()] { released.wait_for(30s); });
  }
  ~LoopStall() { release(); }
  LoopStall(const LoopStall&) = delete;
  LoopStall& operator=(const LoopStall&) = delete;
  void release() {
    if (!done_.exchange(true)) released_.set_value();
  }

 private:
  std::promise<void> released_;
  std::atomic<bool> done_{false};
};

// A sensor whose every connect hangs.
sim::Faults hanging_connects() {
  sim::Faults faults;
  faults.connect_hangs = true;
  return faults;
}

class Reconnect : public test::SimWorker {
 protected:
  std::optional<AutoReconnect::RecordView> record() { return connections->reconnect().record(std::string(MAC)); }
  bool no_attempt_pending() {
    const auto r = record();
    return r && !r->scheduled;
  }
  std::size_t logged(const std::string& text) { return log.count_containing(text); }
  std::string mac() const { return std::string(MAC); }
  std::size_t answers_of(std::string_view cmd_id) const {
    return inbox.count([&](const WireRecord& m) { return test::MessageInbox::field(m, "cmd_id") == cmd_id; });
  }
  // The application connects again ("c2") just before the scheduled attempt starts, and the attempt takes
  // that connect over, as one of the application's own would. The connect waits for the device's clean-up
  // lock, which the test holds until the attempt has stamped its epoch; the record has taken the
  // connect's command by then, so the attempt carries it; its watchdog forces it to fail after `watchdog`.
  void overtake_connect_by_attempt(const sim::Faults& attempt_meets, std::chrono::seconds watchdog) {
    ConnectionTimings timings = fast_connection_timings();
    timings.cleanup_wait = 30s;  // the connect waits for the lock this long
    timings.connect = 60s;
    timings.kavrin.link = 60s;
    timings.reconnect.watchdog = watchdog;
    start(SCENARIO, timings);
    ASSERT_TRUE(connect_sensor("c1"));
    commands.push(device_cmd("disconnect", "d1"));
    ASSERT_EQ(inbox.answer("d1")["success"], true);
    const auto lock = worker->loops().cleanup_lock(mac());
    ASSERT_TRUE(test::eventually([&] { return lock->try_lock(); }));
    commands.push(connect_cmd("c2"));
    ASSERT_TRUE(test::eventually([&] { return logged("connect waits for in-flight cleanup: " + mac()) > 0; }));
    const std::uint64_t epoch = connections->connect_epoch(mac());
    sensor().set_faults(attempt_meets);
    connections->reconnect()._schedule_reconnect(mac());  // as a lost link's clean-up asks
    const bool overtaken = test::eventually([&] { return connections->connect_epoch(mac()) == epoch + 1; });
    lock->unlock();
    ASSERT_TRUE(overtaken);
  }
};

TEST_F(Reconnect, ALostLinkIsCleanedUpAndConnectedAgainWithAFullBudgetAfterwards) {
  start();
  ASSERT_TRUE(connect_sensor());
  sensor().drop_link();
  EXPECT_FALSE(inbox.state("Disconnected").is_null());
  EXPECT_FALSE(inbox.state("Connected").is_null());
  EXPECT_FALSE(inbox.state("Ready").is_null());
  EXPECT_EQ(logged("BLE link lost (disconnect callback): " + mac()), 2u);  // log and controller
  EXPECT_EQ(logged("Scheduling reconnect attempt 1 for " + mac()), 1u);
  EXPECT_EQ(logged("Reconnecting " + mac() + ", attempt 1"), 1u);
  EXPECT_EQ(logged("reconnect settle 0.1s before Ready: " + mac()), 1u);
  EXPECT_TRUE(sensor().connected());
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  EXPECT_EQ(record()->attempts, 0);
  EXPECT_FALSE(record()->watchdog_attempt);
  EXPECT_EQ(record()->cmd["cmd_id"], "connect-1");  // the application's command, not the attempt's copy
  EXPECT_EQ(record()->cmd["_is_reconnect"], true);
  EXPECT_EQ(connections->connect_epoch(mac()), 2u);
}

TEST_F(Reconnect, ASensorThatNeverReturnsUsesFiveAttemptsThenTellsTheApplicationOnce) {
  ConnectionTimings timings = fast_connection_timings();
  // Each attempt hangs until the connect gives up; the first connect, under the same bound, must not.
  timings.connect = 2s;
  start(SCENARIO, timings);
  ASSERT_TRUE(connect_sensor());
  sensor().set_faults(hanging_connects());
  sensor().drop_link();
  const WireRecord error = inbox.next_of("error", 90s);
  EXPECT_EQ(error, WireRecord({{"type", "error"},
                               {"device_mac", MAC},
                               {"message", "Auto reconnect failed after 5 attempts"}}));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(logged(fmt::format("Scheduling reconnect attempt {} for {}", n, mac())), 1u);
  EXPECT_EQ(logged("Scheduling reconnect attempt 6"), 0u);
  EXPECT_EQ(logged("Max reconnect attempts reached for " + mac()), 1u);
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  EXPECT_EQ(record()->attempts, 5);
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "type") == "error"; }), 1u);
  EXPECT_FALSE(sensor().connected());
  // Each failed attempt answered its copy of the command, which nobody waits for.
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "result") == "Connect timeout"; }), 5u);
}

// A dongle that comes free gives a reconnect that used up its attempts a fresh budget, once; a
// reconnect still trying, or a device connected again, is left alone.
TEST_F(Reconnect, AnExhaustedReconnectIsRevivedWhenADongleComesFree) {
  start(SCENARIO, fast_connection_timings());
  ASSERT_TRUE(connect_sensor());
  sim::Faults unreachable;
  unreachable.connect_limit = 1;  // every later connect fails at once
  sensor().set_faults(unreachable);
  sensor().drop_link();
  ASSERT_FALSE(inbox.next_of("error", 30s).is_null());
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  sensor().set_faults({});
  connections->reconnect()._retry_pending_reconnects();
  EXPECT_EQ(logged("Retrying auto reconnect for " + mac() + " after dongle change"), 1u);
  ASSERT_FALSE(inbox.state("Ready", 30s).is_null());
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  connections->reconnect()._retry_pending_reconnects();  // connected: nothing to revive
  EXPECT_EQ(logged("Retrying auto reconnect"), 1u);
}

TEST_F(Reconnect, TheApplicationsDisconnectDuringTheDelayCancelsTheAttempt) {
  ConnectionTimings timings = fast_connection_timings();
  timings.reconnect.delay = 2s;
  start(SCENARIO, timings);
  ASSERT_TRUE(connect_sensor());
  sensor().drop_link();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  ASSERT_TRUE(test::eventually([&] { return record() && record()->scheduled; }));
  commands.push(device_cmd("disconnect", "d1"));
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  EXPECT_EQ(logged("Cancelling pending reconnect for " + mac() + " (user disconnect)"), 1u);
  EXPECT_FALSE(record());
  inbox.drain_for(2500ms);  // past the delay
  EXPECT_EQ(logged("Reconnecting " + mac()), 0u);
  EXPECT_FALSE(sensor().connected());
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
}

TEST_F(Reconnect, TheApplicationsDisconnectDuringAnAttemptLeavesNoLinkBehind) {
  sim::Timings slow_link;
  // The attempt's link is still coming up when the user disconnects, however slowly the worker takes the command.
  slow_link.connect_latency = 2s;
  ConnectionTimings timings = fast_connection_timings();
  timings.connect = 10s;
  timings.kavrin.link = 5s;
  start(SCENARIO, timings, slow_link);
  ASSERT_TRUE(connect_sensor());
  sensor().drop_link();
  // The attempt's link set-up has begun (the first connect logged the same line once): a disconnect
  // before it is the case of a connect that starts after the disconnect, below.
  ASSERT_TRUE(test::eventually([&] { return logged("connect attempt 1/3: ") == 2; }));
  commands.push(device_cmd("disconnect", "d1"));
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  inbox.drain_for(3s);  // the attempt's link would have come up by now
  EXPECT_FALSE(sensor().connected());
  EXPECT_TRUE(connections->connected_devices().empty());
  EXPECT_TRUE(test::eventually([&] { return logged("Reconnect attempt 1 cancelled for " + mac()) == 1; }));
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "state") == "Ready"; }), 1u);
  EXPECT_EQ(logged("Scheduling reconnect attempt 2"), 0u);
}

// The attempt's connect starts on the protocol loop only after the application's disconnect was
// answered: it brings nothing up and leaves no record behind.
TEST_F(Reconnect, AnAttemptWhoseConnectStartsAfterTheApplicationsDisconnectBringsNothingUp) {
  ConnectionTimings timings = fast_connection_timings();
  timings.reconnect.delay = 500ms;  // room to hold the protocol loop before the attempt begins
  start(SCENARIO, timings);
  ASSERT_TRUE(connect_sensor());
  sensor().drop_link();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  const auto protocol_loop = worker->loops().kavrin_loop();
  LoopStall stall(*protocol_loop);
  ASSERT_TRUE(test::eventually([&] { return logged("Reconnecting " + mac() + ", attempt 1") == 1; }));
  commands.push(device_cmd("disconnect", "d1"));
  EXPECT_EQ(inbox.answer("d1")["success"], true);
  stall.release();
  test::run_blocking(*protocol_loop, []() -> asio::awaitable<void> { co_return; }());  // the connect has started
  EXPECT_FALSE(record());
  inbox.drain_for(1s);
  EXPECT_FALSE(sensor().connected());
  EXPECT_TRUE(connections->connected_devices().empty());
  EXPECT_FALSE(record());
  EXPECT_EQ(logged("Scheduling reconnect attempt"), 1u);
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "state") == "Ready"; }), 1u);
}

// The worker stops while an attempt's link is still coming up: nothing of the attempt (its connect,
// its protocol object) outlives the stop. Its suspended connect holds the loops it runs on, so a loop
// still alive after the stop means the attempt is too; LeakSanitizer looks again at exit.
TEST_F(Reconnect, AWorkerStoppedDuringAnAttemptLeavesNothingBehind) {
  start();
  ASSERT_TRUE(connect_sensor());
  const auto loops = watched_loops();
  sim::Faults slow_link;
  slow_link.connect_delay = 5s;
  sensor().set_faults(slow_link);
  sensor().drop_link();
  ASSERT_TRUE(test::eventually([&] { return logged("Reconnecting " + mac() + ", attempt 1") == 1; }));
  stop_worker();
  EXPECT_FALSE(sensor().connected());
  for (const auto& loop : loops) EXPECT_TRUE(loop.expired());
}

TEST_F(Reconnect, AWatchdogForcesAHangingAttemptToFailAndTheNextOneIsScheduled) {
  ConnectionTimings timings = fast_connection_timings();
  timings.connect = 20s;  // the attempt's own bound lies far beyond the watchdog
  timings.reconnect.watchdog = 3s;  // which an attempt that connects beats on a slow machine
  start(SCENARIO, timings);
  ASSERT_TRUE(connect_sensor());
  sensor().set_faults(hanging_connects());
  sensor().drop_link();
  ASSERT_TRUE(test::eventually([&] { return logged("Scheduling reconnect attempt 2 for " + mac()) == 1; }));
  EXPECT_EQ(logged("Reconnect attempt 1 for " + mac() + " produced no result in 3.0s, forcing failure"), 1u);
  EXPECT_EQ(logged("reconnect attempt 1 for " + mac() + " timed out (watchdog 3.0s), forcing failure"), 1u);
  EXPECT_TRUE(test::eventually([&] { return logged("Reconnect attempt 1 cancelled for " + mac()) == 1; }));
  // The attempt's connect is stale: its epoch was raised over it, then again by attempt 2.
  ASSERT_TRUE(test::eventually([&] { return logged("Reconnecting " + mac() + ", attempt 2") == 1; }));
  // Attempt 2 stamps its epoch just after that line: wait for it rather than read it at once.
  EXPECT_TRUE(test::eventually([&] { return connections->connect_epoch(mac()) == 4u; }));

  // The sensor answers again: attempt 2 (or the next) brings the link back and the watchdog is disarmed.
  sensor().set_faults({});
  EXPECT_FALSE(inbox.state("Ready", 30s).is_null());
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  EXPECT_FALSE(record()->watchdog_attempt);
  EXPECT_EQ(record()->attempts, 0);
}

TEST_F(Reconnect, AnAttemptThatOvertakesTheApplicationsConnectAndComesUpAnswersItOnceWithItsSuccess) {
  ASSERT_NO_FATAL_FAILURE(overtake_connect_by_attempt({}, 60s));  // a watchdog no machine's attempt meets
  EXPECT_EQ(inbox.answer("c2"), WireRecord({{"type", "command_result"},
                                            {"cmd_id", "c2"},
                                            {"device_mac", MAC},
                                            {"success", true},
                                            {"result", true},
                                            {"chip_type", 0}}));
  inbox.drain_for(300ms);
  EXPECT_EQ(answers_of("c2"), 1u);  // the attempt's own answer is the connect's
  EXPECT_EQ(inbox.states(),
            (std::vector<std::string>{"Connected", "Ready", "Disconnecting", "Disconnected", "Connected", "Ready"}));
  EXPECT_EQ(logged("connect taken over by the automatic reconnect: " + mac()), 1u);
  EXPECT_TRUE(sensor().connected());
}

// The attempt ends without an answer of its own: the connect it took over hears that it failed.
TEST_F(Reconnect, AnAttemptThatOvertakesTheApplicationsConnectAndIsForcedToFailAnswersItWithAFailure) {
  ASSERT_NO_FATAL_FAILURE(overtake_connect_by_attempt(hanging_connects(), 2s));  // the link hangs past it
  EXPECT_EQ(inbox.answer("c2"), WireRecord({{"type", "command_result"},
                                            {"cmd_id", "c2"},
                                            {"device_mac", MAC},
                                            {"success", false},
                                            {"result", "Connection failed"}}));
  EXPECT_TRUE(test::eventually(
      [&] { return logged("reconnect attempt 1 for " + mac() + " timed out (watchdog 2.0s), forcing failure") == 1; }));
  inbox.drain_for(300ms);
  EXPECT_EQ(answers_of("c2"), 1u);
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnecting", "Disconnected"}));
}

// The attempt starts before the application's connect has reached the record, so it carries the command
// of an earlier connect; it fails, and the connect it took over hears that failure.
TEST_F(Reconnect, AnAttemptCarryingAnEarlierConnectsCommandAnswersTheConnectItOvertookWithItsFailure) {
  start();
  ASSERT_TRUE(connect_sensor("c1"));
  sim::Faults unreachable;
  unreachable.connect_limit = 1;  // every later connect fails at once
  sensor().set_faults(unreachable);
  sensor().drop_link();
  ASSERT_FALSE(inbox.next_of("error", 30s).is_null());  // the attempts are used up
  ASSERT_TRUE(test::eventually([&] { return no_attempt_pending(); }));
  const std::uint64_t epoch = connections->connect_epoch(mac());
  {
    // The connect's sequence, which would put its command in the record, waits behind the stall.
    LoopStall stall(*worker->loops().kavrin_loop());
    commands.push(connect_cmd("c2"));
    ASSERT_TRUE(test::eventually([&] { return connections->connect_epoch(mac()) == epoch + 1; }));
    connections->reconnect()._retry_pending_reconnects();  // as a dongle that came free asks
    ASSERT_TRUE(test::eventually([&] { return connections->connect_epoch(mac()) == epoch + 2; }));
  }
  const WireRecord answer = inbox.answer("c2");
  EXPECT_EQ(answer["success"], false) << answer.dump();
  EXPECT_EQ(answer["result"], "Connect SimEMG-8 fail: peripheral out of reach") << answer.dump();
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnected"}));
}

}  // namespace
}  // namespace sensor
