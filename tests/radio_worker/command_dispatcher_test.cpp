/*
 * Feeds wire records to a CommandDispatcher and checks what comes back, which fake handler was
 * reached and on which loop. A record goes through handle(), which runs the dispatcher on the main
 * loop; answers travel through the publisher into the results sink, where answer() takes them one
 * at a time, while the fakes keep notes of the calls they got. Commands that work on a device need
 * its loops, so those tests call ensure_device_loops first. The last two suites need no fixture:
 * they check command_result_fields and stall_warning as plain functions.
 */
#include "sensor/radio_worker/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sensor/radio_worker/command_loop.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/radio_worker/fake_handlers.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::FakeConnections;
using test::FakeScan;
using test::FakeStreams;

constexpr std::string_view DISPATCH_MAC = "AA:BB:CC:DD:EE:FF";

// Answers are consumed in the order they were published, so a test that leaves one untaken shifts
// every later comparison in its body.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    publisher.start();
    dispatcher.install({&scan, &connections, &streams});
    // The device handlers publish their own "OK" and note the call, so an "OK" answer shows that a
    // handler ran, not that the dispatcher made one up.
    connections.on_device_command = test::answers_ok(publisher, connections.seen);
    streams.on_device_command = test::answers_ok(publisher, streams.seen);
  }
  // The loops stop first, so that nothing running on them still publishes when the publisher is
  // finished. They also have to stop in this body: the fakes are declared after the dispatcher and
  // the loops, so they are destroyed before them, and work still running would use dead handlers.
  ~DispatcherTest() override {
    main.stop();
    loops.stop_all();
    publisher.finish(5s);
  }

  // Returns when the dispatcher's coroutine has ended. Work it only posted to another loop may
  // still be pending then, which is why some tests wait with eventually().
  void handle(WireRecord cmd) { test::run_blocking(main.loop(), dispatcher.handle(std::move(cmd))); }
  // With no answer the test fails here but goes on with a default record, so the caller's
  // comparison never reads an empty optional.
  WireRecord answer() {
    auto r = results.take();
    EXPECT_TRUE(r) << "no answer";
    return r ? *r : WireRecord();
  }
  // The given fields are written over the defaults, so they can replace even type or cmd_id. The
  // fixed "id-1" is the id that result() expects back.
  static WireRecord cmd(std::string_view type, WireRecord fields = WireRecord::object()) {
    WireRecord c = {{"type", type}, {"cmd_id", "id-1"}};
    for (const auto& [k, v] : fields.items()) c[k] = v;
    return c;
  }
  // The MAC is a WireRecord rather than text so that a test can expect null for a command that
  // names no usable device.
  static WireRecord result(WireRecord mac, bool success, WireRecord value) {
    return {{"type", "command_result"}, {"cmd_id", "id-1"}, {"device_mac", mac}, {"success", success}, {"result", value}};
  }

  test::JournalCapture log;
  test::FakeSink results, data;
  MessagePublisher publisher{results, data};
  WorkerLoops loops{2s};
  std::atomic<int> exits{0};
  // Takes the publisher and the loops, and its exit callback touches the counter, so all three are
  // declared above it: they are built earlier and destroyed later.
  CommandDispatcher dispatcher{publisher, loops, [this] { ++exits; }, {1s}};
  FakeScan scan;
  FakeConnections connections;
  FakeStreams streams;
  LoopThread main{"main"};
};

TEST_F(DispatcherTest, DeviceCommandsWithoutAnOpenLoopAreNotConnected) {
  loops.ensure_device_loops("11:11:11:11:11:11");
  // The device's loops exist but its command loop has stopped. The last case below shows that this
  // counts as not connected, just like having no loops.
  loops.command_loop("11:11:11:11:11:11")->stop();
  const struct {
    WireRecord command;
    // Expected in the answer: a missing device_mac, or one that is not text such as 42, comes back
    // as null.
    WireRecord mac;
  } cases[] = {
      {cmd("get_battery", {{"device_mac", DISPATCH_MAC}}), DISPATCH_MAC},
      {cmd("get_battery"), nullptr},
      {cmd("init", {{"device_mac", 42}}), nullptr},
      {cmd("set_param", {{"device_mac", "11:11:11:11:11:11"}}), "11:11:11:11:11:11"},
  };
  for (const auto& c : cases) {
    handle(c.command);
    EXPECT_EQ(answer(), result(c.mac, false, "Device not connected")) << c.command.dump();
  }
  EXPECT_TRUE(connections.seen.notes().empty());
  EXPECT_TRUE(streams.seen.notes().empty());
}

TEST_F(DispatcherTest, DisconnectRecordsTheIntentEvenWithoutLoops) {
  handle(cmd("disconnect", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "Device not connected"));
  // Unlike get_battery, init and set_param in the test above, which reach no handler without open
  // loops, a disconnect still leaves its intent with the connections.
  EXPECT_EQ(connections.seen.notes(), std::vector<std::string>{"intent " + std::string(DISPATCH_MAC)});
}

TEST_F(DispatcherTest, DeviceOperationRunsOnTheDeviceLoopAndAnswersItself) {
  loops.ensure_device_loops(std::string(DISPATCH_MAC));
  handle(cmd("get_battery", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, "OK"));
  // The note ends with the name of the thread the operation ran on, which proves the hop from the
  // main loop to the device's own.
  EXPECT_EQ(streams.seen.notes(), std::vector<std::string>{"get_battery on " + std::string(DISPATCH_MAC) + "_event"});
  EXPECT_FALSE(results.take(50ms));  // nothing from the dispatcher on top
}

TEST_F(DispatcherTest, ADeviceOperationPastItsBoundIsCancelledOnItsLoopAndAnswersTimeout) {
  loops.ensure_device_loops(std::string(DISPATCH_MAC));
  test::Journaled cancelled;
  streams.on_device_command = [&](WireRecord) -> asio::awaitable<void> {
    try {
      co_await sleep_for(30s);
    } catch (const std::system_error&) {
      cancelled.note("cancelled on " + current_thread_name());
      // Passed on so that the operation ends as cancelled instead of looking as if it had
      // completed.
      throw;
    }
  };
  handle(cmd("stop_notification", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "Timeout"));
  // The answer and the unwinding of the operation happen on different loops, so the note may come
  // after the answer. Waiting also keeps the local cancelled alive until the coroutine has written
  // to it.
  ASSERT_TRUE(test::eventually([&] { return !cancelled.notes().empty(); }));
  EXPECT_EQ(cancelled.notes(), std::vector<std::string>{"cancelled on " + std::string(DISPATCH_MAC) + "_event"});
  // Once in the common log and once in the controller log.
  EXPECT_EQ(log.count_containing("[RadioWorker] _handle_command timeout: stop_notification: " + std::string(DISPATCH_MAC)), 2u);
}

TEST_F(DispatcherTest, ACommandPastItsSendersDeadlineIsDroppedButADisconnectIsAlwaysCarriedOut) {
  loops.ensure_device_loops(std::string(DISPATCH_MAC));
  const auto now = steady_ms(std::chrono::steady_clock::now());
  const WireRecord mac = DISPATCH_MAC;
  const auto late = [&](std::string_view type) {
    // Deadlines are milliseconds of the steady clock; one below now has already passed when the
    // dispatcher looks at it.
    return cmd(type, {{"device_mac", mac}, {"device_address", mac}, {"deadline_ms", now - 1}});
  };
  handle(late("stop_notification"));
  EXPECT_EQ(answer(), result(mac, false, "Error: Deadline passed"));
  handle(late("connect"));
  EXPECT_EQ(answer(), result(mac, false, "Error: Deadline passed"));
  // One line for stop_notification and one for connect.
  EXPECT_EQ(log.count_containing("dropped: its sender's deadline has passed: " + std::string(DISPATCH_MAC)), 2u);
  EXPECT_TRUE(streams.seen.notes().empty());
  EXPECT_TRUE(connections.seen.notes().empty());

  handle(late("disconnect"));
  EXPECT_EQ(answer(), result(mac, true, "OK"));
  handle(cmd("start_notification", {{"device_mac", mac}, {"deadline_ms", now + 3'600'000}}));
  EXPECT_EQ(answer(), result(mac, true, "OK"));
  // Only the command with an hour left is here; the late stop_notification never reached the
  // handler.
  EXPECT_EQ(streams.seen.notes(), std::vector<std::string>{"start_notification on " + std::string(DISPATCH_MAC) + "_event"});
}

TEST_F(DispatcherTest, AFailureThatEscapesAnOperationIsAnsweredWithItsText) {
  loops.ensure_device_loops(std::string(DISPATCH_MAC));
  streams.on_device_command = [](WireRecord) -> asio::awaitable<void> {
    throw std::runtime_error("characteristic write failed");
    // Never reached, but it makes the lambda a coroutine: the exception then comes out where the
    // operation is awaited, not from the call that creates it.
    co_return;
  };
  handle(cmd("set_param", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "characteristic write failed"));
  EXPECT_EQ(log.count_containing("[RadioWorker] _handle_command failed: set_param"), 1u);

  // The same for operations awaited on the main loop; the multi-device answers name no device.
  streams.on_main_loop_command = streams.on_device_command;
  connections.on_connect = streams.on_device_command;
  handle(cmd("connect", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "characteristic write failed"));
  handle(cmd("replay_bin", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "characteristic write failed"));
  handle(cmd("multi_start_notification", {{"device_macs", {DISPATCH_MAC}}}));
  // The device_mac key is absent altogether, which differs from the null that a single-device
  // command without a MAC gets.
  EXPECT_EQ(answer(), WireRecord({{"type", "command_result"}, {"cmd_id", "id-1"}, {"success", false},
                                  {"result", "characteristic write failed"}}));
}

TEST_F(DispatcherTest, CommandsOfHandlersNotInstalledAreRefusedClearly) {
  CommandDispatcher bare{publisher, loops, [] {}, {1s}};
  // Without open loops get_battery would be answered "Device not connected" and the missing
  // handler would not show.
  loops.ensure_device_loops(std::string(DISPATCH_MAC));
  for (std::string_view type : {"connect", "get_battery", "multi_stop_notification"}) {
    test::run_blocking(main.loop(), bare.handle(cmd(type, {{"device_mac", DISPATCH_MAC}})));
    EXPECT_EQ(answer()["result"], "Not supported") << type;
  }
  // Needs no installed handler to succeed, in contrast to the commands above.
  test::run_blocking(main.loop(), bare.handle(cmd("cancel_reconnect", {{"device_mac", DISPATCH_MAC}})));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, true));
}

TEST_F(DispatcherTest, UnknownTypesAreIgnoredWithALogLine) {
  handle(cmd("self_destruct", {{"device_mac", DISPATCH_MAC}}));
  handle(WireRecord{{"cmd_id", "x"}});
  EXPECT_EQ(log.count_containing("[RadioWorker] ignored command of unknown type: self_destruct"), 1u);
  EXPECT_EQ(log.count_containing("[RadioWorker] ignored command of unknown type: None"), 1u);
  // Not even the command that carried a cmd_id gets an answer, so the log line is the only trace.
  EXPECT_FALSE(results.take(50ms));
}

// No device loops are made here: these commands finish inside handle(), so notes and counters can
// be read straight after it without waiting.
TEST_F(DispatcherTest, InlineCommands) {
  handle(cmd("cancel_reconnect", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, true));
  EXPECT_EQ(log.count_containing("cancel_reconnect (user disconnect intent): " + std::string(DISPATCH_MAC)), 2u);

  handle(cmd("force_link_drop", {{"device_mac", DISPATCH_MAC}}));
  // Success says that the command was carried out; the result passes on what the handler returned,
  // here false until link_drop_posted is set.
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, false));
  connections.link_drop_posted = true;
  handle(cmd("force_link_drop", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, true));
  EXPECT_EQ(log.count_containing("force_link_drop (recovery stuck): " + std::string(DISPATCH_MAC)), 2u);

  // Without a paused field the command means pause, as the "true" in the first note below shows.
  // The handler is asked even though no replay runs, and its "Error" text makes the answer a
  // failure.
  handle(cmd("pause_replay_bin", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, false, "Error: no replay running"));
  streams.replay_running = true;
  handle(cmd("pause_replay_bin", {{"device_mac", DISPATCH_MAC}, {"paused", false}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, "OK"));
  handle(cmd("stop_replay_bin", {{"device_mac", DISPATCH_MAC}}));
  EXPECT_EQ(answer(), result(DISPATCH_MAC, true, "OK"));
  EXPECT_EQ(streams.seen.notes(), (std::vector<std::string>{"pause " + std::string(DISPATCH_MAC) + " true",
                                                            "pause " + std::string(DISPATCH_MAC) + " false",
                                                            "stop " + std::string(DISPATCH_MAC)}));
  EXPECT_EQ(connections.seen.notes(),
            (std::vector<std::string>{"intent " + std::string(DISPATCH_MAC), "force_link_drop " + std::string(DISPATCH_MAC),
                                      "force_link_drop " + std::string(DISPATCH_MAC)}));
  handle(cmd("terminate"));
  EXPECT_EQ(exits, 1);
}

TEST_F(DispatcherTest, ScanPassesArePostedToTheScanLoop) {
  const auto now = steady_ms(std::chrono::steady_clock::now());
  handle(cmd("scan_once", {{"deadline_ms", now + 3'600'000}}));
  handle(cmd("start_scan", {{"period", 1500}}));
  handle(cmd("stop_scan"));
  // handle() returns once a pass is posted, not once it has run. The notes are then searched
  // instead of compared as a list, so their order does not matter.
  ASSERT_TRUE(test::eventually([&] { return scan.seen.notes().size() == 3; }));
  const auto notes = scan.seen.notes();
  // The command gave no period, so 5000 is the default.
  EXPECT_NE(std::find(notes.begin(), notes.end(), "scan_once 5000 id id-1 on scan_event"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "start_scan 1500 on scan_event"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "stop_scan"), notes.end());
  EXPECT_EQ(log.count_containing("scan_once: period=5000"), 1u);
  EXPECT_FALSE(results.take(50ms));  // the passes answer for themselves
}

// A scan that will not run is answered at once: why, and a single scan's empty result, so that its
// caller does not wait out its bound.
TEST_F(DispatcherTest, AScanThatWillNotRunIsAnsweredAtOnce) {
  const auto now = steady_ms(std::chrono::steady_clock::now());
  const auto empty_result = WireRecord{{"type", "scan_once_result"}, {"devices", WireRecord::array()}, {"cmd_id", "id-1"}};
  struct Case {
    WireRecord cmd;
    std::string reason;
  };
  // Both ends of the range are allowed, so 86400001 is the first value too large. In the deadline
  // case the sender has 1000 ms left but the scan needs 5000, so it is refused although the
  // deadline is still ahead.
  const Case cases[] = {
      {cmd("scan_once", {{"period", -5}}), "period must be a number of milliseconds from 0 to 86400000, got -5"},
      {cmd("scan_once", {{"period", "soon"}}), "period must be a number of milliseconds from 0 to 86400000, got 'soon'"},
      {cmd("scan_once", {{"period", 86'400'001}}),
       "period must be a number of milliseconds from 0 to 86400000, got 86400001"},
      // Its result would come after its sender stopped waiting.
      {cmd("scan_once", {{"period", 5000}, {"deadline_ms", now + 1000}}), "its sender's deadline has passed"},
      {cmd("start_scan", {{"period", -1}}), "period must be a number of milliseconds from 0 to 86400000, got -1"},
  };
  for (const auto& c : cases) {
    const std::string type = c.cmd["type"];
    handle(c.cmd);
    // The error comes first and carries no cmd_id; the empty result that follows a scan_once does,
    // so its caller can match it.
    EXPECT_EQ(answer(), (WireRecord{{"type", "error"}, {"message", type + " refused: " + c.reason}})) << c.reason;
    if (type == "scan_once") {
      EXPECT_EQ(answer(), empty_result) << c.reason;
    }
    EXPECT_EQ(log.count_containing(type + " refused: " + c.reason), 1u);
  }
  EXPECT_FALSE(results.take(50ms));  // a continuous pass has no result to give: its chain ends
  EXPECT_TRUE(scan.seen.notes().empty());

  CommandDispatcher bare{publisher, loops, [] {}, {1s}};
  test::run_blocking(main.loop(), bare.handle(cmd("scan_once")));
  EXPECT_EQ(answer(), (WireRecord{{"type", "error"}, {"message", "scan_once refused: no scanner in this worker"}}));
  EXPECT_EQ(answer(), empty_result);
}

TEST(CommandResult, ATextReportingAFailureNeverCarriesSuccess) {
  const WireRecord c = {{"type", "set_param"}, {"cmd_id", "c"}, {"device_mac", DISPATCH_MAC}};
  const struct {
    WireRecord result;
    // Success is passed in as true each time and falls when the text starts with "Error" or
    // "ERROR". No colon is needed, as "Errors are fine" shows, but case counts: "error: lower
    // case" keeps it, and so do values that are not text, such as -1.
    bool success;
  } cases[] = {{"OK", true}, {"Error: Unknown error", false}, {"ERROR: bad value", false},
               {"Errors are fine", false}, {"error: lower case", true}, {true, true}, {-1, true}};
  for (const auto& c2 : cases) EXPECT_EQ(command_result_fields(c, true, c2.result)["success"], c2.success) << c2.result;
  // The rule only lowers success: an "OK" text does not raise a false one.
  EXPECT_EQ(command_result_fields(c, false, "OK")["success"], false);
  // Ids absent from the command appear as null, extra fields are merged in, and no type is set.
  EXPECT_EQ(command_result_fields(WireRecord{{"type", "x"}}, true, "OK", {{"chip_type", 0}}),
            WireRecord({{"cmd_id", nullptr}, {"device_mac", nullptr}, {"success", true}, {"result", "OK"}, {"chip_type", 0}}));
}

TEST(StallWarning, ReportsGapsAboveTheThresholdWithOneDecimal) {
  const struct {
    double gap;
    // Null means no warning. A gap equal to the threshold gives none, while 1.04 does and is
    // rounded to 1.0s, so the text can show the threshold itself.
    const char* line;
  } cases[] = {{0.05, nullptr}, {1.0, nullptr}, {1.04, "main loop stalled 1.0s between iterations"},
               {1.06, "main loop stalled 1.1s between iterations"}, {2.34, "main loop stalled 2.3s between iterations"}};
  for (const auto& c : cases) {
    const auto line = stall_warning(std::chrono::duration<double>(c.gap), std::chrono::seconds(1));
    EXPECT_EQ(line.has_value(), c.line != nullptr) << c.gap;
    // A mismatch was already reported by the check above; this guard keeps it from reading an
    // empty optional or comparing with null.
    if (line && c.line) {
      EXPECT_EQ(*line, c.line);
    }
  }
}

}  // namespace
}  // namespace sensor
