#include "sensor/radio_worker/radio_worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/radio_worker/fake_handlers.hpp"
#include "tests/radio_worker/sim_worker.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view MAC_A = "AA:AA:AA:AA:AA:AA";
constexpr std::string_view MAC_B = "BB:BB:BB:BB:BB:BB";

RadioWorker::Options quiet_options() {
  RadioWorker::Options o;
  o.file_output_enabled = false;
  o.timings.device_cleanup = 1s;
  return o;
}

class RadioWorkerTest : public ::testing::Test {
 protected:
  // Runs the worker on its own thread, as the process's main thread would.
  void start() {
    runner = std::thread([this] { ended_clean = worker.run(); });
  }
  void join() {
    ASSERT_TRUE(test::eventually([this] { return ended_clean.load().has_value(); }, 20s));
    runner.join();
  }
  ~RadioWorkerTest() override {
    if (runner.joinable()) {
      commands.close();
      runner.join();
    }
  }

  test::JournalCapture log;
  test::FakeCommandSource commands;
  test::FakeSink results, data;
  RadioWorker worker{quiet_options(), {commands, results, data}};
  std::thread runner;
  std::atomic<std::optional<bool>> ended_clean;
};

TEST_F(RadioWorkerTest, AnnouncesTheBackendFirstAndAnswersQueuedCommandsInOrder) {
  for (int i = 0; i < 5; ++i) {
    commands.push({{"type", "pause_replay_bin"}, {"cmd_id", std::to_string(i)}, {"device_mac", MAC_A}});
  }
  commands.push({{"type", "terminate"}});
  start();
  EXPECT_EQ(*results.take(), WireRecord({{"type", "backend_info"}, {"backend", "duver"}, {"transport", ""}}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*results.take())["cmd_id"], std::to_string(i));
  join();
  EXPECT_EQ(ended_clean.load(), true);
  EXPECT_EQ(log.count_containing("[RadioWorker] BLE backend: duver (native)"), 1u);
  EXPECT_EQ(log.count_containing("[RadioWorker] main loop dequeued cmd: terminate, mac=None"), 1u);
}

TEST(RadioWorkerBackend, ADonglePoolIsAnnouncedByItsSpecsInLineAndMessage) {
  test::JournalCapture log;
  test::FakeCommandSource commands;
  test::FakeSink results, data;
  auto options = quiet_options();
  options.backend_info = {{"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2"}};
  RadioWorker worker(options, {commands, results, data});
  commands.push({{"type", "terminate"}});
  EXPECT_TRUE(worker.run());
  EXPECT_EQ(*results.take(), WireRecord({{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2"}}));
  EXPECT_EQ(log.count_containing("[RadioWorker] BLE backend: bumble (['usb:1-1', 'usb:1-2'])"), 1u);
}

// The variable is spelled as the applications that set it spell it.
TEST(RadioWorkerStartUp, OnlyTheExactText1InTheEnvironmentSwitchesTheDataLogOn) {
  constexpr const char* VARIABLE = "BIOLAEN_DATA_LOG_ENABLED";
  const char* outer = std::getenv(VARIABLE);
  const std::optional<std::string> saved = outer ? std::optional<std::string>(outer) : std::nullopt;
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"1", true},   {"", false},
               {"true", false},      {" 1", false}, {"1 ", false}, {"01", false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(VARIABLE, c.value->c_str(), 1);
    } else {
      ::unsetenv(VARIABLE);
    }
    Journal::set_data_log_enabled(!c.on);  // the worker decides, whatever the switch was
    test::FakeCommandSource commands;
    test::FakeSink results, data;
    RadioWorker worker(quiet_options(), {commands, results, data});
    commands.push({{"type", "terminate"}});
    EXPECT_TRUE(worker.run());
    EXPECT_EQ(Journal::is_data_log_enabled(), c.on) << c.value.value_or("<unset>");
  }
  if (saved) {
    ::setenv(VARIABLE, saved->c_str(), 1);
  } else {
    ::unsetenv(VARIABLE);
  }
  Journal::set_data_log_enabled(false);
}

// The dongle hot-plug monitor starts there: a report it makes at once is applied on the main loop.
TEST(RadioWorkerBackend, WhatStartsOnceTheMainLoopIsKnownCanPostToItBeforeAnyCommandIsServed) {
  test::FakeCommandSource commands;
  test::FakeSink results, data;
  auto options = quiet_options();
  RadioWorker* running = nullptr;
  std::vector<std::string> seen;
  options.on_main_loop = [&] {
    const auto main = running->main_loop();
    ASSERT_NE(main, nullptr);
    seen.push_back("started");
    EXPECT_TRUE(main->post([&] { seen.push_back("report applied"); }));
  };
  RadioWorker worker(options, {commands, results, data});
  running = &worker;
  commands.push({{"type", "terminate"}});
  EXPECT_TRUE(worker.run());
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "report applied"}));
}

TEST_F(RadioWorkerTest, AClosedCommandQueueEndsTheWorker) {
  start();
  commands.close();
  join();
  EXPECT_EQ(log.count_containing("command queue closed, exiting"), 1u);
}

TEST_F(RadioWorkerTest, ShutDownCleansEachConnectedDeviceOnItsOwnLoopThenStopsItsLoops) {
  auto connections = std::make_unique<test::FakeConnections>();
  auto* fake = connections.get();
  fake->connected = {std::string(MAC_B), std::string(MAC_A)};
  fake->on_cleanup = [fake](std::string mac, bool disconnect_client) -> asio::awaitable<void> {
    fake->seen.note("cleanup " + mac + (disconnect_client ? " disconnect" : " lost") + " on " + current_thread_name());
    if (mac == MAC_A) co_await sleep_for(30s);  // overruns its bound
  };
  worker.install(std::move(connections));
  for (auto mac : {MAC_A, MAC_B, std::string_view("CC:CC:CC:CC:CC:CC")}) worker.loops().ensure_device_loops(std::string(mac));
  commands.push({{"type", "terminate"}});
  start();
  join();
  EXPECT_EQ(ended_clean.load(), true);
  EXPECT_EQ(fake->seen.notes(), (std::vector<std::string>{
                                    "cleanup " + std::string(MAC_B) + " lost on " + std::string(MAC_B) + "_event",
                                    "cleanup " + std::string(MAC_A) + " lost on " + std::string(MAC_A) + "_event",
                                }));
  EXPECT_EQ(log.count_containing("shutdown: cleaning up device "), 2u);
  EXPECT_EQ(log.count_containing("[RadioWorker] Unexpected error"), 1u);  // A's clean-up timed out
  EXPECT_TRUE(worker.loops().device_macs().empty());  // the never-connected device's loops too
}

// An end the application did not ask for with "terminate" (a signal from outside, which the application's
// own end sends too, or its command queue gone) is the loss of the worker for each sensor it held: each
// sensor's handle is told so, after its clean-up.
TEST(RadioWorkerEnd, OnlyAnEndTheApplicationDidNotAskForTellsEachConnectedSensorTheWorkerIsGone) {
  enum class End { terminate, signal, queue_closed };
  const struct {
    End end;
    bool told;
  } cases[] = {{End::terminate, false}, {End::signal, true}, {End::queue_closed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    test::FakeCommandSource commands;
    test::FakeSink results, data;
    RadioWorker worker(quiet_options(), {commands, results, data});
    auto connections = std::make_unique<test::FakeConnections>();
    connections->connected = {std::string(MAC_B), std::string(MAC_A)};
    connections->on_cleanup = [](std::string, bool) -> asio::awaitable<void> { co_return; };
    worker.install(std::move(connections));
    for (auto mac : {MAC_A, MAC_B}) worker.loops().ensure_device_loops(std::string(mac));
    std::thread runner([&] { worker.run(); });
    ASSERT_TRUE(test::eventually([&] { return worker.main_loop() != nullptr; }));
    switch (c.end) {
      case End::terminate:
        commands.push({{"type", "terminate"}});
        break;
      case End::signal:
        worker.application_gone();
        break;
      case End::queue_closed:
        commands.close();
        break;
    }
    runner.join();
    std::vector<WireRecord> errors;
    while (auto msg = results.take(0s))
      if ((*msg)["type"] == "error") errors.push_back(std::move(*msg));
    std::vector<WireRecord> expected;
    if (c.told) {
      for (auto mac : {MAC_B, MAC_A})
        expected.push_back({{"type", "error"}, {"device_mac", mac}, {"message", "the radio worker is gone"}});
    }
    EXPECT_EQ(errors, expected);
  }
}

class ApplicationGone : public test::SimWorker {};

// The application's end reaches the worker two ways at once, its signal and its command queue closing: the
// open capture is ended once, and kept. The signal's call only hands the work to the main loop, so the thread
// that took the signal is never held by a protocol loop, here one that is busy until the test lets it go.
TEST_F(ApplicationGone, BothWaysAtOnceEndTheCaptureOnceAndTheSignalsCallWaitsForNoLoop) {
  worker_options.timings.capture_keep = 10min;  // the capture ends when its loop is let go, not at this bound
  start();
  ASSERT_TRUE(connect_sensor());
  const auto device = worker->devices().find(std::string(MAC));
  ASSERT_TRUE(device && device->protocol_loop);
  std::promise<void> release;
  ASSERT_TRUE(device->protocol_loop->post([let_go = release.get_future()] { let_go.wait_for(60s); }));

  auto signalled = std::async(std::launch::async, [this] { worker->application_gone(); });
  commands.close();
  const bool returned = signalled.wait_for(20s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned) << "the signal's call waited for the protocol loop";
  runner.join();
  EXPECT_EQ(log.count_containing("[RadioWorker] worker ending, capture kept at "), 2u);  // the device log's line and its controller copy
  ASSERT_EQ(captures_left(), 1u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path()))
    if (entry.path().extension() == ".bin") std::filesystem::remove(entry.path());
}

TEST_F(RadioWorkerTest, ProducersWaitingForRoomAreReleasedByTerminate) {
  // Nobody reads the data queue: a batch producer ends up waiting for room.
  test::FakeSink tiny_data(1);
  RadioWorker blocked{quiet_options(), {commands, results, tiny_data}};
  std::atomic<int> published{0};
  std::thread producer([&] {
    for (int i = 0; i < 2100; ++i, ++published) {
      blocked.publisher().publish("signal_frame", {{"device_mac", MAC_A}, {"data", WireRecord::array()}});
    }
  });
  ASSERT_TRUE(test::eventually([&] { return published.load() == 2001; }));
  std::thread run([&] { blocked.run(); });
  commands.push({{"type", "terminate"}});
  producer.join();  // released by the exit flag
  run.join();
  EXPECT_EQ(published.load(), 2100);
}

asio::awaitable<std::string> thread_name() { co_return current_thread_name(); }

TEST(WorkerLoops, LoopsAreMadeOnceNamedAfterTheirDeviceAndStoppedWithTheirBatteryPoll) {
  WorkerLoops loops(2s);
  EXPECT_EQ(loops.scan_loop(), loops.scan_loop());
  EXPECT_EQ(test::run_blocking(*loops.scan_loop(), thread_name()), "scan_event");
  const std::string mac(MAC_A);
  loops.ensure_device_loops(mac);
  const auto command = loops.command_loop(mac);
  const auto lock = loops.cleanup_lock(mac);
  loops.ensure_device_loops(mac);
  EXPECT_EQ(loops.command_loop(mac), command);
  EXPECT_EQ(loops.cleanup_lock(mac), lock);
  EXPECT_EQ(test::run_blocking(*command, thread_name()), mac + "_event");
  EXPECT_EQ(test::run_blocking(*loops.data_loop(mac), thread_name()), mac + "_data_event");
  EXPECT_EQ(test::run_blocking(*loops.kavrin_loop(), thread_name()), "kavrin_event");

  const TaskHandle poll = command->spawn(sleep_for(30s));
  EXPECT_FALSE(loops.replace_battery_task(mac, poll));
  EXPECT_TRUE(loops.stop_device_loops(mac));
  EXPECT_TRUE(test::eventually([&] { return poll.done(); }));
  EXPECT_TRUE(command->closed());
  EXPECT_EQ(loops.command_loop(mac), nullptr);
  EXPECT_TRUE(loops.stop_device_loops("11:22:33:44:55:66"));  // none: nothing to do

  // A device whose data loop closed gets both loops and its lock anew.
  loops.ensure_device_loops(mac);
  const auto first = loops.command_loop(mac);
  loops.data_loop(mac)->stop();
  loops.ensure_device_loops(mac);
  EXPECT_NE(loops.command_loop(mac), first);
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(loops.stop_all());
}

// Devices take the protocol loops in turn, so one thread does not take in every sensor's notifications.
TEST(WorkerLoops, DevicesShareTheProtocolLoopsInTurnAndEachKeepsItsOwn) {
  WorkerLoops loops(2s);
  EXPECT_EQ(loops.protocol_loop(std::string(MAC_A)), nullptr);  // no loops yet
  std::vector<std::string> macs;
  std::set<std::shared_ptr<EventLoop>> distinct;
  for (std::size_t i = 0; i <= WorkerLoops::PROTOCOL_LOOPS; ++i) {
    macs.push_back(fmt::format("C0:00:00:00:00:{:02X}", i));
    loops.ensure_device_loops(macs.back());
    distinct.insert(loops.protocol_loop(macs.back()));
  }
  EXPECT_EQ(distinct.size(), WorkerLoops::PROTOCOL_LOOPS);
  EXPECT_EQ(loops.protocol_loop(macs[0]), loops.kavrin_loop());
  EXPECT_EQ(loops.protocol_loop(macs.back()), loops.kavrin_loop());  // round again
  EXPECT_EQ(test::run_blocking(*loops.protocol_loop(macs[1]), thread_name()), "kavrin_event_1");

  // Loops made again for a device whose data loop closed: the same protocol loop.
  const auto before = loops.protocol_loop(macs[2]);
  loops.data_loop(macs[2])->stop();
  loops.ensure_device_loops(macs[2]);
  EXPECT_EQ(loops.protocol_loop(macs[2]), before);

  EXPECT_TRUE(loops.stop_all());
  for (const auto& loop : distinct) EXPECT_TRUE(loop->closed());
}

}  // namespace
}  // namespace sensor
