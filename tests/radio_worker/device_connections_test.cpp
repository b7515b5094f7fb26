#include "sensor/radio_worker/device_connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "tests/radio_worker/sim_worker.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::fast_connection_timings;

using Connect = test::SimWorker;

TEST_F(Connect, AScannedSensorIsConnectedAnnouncedAndAnsweredWithItsChipFamily) {
  start();
  scan();
  commands.push(connect_cmd("c1"));
  const WireRecord result = inbox.answer("c1");
  EXPECT_EQ(result, WireRecord({{"type", "command_result"},
                                {"cmd_id", "c1"},
                                {"device_mac", MAC},
                                {"success", true},
                                {"result", true},
                                {"chip_type", 0}}));
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready"}));
  EXPECT_EQ(connections->device_state(std::string(MAC)), "Connected");
  EXPECT_EQ(connections->connect_epoch(std::string(MAC)), 1u);
  EXPECT_EQ(streams->seen.notes(), std::vector<std::string>{"data pump " + std::string(MAC)});
  EXPECT_TRUE(sensor().connected());

  // Connected already: answered at once, without a chip family, and nothing changes.
  commands.push(connect_cmd("c2"));
  EXPECT_EQ(inbox.answer("c2"), WireRecord({{"type", "command_result"},
                                            {"cmd_id", "c2"},
                                            {"device_mac", MAC},
                                            {"success", true},
                                            {"result", true}}));
  EXPECT_EQ(connections->connect_epoch(std::string(MAC)), 1u);
}

TEST_F(Connect, ACommandThatNamesNoScannedSensorFailsFastInItsOwnWords) {
  start();
  scan();
  struct Case {
    const char* what;
    WireRecord cmd;
    const char* result;
  };
  WireRecord no_service = connect_cmd("x");
  no_service.erase("service_data");
  WireRecord other_service = connect_cmd("x");
  other_service["service_data"] = {{"0000180f-0000-1000-8000-00805f9b34fb", "c01122334401"}};
  WireRecord other_radio = connect_cmd("x");
  other_radio["device_address"] = "C0:11:22:33:44:99";
  WireRecord never_scanned_bare = connect_cmd("x", "C0:11:22:33:44:77");  // what a handle of a bare MAC sends
  never_scanned_bare["service_data"] = WireRecord::object();
  const std::vector<Case> cases = {
      {"no service data", no_service, "Invalid device service uuid"},
      {"no sensor service", other_service, "Invalid device service uuid"},
      {"never scanned", connect_cmd("x", "C0:11:22:33:44:77"), "Device not found in scanned devices"},
      {"never scanned, no service data", never_scanned_bare, "Device not found in scanned devices"},
      {"another advertiser of the MAC", other_radio, "Device not found in scanned devices"},
  };
  for (const auto& c : cases) {
    commands.push(c.cmd);
    const WireRecord result = inbox.answer("x");
    EXPECT_EQ(result["success"], false) << c.what;
    EXPECT_EQ(result["result"], c.result) << c.what;
  }
  EXPECT_TRUE(inbox.states().empty());
  EXPECT_FALSE(sensor().connected());
  // The record of the connect is kept for a reconnect all the same.
  EXPECT_TRUE(connections->reconnect().record(std::string(MAC)));
}

TEST_F(Connect, AConnectOvertakenByANewerOneIsAnsweredAtOnceAndOnlyTheNewerEnters) {
  start();
  scan();
  sim::Faults hangs;
  hangs.connect_hangs = true;  // the first link attempt lasts until something ends it
  sensor().set_faults(hangs);
  commands.push(connect_cmd("first"));
  ASSERT_TRUE(test::eventually([&] { return log.count_containing("duver connect attempt 1/3: SimEMG-8") == 1; }));
  sensor().set_faults({});
  commands.push(connect_cmd("second"));
  EXPECT_EQ(inbox.answer("first"), WireRecord({{"type", "command_result"},
                                               {"cmd_id", "first"},
                                               {"device_mac", MAC},
                                               {"success", false},
                                               {"result", "Connect overtaken by a newer connect"}}));
  EXPECT_TRUE(inbox.states().empty());  // before the newer connect came up
  const WireRecord result = inbox.answer("second");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(connections->connect_epoch(std::string(MAC)), 2u);
  inbox.drain_for(500ms);
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "cmd_id") == "first"; }), 1u);
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready"}));
  EXPECT_EQ(log.count_containing("connect overtaken by a newer connect: " + std::string(MAC)), 1u);
  EXPECT_TRUE(sensor().connected());
}

// The worker stops while a connect attempt has its link and its capture but has not entered the device (a
// clean-up of the device holds it back): the stop ends that capture too.
TEST_F(Connect, AWorkerStoppedBeforeAnAttemptEntersEndsTheAttemptsCapture) {
  ConnectionTimings timings = fast_connection_timings();
  timings.cleanup_wait = 5s;  // the connect waits this long for the clean-up, then entering waits as long again
  timings.connect = 60s;
  start(SCENARIO, timings);
  scan();
  WireRecord refused = connect_cmd("c0");  // makes the device's loops and its clean-up's lock, and fails
  refused["service_data"] = WireRecord::object();
  commands.push(refused);
  EXPECT_EQ(inbox.answer("c0")["result"], "Invalid device service uuid");
  const auto cleanup = worker->loops().cleanup_lock(std::string(MAC));
  ASSERT_TRUE(cleanup && cleanup->try_lock());
  commands.push(connect_cmd("c1"));
  ASSERT_TRUE(test::eventually([&] { return captures_left() == 1; }, 30s));
  stop_worker();
  EXPECT_EQ(captures_left(), 0u);
  cleanup->unlock();
}

// An automatic reconnect has no caller to answer: overtaken, its attempt runs on, and the link it
// brings up late is taken down, never entered.
TEST_F(Connect, AReconnectAttemptOvertakenByAConnectTakesTheLinkItBringsUpLateDown) {
  start();
  ASSERT_TRUE(connect_sensor("c1"));
  sim::Faults slow;
  slow.connect_delay = 500ms;
  sensor().set_faults(slow);
  sensor().drop_link();
  ASSERT_TRUE(test::eventually([&] { return log.count_containing("duver connect attempt 1/3: SimEMG-8") == 2; }));
  sensor().set_faults({});
  WireRecord refused = connect_cmd("c2");  // raises the epoch, then fails on its own
  refused["service_data"] = WireRecord::object();
  commands.push(refused);
  EXPECT_EQ(inbox.answer("c2")["result"], "Invalid device service uuid");
  EXPECT_TRUE(test::eventually(
      [&] { return log.count_containing("Stale connect completed for " + std::string(MAC) + ", tearing down") == 1; }));
  EXPECT_TRUE(test::eventually([&] { return !sensor().connected(); }));
  EXPECT_FALSE(worker->devices().connected(std::string(MAC)));
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return test::MessageInbox::field(m, "state") == "Ready"; }), 1u);
}

TEST_F(Connect, AConnectThatHangsIsAnsweredAtItsBoundLeavesTheEpochRaisedAndEntersNothing) {
  ConnectionTimings timings = fast_connection_timings();
  timings.connect = 1500ms;
  start(SCENARIO, timings);
  scan();
  sim::Faults hangs;
  hangs.connect_hangs = true;
  sensor().set_faults(hangs);
  const auto sent = std::chrono::steady_clock::now();
  commands.push(connect_cmd("c1"));
  const WireRecord result = inbox.answer("c1");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);  // the bound, not the library's three attempts
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["result"], "Connect timeout");
  EXPECT_EQ(connections->connect_epoch(std::string(MAC)), 2u);
  EXPECT_TRUE(connections->connected_devices().empty());
  EXPECT_EQ(log.count_containing("_do_connect timeout: " + std::string(MAC)), 1u);
  EXPECT_EQ(log.count_containing("connect timeout (1.5s): " + std::string(MAC)), 1u);
  // No reconnect for a user's connect that never came up.
  inbox.drain_for(300ms);
  EXPECT_EQ(log.count_containing("Scheduling reconnect attempt"), 0u);

  // The sensor answers again: the next connect gets the next epoch and connects.
  sensor().set_faults({});
  commands.push(connect_cmd("c2"));
  EXPECT_EQ(inbox.answer("c2")["success"], true);
  EXPECT_EQ(connections->connect_epoch(std::string(MAC)), 3u);
}

// The worker stops while a connect hangs: the connect's suspended sequence goes with the stop and
// keeps none of the loops it holds alive.
TEST_F(Connect, AWorkerStoppedDuringAHangingConnectLeavesNothingBehind) {
  start();
  scan();
  sim::Faults hanging;
  hanging.connect_hangs = true;
  sensor().set_faults(hanging);
  commands.push(connect_cmd("c1"));
  ASSERT_TRUE(test::eventually([&] { return log.count_containing("duver connect attempt 1/3: SimEMG-8") == 1; }));
  const auto loops = watched_loops();
  stop_worker();
  for (const auto& loop : loops) EXPECT_TRUE(loop.expired());
}

TEST_F(Connect, LinkParameterChangesReachTheApplicationAsDeviceInformation) {
  start();
  ASSERT_TRUE(connect_sensor());
  sensor().update_connection_parameters({7.5, 0, 4000});
  const WireRecord update = inbox.next_of("device_info_update");
  EXPECT_EQ(update, WireRecord({{"type", "device_info_update"},
                                {"device_mac", MAC},
                                {"fields",
                                 {{"ConnectionIntervalMs", 7.5},
                                  {"PeripheralLatency", 0},
                                  {"SupervisionTimeoutMs", 4000},
                                  {"MTUSize", 247}}}}));
  EXPECT_EQ(log.count_containing("connection parameters updated: interval=7.5ms, latency=0, timeout=4000ms"), 1u);
}

TEST_F(Connect, ALateLossReportOfAnOldLinkLeavesTheNewerOneAlone) {
  start();
  ASSERT_TRUE(connect_sensor("c1"));
  const auto old_link = worker->devices().kavrin(std::string(MAC));
  commands.push(device_cmd("disconnect", "d1"));
  ASSERT_EQ(inbox.answer("d1")["success"], true);
  const std::string skipped = "cleanup skipped (already cleaned or not yet connected): " + std::string(MAC);
  // The library reports the loss the disconnect caused; that clean-up finds nothing entered.
  ASSERT_TRUE(test::eventually([&] { return log.count_containing(skipped) == 1; }));
  commands.push(connect_cmd("c2"));
  ASSERT_EQ(inbox.answer("c2")["success"], true);
  const auto new_link = worker->devices().kavrin(std::string(MAC));
  ASSERT_NE(new_link, old_link);

  connections->link_lost(std::string(MAC), old_link);
  ASSERT_TRUE(test::eventually([&] { return log.count_containing(skipped) == 2; }));  // its clean-up is done
  EXPECT_EQ(worker->devices().kavrin(std::string(MAC)), new_link);
  EXPECT_TRUE(sensor().connected());

  // The newer link's own loss is cleaned up.
  connections->link_lost(std::string(MAC), new_link);
  EXPECT_FALSE(inbox.state("Disconnected").is_null());
  EXPECT_FALSE(worker->devices().connected(std::string(MAC)));
}

TEST_F(Connect, AConnectThatCannotEnterWhileTheDevicesCleanUpRunsFailsAndTakesItsLinkDown) {
  start();
  ASSERT_TRUE(connect_sensor("c1"));
  commands.push(device_cmd("disconnect", "d1"));
  ASSERT_EQ(inbox.answer("d1")["success"], true);
  // A clean-up that holds the device's lock longer than a connect waits for it.
  const auto lock = worker->loops().cleanup_lock(std::string(MAC));
  ASSERT_TRUE(test::eventually([&] { return lock->try_lock(); }));
  commands.push(connect_cmd("c2"));
  const WireRecord result = inbox.answer("c2");
  lock->unlock();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["result"], "Device cleanup still running");
  EXPECT_EQ(log.count_containing("connect cleanup wait timeout (1s), proceeding: " + std::string(MAC)), 1u);
  EXPECT_EQ(log.count_containing("connect failed: cleanup still running: " + std::string(MAC)), 2u);  // and controller
  EXPECT_TRUE(test::eventually([&] { return !sensor().connected(); }));
  EXPECT_FALSE(worker->devices().connected(std::string(MAC)));
  inbox.drain_for(300ms);
  EXPECT_EQ(log.count_containing("Scheduling reconnect attempt"), 0u);
}

using Disconnect = test::SimWorker;

TEST_F(Disconnect, TheApplicationsDisconnectTearsDownAndIsNotFollowedByAReconnect) {
  start();
  ASSERT_TRUE(connect_sensor());
  commands.push(device_cmd("disconnect", "d1"));
  EXPECT_EQ(inbox.answer("d1"), WireRecord({{"type", "command_result"},
                                            {"cmd_id", "d1"},
                                            {"device_mac", MAC},
                                            {"success", true},
                                            {"result", true}}));
  EXPECT_EQ(inbox.states(), (std::vector<std::string>{"Connected", "Ready", "Disconnecting", "Disconnected"}));
  EXPECT_FALSE(sensor().connected());
  EXPECT_TRUE(connections->connected_devices().empty());
  EXPECT_FALSE(connections->reconnect().record(std::string(MAC)));
  EXPECT_FALSE(connections->reconnect().user_disconnect_pending(std::string(MAC)));
  inbox.drain_for(300ms);
  EXPECT_EQ(log.count_containing("Scheduling reconnect attempt"), 0u);
  // The library reports the end of the link it was asked to close: no loss.
  EXPECT_TRUE(test::eventually(
      [&] { return log.count_containing("BLE link closed as requested (disconnect callback): " + std::string(MAC)) == 1; }));
  EXPECT_EQ(log.count_containing("BLE link lost"), 0u);

  // Again, now that it is not connected: answered all the same.
  commands.push(device_cmd("disconnect", "d2"));
  EXPECT_EQ(inbox.answer("d2")["success"], true);
  EXPECT_EQ(log.count_containing("disconnect cmd while already Disconnected: " + std::string(MAC)), 2u);  // log + controller
}

using Init = test::SimWorker;

TEST_F(Init, HandsTheInitialisationToTheDataContextAndReportsTheBatteryFirst) {
  start();
  commands.push(device_cmd("init", "i0"));
  EXPECT_EQ(inbox.answer("i0")["result"], "Device not connected");  // no loops yet
  ASSERT_TRUE(connect_sensor());
  commands.push(WireRecord{{"type", "init"}, {"cmd_id", "i1"}, {"device_mac", MAC}, {"power_refresh_interval", 1000}});
  const WireRecord power = inbox.next_of("power_changed");
  EXPECT_EQ(power, WireRecord({{"type", "power_changed"}, {"device_mac", MAC}, {"power", 90}}));
  const WireRecord result = inbox.answer("i1");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["result"], true);
  EXPECT_EQ(result["device_info"]["ModelName"], "SIM-EMG8");
  EXPECT_EQ(worker->devices().power_interval(std::string(MAC)), 1000);
  EXPECT_EQ(streams->seen.notes().back(), "battery poll " + std::string(MAC));

  // A poll of an earlier "init" ends when the next one succeeds.
  const auto command_loop = worker->loops().command_loop(std::string(MAC));
  auto forever = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
  const TaskHandle earlier_poll = command_loop->spawn(forever());
  worker->loops().replace_battery_task(std::string(MAC), earlier_poll);
  commands.push(WireRecord{{"type", "init"}, {"cmd_id", "i1b"}, {"device_mac", MAC}});
  EXPECT_EQ(inbox.answer("i1b")["success"], true);
  EXPECT_TRUE(test::eventually([&] { return earlier_poll.done(); }));
  EXPECT_EQ(worker->devices().power_interval(std::string(MAC)), 0);

  commands.push(WireRecord{{"type", "init"}, {"cmd_id", "i2"}, {"device_mac", MAC}, {"package_sample_count", "many"}});
  const WireRecord refused = inbox.answer("i2");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["result"], "package_sample_count must be a number");
  // Numbers no integer holds are refused before any conversion.
  const std::vector<std::pair<WireRecord, std::string>> out_of_range = {
      {{{"package_sample_count", std::nan("")}}, "package_sample_count out of range: nan"},
      {{{"package_sample_count", 0x1p63}}, "package_sample_count out of range: 9.223372036854776e+18"},
      {{{"package_sample_count", -1e300}}, "package_sample_count out of range: -1e+300"},
      {{{"package_sample_count", UINT64_MAX}}, "package_sample_count out of range: 18446744073709551615"},
      {{{"power_refresh_interval", std::numeric_limits<double>::infinity()}}, "power_refresh_interval out of range: inf"},
  };
  for (const auto& [fields, text] : out_of_range) {
    WireRecord cmd{{"type", "init"}, {"cmd_id", text}, {"device_mac", MAC}};
    cmd.update(fields);
    commands.push(cmd);
    const WireRecord answer = inbox.answer(text);
    EXPECT_EQ(answer["success"], false) << text;
    EXPECT_EQ(answer["result"], text);
  }

  commands.push(device_cmd("disconnect", "d1"));
  inbox.answer("d1");
  commands.push(device_cmd("init", "i3"));
  EXPECT_EQ(inbox.answer("i3")["result"], "Not connected");
}

// The data context the worker makes for a device: a stream restart of its watchdog that cannot start the
// stream again leaves the stream off and tells the application why, with the stream's end.
class Supervision : public test::SimWorker {
 protected:
  // The data context of the sensor, once connected; null when it could not be.
  std::shared_ptr<DeviceHandleDataCtx> connected_context() {
    start();
    if (!connect_sensor()) return nullptr;
    return worker->devices().data_ctx(std::string(MAC));
  }
  EventLoop& command_loop() { return *worker->loops().command_loop(std::string(MAC)); }
};

TEST_F(Supervision, ARestartThatCannotStartTheStreamTellsTheApplicationTheStreamEnded) {
  const auto ctx = connected_context();
  ASSERT_TRUE(ctx);
  EventLoop& command = command_loop();
  ASSERT_TRUE(test::run_blocking(command, ctx->start_streaming()));
  sim::Faults refusing;
  refusing.refuse_notify = true;
  sensor().set_faults(refusing);
  test::run_blocking(command, ctx->_restart_streaming(ctx->user_stream_commands()));
  const WireRecord error = inbox.next_of("error");
  ASSERT_FALSE(error.is_null()) << "no error came";
  EXPECT_EQ(error["device_mac"], MAC);
  EXPECT_EQ(error.value("stream_ended", false), true);
  EXPECT_TRUE(error.value("message", std::string()).starts_with("Restart streaming failed, the stream is off: "))
      << error.dump();
  EXPECT_FALSE(ctx->isDataTransfering());
  sensor().set_faults({});
}

// The packets that arrived before a lost link are decoded and handed on before its clean-up closes the data
// context and tells of the loss, as a stop's drain does: the capture holds them, and its replay gives them.
TEST_F(Supervision, PacketsThatArrivedBeforeALostLinkAreDecodedBeforeTheContextCloses) {
  const auto ctx = connected_context();
  ASSERT_TRUE(ctx);
  EventLoop& command = command_loop();
  EventLoop& decoding_loop = *worker->loops().data_loop(std::string(MAC));
  ASSERT_TRUE(test::run_blocking(command, ctx->init(16)));
  ASSERT_TRUE(test::run_blocking(command, ctx->start_streaming()));
  // What the loop's work holds outlives the test's body: the worker ends it only in the fixture's end.
  const auto batches = std::make_shared<std::atomic<std::size_t>>(0);
  ASSERT_TRUE(decoding_loop.spawn(ctx->run_parse_loop([batches](FrameList& frames) { *batches += frames.size(); })));
  // The data loop takes nothing until the clean-up has either closed the context or begun to decode. It
  // is held before the sensor sends: a parse loop that begins late would decode at once what it finds.
  const std::string decoding = "link lost while streaming: decoding the ";
  const auto held = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(decoding_loop.post([held, ctx, decoding, this] {
    held->store(true);
    test::eventually([&] { return !ctx->state()._is_running.load() || log.count_containing(decoding) > 0; }, 60s);
  }));
  ASSERT_TRUE(test::eventually([&] { return held->load(); }));
  sensor().advance(500ms);
  ASSERT_TRUE(test::eventually([&] { return ctx->raw_queue().size() > 0; }));
  sensor().drop_link();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  EXPECT_EQ(ctx->raw_queue().size(), 0u);
  EXPECT_GT(batches->load(), 0u);
  EXPECT_EQ(log.count_containing(decoding), 1u);
}

}  // namespace
}  // namespace sensor
