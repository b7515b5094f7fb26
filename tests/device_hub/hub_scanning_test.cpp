// Scanning through the hub: single scans, continuous passes and the registry entries they make.

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/toolbox/clock_stamps.hpp"
#include "tests/device_hub/hub_fixture.hpp"
#include "tests/support/recorder.hpp"

namespace sensor::test {
namespace {

// Answers each single scan with `devices` (a list, so that one device stays a list of one with every
// compiler: a braced single record would copy the record itself).
void answer_scans(FakeWorker& worker, std::vector<WireRecord> devices) {
  worker.on("scan_once", [devices](const WireRecord&, FakeWorker& w) {
    w.publish({{"type", "scan_once_result"}, {"devices", devices}});
  });
}

// The `nth` "start_scan" the worker took (from 1).
WireRecord nth_pass_request(const FakeWorker& worker, std::size_t nth) {
  std::size_t seen = 0;
  for (const auto& cmd : worker.commands())
    if (cmd.value("type", std::string()) == "start_scan" && ++seen == nth) return cmd;
  ADD_FAILURE() << "no start_scan number " << nth;
  return WireRecord::object();
}

// The answer of the pass `request` asked for: it carries the request's scanning session back.
WireRecord pass_answer(const WireRecord& request, std::vector<WireRecord> devices) {
  return {{"type", "devices"}, {"devices", std::move(devices)}, {"cmd_id", request.value("cmd_id", WireRecord())}};
}

// Shared with the device-found callback, which may still run for a pass answered after stopScan.
struct Passes {
  std::mutex m;
  std::vector<std::vector<BLEDevice>> seen;

  std::size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

std::shared_ptr<Passes> collect_passes(DeviceHub& hub) {
  auto passes = std::make_shared<Passes>();
  hub.onDeviceFoundCallback([passes](std::vector<BLEDevice> devices) {
    std::lock_guard lock(passes->m);
    passes->seen.push_back(std::move(devices));
  });
  return passes;
}

// Runs `call` on `threads` threads released together; their answers.
std::vector<bool> at_once(int threads, const std::function<bool()>& call) {
  std::latch ready(threads + 1);
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < threads; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      ready.arrive_and_wait();
      return call();
    }));
  }
  ready.arrive_and_wait();
  std::vector<bool> result;
  for (auto& answer : answers) result.push_back(answer.get());
  return result;
}

// Holds the worker's commands and sends more until one finds the command queue full; false when the queue
// took every command.
bool fill_command_queue(FakeWorker& worker, const JournalCapture& journal) {
  worker.hold_commands();
  const WireRecord filler{{"type", "set_debug_enabled"}, {"enabled", true}};
  const auto full = journal.count_containing("Command queue full");
  for (int sent = 0; journal.count_containing("Command queue full") == full; ++sent) {
    if (sent == 1000) return false;
    worker.link->send_command(filler);
  }
  return true;
}

TEST_F(HubTest, ASingleScanRegistersItsDevicesAndASecondOneUpdatesTheSignalStrengthInPlace) {
  answer_scans(worker, {scan_record(A, "EMG-A", -70), scan_record(B, "EMG-B", -60)});
  const auto first = hub->scan(ANSWERED);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Address, A);
  EXPECT_EQ(first[1].Name, "EMG-B");
  const auto handle = hub->getSensor(A);
  ASSERT_TRUE(handle);

  answer_scans(worker, {scan_record(A, "EMG-A", -40)});
  const auto second = hub->scan(ANSWERED);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].RSSI, -40);
  EXPECT_EQ(hub->getSensor(A), handle);  // the same handle, its record updated
  EXPECT_EQ(handle->BLEDevice().RSSI, -40);
  EXPECT_EQ(worker.launches.load(), 1);
}

TEST_F(HubTest, AScanTellsAHandleMadeBeforeItWhereItsSensorIsSoThatItsConnectCanReachIt) {
  const auto handle = hub->requireSensor(BLEDevice("", A, 0));
  WireRecord seen = scan_record(A, "EMG-A", -70);
  seen["address"] = "11:22:33:44:55:66";
  seen["service_data"] = {{"0000ffd0-0000-1000-8000-00805f9b34fb", "0a0000000000c0"}};
  answer_scans(worker, {seen});
  const auto found = hub->scan(ANSWERED);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "EMG-A");
  EXPECT_EQ(found[0].RSSI, -70);
  EXPECT_EQ(hub->getSensor(A), handle);

  worker.answer_all("connect", {{"success", false}, {"result", "Connection failed"}});
  EXPECT_EQ(handle->connect(), false);
  ASSERT_TRUE(worker.wait_for("connect"));
  for (const auto& cmd : worker.commands()) {
    if (cmd.value("type", std::string()) != "connect") continue;
    EXPECT_EQ(cmd["device_address"], "11:22:33:44:55:66");
    EXPECT_EQ(cmd["name"], "EMG-A");
    EXPECT_EQ(cmd["service_data"], seen["service_data"]);
  }
}

TEST_F(HubTest, APeriodNoScanMayAskForIsRefusedAtOnceAndASentScanCarriesItsDeadline) {
  for (const int period : {-5, 86'400'001}) {
    EXPECT_TRUE(hub->scan(period).empty()) << period;
    EXPECT_FALSE(hub->startScan(period)) << period;
    EXPECT_EQ(journal.count_containing(
                  fmt::format("scan refused: period must be a number of milliseconds from 0 to 86400000, got {}", period)),
              1u);
    EXPECT_EQ(journal.count_containing(fmt::format(
                  "startScan refused: period must be a number of milliseconds from 0 to 86400000, got {}", period)),
              1u);
  }
  EXPECT_FALSE(hub->isScanning());
  EXPECT_EQ(worker.launches.load(), 0);  // nothing sent: no worker needed

  answer_scans(worker, {});
  const auto sent = steady_ms(std::chrono::steady_clock::now());
  hub->scan(ANSWERED);
  const auto cmd = worker.commands().at(0);
  EXPECT_EQ(cmd["type"], "scan_once");
  // The scan's own wait: its period and margin, and the worker's start, which this scan waited for.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::milliseconds(ANSWERED) + test_hub_timings().scan_margin + test_hub_timings().worker_start)
                        .count();
  EXPECT_GE(cmd.value("deadline_ms", std::int64_t{0}), sent + wait);
  EXPECT_LE(cmd.value("deadline_ms", std::int64_t{0}), steady_ms(std::chrono::steady_clock::now()) + wait);
}

// The ids the single scans were sent with, in order.
std::vector<WireRecord> scan_ids(const FakeWorker& worker) {
  std::vector<WireRecord> ids;
  for (const auto& cmd : worker.commands()) {
    if (cmd.value("type", std::string()) == "scan_once") ids.push_back(cmd.value("cmd_id", WireRecord()));
  }
  return ids;
}

TEST_F(HubTest, ALateAnswerToATimedOutScanDoesNotAnswerTheNextOne) {
  EXPECT_TRUE(hub->scan(50).empty());  // the worker stays silent: the scan times out
  ASSERT_TRUE(worker.wait_for("scan_once"));
  const WireRecord late_id = scan_ids(worker).at(0);
  ASSERT_TRUE(late_id.is_string());
  worker.on("scan_once", [late_id](const WireRecord& cmd, FakeWorker& w) {
    w.publish({{"type", "scan_once_result"}, {"cmd_id", late_id}, {"devices", {scan_record(A, "EMG-A", -70)}}});
    w.publish({{"type", "scan_once_result"}, {"cmd_id", cmd.at("cmd_id")},
               {"devices", {scan_record(B, "EMG-B", -60)}}});
  });
  const auto found = hub->scan(ANSWERED);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Address, B);
  EXPECT_NE(scan_ids(worker).at(1), late_id);
  EXPECT_TRUE(hub->getSensor(A));  // the late answer's devices are still registered
}

// The worker's start may take seconds on a loaded machine; the scan that started it waits for it.
class SlowWorkerStart : public HubTest {
 protected:
  static detail::HubTimings timings() {
    auto timings = test_hub_timings();
    timings.worker_start = 60s;
    return timings;
  }
  SlowWorkerStart() : HubTest(timings()) {}
};

TEST_F(SlowWorkerStart, AScanWaitsForTheWorkerItStartedAndOnceItIsUpOnlyForItsOwnBound) {
  worker.on("scan_once", [](const WireRecord& cmd, FakeWorker& w) {
    std::this_thread::sleep_for(1s);  // comes up well after the scan's margin and period (350 ms)
    w.publish({{"type", "backend_info"}, {"backend", "duver"}});
    w.publish({{"type", "scan_once_result"}, {"cmd_id", cmd.at("cmd_id")}, {"devices", {scan_record(A, "EMG-A", -70)}}});
  });
  EXPECT_EQ(hub->scan(50).size(), 1u);

  worker.on("scan_once", [](const WireRecord&, FakeWorker&) {});  // silent from now on
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub->scan(50).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);  // its 350 ms, not the worker's start
}

TEST_F(HubTest, MalformedScanRecordsAreSkippedOrMendedWithoutLosingTheRestOfTheResult) {
  WireRecord no_mac = scan_record(A, "x", -1);
  no_mac.erase("mac");
  WireRecord empty_mac = scan_record("", "y", -1);
  WireRecord nameless = scan_record(A, nullptr, -55);
  nameless.erase("name");
  answer_scans(worker, {no_mac, empty_mac, nameless, scan_record(B, "EMG-B", -60), 17});
  const auto found = hub->scan(ANSWERED);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Address, A);
  EXPECT_EQ(found[0].Name, "");  // a device that advertises no name
  EXPECT_EQ(found[1].Address, B);
}

TEST_F(HubTest, AScanWithoutAnswerEndsEmptyAfterItsWaitAndTheAwaitableFormCompletesOnTheCallersLoop) {
  EXPECT_TRUE(hub->scan(50).empty());

  answer_scans(worker, {scan_record(A, "EMG-A", -70)});
  // Never destroyed: the thread that completes a scan may still be leaving its post when run() returns.
  static asio::io_context& caller = *new asio::io_context;
  std::thread::id completed_on;
  std::vector<BLEDevice> found;
  hub->asyncScan(ANSWERED, asio::bind_executor(caller, [&](std::exception_ptr e, std::vector<BLEDevice> devices) {
                   EXPECT_FALSE(e);
                   completed_on = std::this_thread::get_id();
                   found = std::move(devices);
                 }));
  caller.run();  // the outstanding completion keeps it running
  caller.restart();
  asio::co_spawn(caller, hub->asyncScan(ANSWERED), [&](std::exception_ptr e, std::vector<BLEDevice> devices) {
    EXPECT_FALSE(e);
    EXPECT_EQ(devices.size(), 1u);
  });
  caller.run();
  EXPECT_EQ(completed_on, std::this_thread::get_id());
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(HubTest, EveryScanCompletesOnceAndEmptyWhenItsRequestCannotLeaveOrTheKitIsTerminated) {
  ASSERT_TRUE(hub->startScan(100));  // the worker runs
  hub->stopScan();
  worker.worker()->queues.commands().close();  // and its end of the command queue is gone
  ASSERT_TRUE(eventually([&] {
    try {
      worker.link->send_command({{"type", "stop_scan"}});
      return false;
    } catch (const QueueClosedError&) {
      return true;
    }
  }));
  std::atomic<int> completions{0};
  const auto count = [&](std::exception_ptr e, std::vector<BLEDevice> devices) {
    EXPECT_FALSE(e);
    EXPECT_TRUE(devices.empty());
    ++completions;
  };
  hub->asyncScan(100, count);
  EXPECT_TRUE(hub->scan(100).empty());
  hub->terminate();
  hub->asyncScan(100, count);
  EXPECT_TRUE(hub->scan(100).empty());
  EXPECT_EQ(completions.load(), 2);
  EXPECT_EQ(journal.count_containing("scan failed: the kit has been terminated"), 2u);
}

// A continuous scan whose first pass cannot be asked for (the command queue is full) is not on: startScan says
// so, and a later one, with room, starts it. A single scan that cannot be asked for ends at once, empty,
// rather than after its period and margin.
TEST_F(HubTest, StartScanWhoseCommandFindsTheQueueFullAnswersFalseAndLeavesScanningOff) {
  ASSERT_TRUE(fill_command_queue(worker, journal)) << "the command queue took every command";
  EXPECT_FALSE(hub->startScan(100));
  EXPECT_FALSE(hub->isScanning());
  EXPECT_EQ(journal.count_containing("[WorkerLink] Command queue full"), 2u);
  auto single = hub->asyncScan(ANSWERED, asio::use_future);
  ASSERT_EQ(single.wait_for(20s), std::future_status::ready) << "the scan waited for an answer that cannot come";
  EXPECT_TRUE(single.get().empty());
  EXPECT_EQ(journal.count_containing("[WorkerLink] Command queue full"), 3u);

  worker.release_commands();
  ASSERT_TRUE(eventually([&] { return hub->startScan(100); }));  // once the worker has made room
  EXPECT_TRUE(hub->isScanning());
  ASSERT_TRUE(worker.wait_for("start_scan"));
  EXPECT_EQ(worker.count("start_scan"), 1u);
}

// A pass whose request for the next finds the command queue full ends scanning, logged, since no pass would
// follow: isScanning() says so, and the next startScan, once there is room, sends its pass.
TEST_F(HubTest, APassWhoseNextCannotBeAskedForEndsScanningAndTheNextStartScanSendsItsPass) {
  ASSERT_TRUE(hub->startScan(100));
  ASSERT_TRUE(worker.wait_for("start_scan"));
  const WireRecord request = nth_pass_request(worker, 1);
  ASSERT_TRUE(fill_command_queue(worker, journal)) << "the command queue took every command";
  // Credits the worker gave back before it was held may still make room for a request or two.
  const auto full = journal.count_containing("Command queue full");
  for (int pass = 0; journal.count_containing("Command queue full") == full; ++pass) {
    ASSERT_LT(pass, 100) << "the command queue took every request for a pass";
    publish_and_settle(pass_answer(request, {}));
  }
  EXPECT_FALSE(hub->isScanning());
  EXPECT_EQ(journal.count_containing("Scanning stopped: its next pass could not be asked for"), 1u);

  worker.release_commands();
  ASSERT_TRUE(eventually([&] { return hub->startScan(100); }));  // once the worker has made room
  const auto asked_anew = [&] {
    const auto taken = worker.commands();
    return std::any_of(taken.begin(), taken.end(), [&](const WireRecord& cmd) {
      return cmd.value("type", std::string()) == "start_scan" &&
             cmd.value("cmd_id", WireRecord()) != request.value("cmd_id", WireRecord());
    });
  };
  EXPECT_TRUE(eventually(asked_anew)) << "startScan sent no pass";
}

TEST_F(HubTest, ContinuousPassesSkipNewNamelessDevicesAndChainUntilStopScan) {
  const auto passes = collect_passes(*hub);
  EXPECT_TRUE(hub->hasDeviceFoundCallback());
  ASSERT_TRUE(hub->startScan(100));
  EXPECT_TRUE(hub->startScan(999));  // already on: nothing sent
  ASSERT_TRUE(worker.wait_for("start_scan"));
  EXPECT_EQ(worker.count("start_scan"), 1u);
  EXPECT_EQ(worker.commands()[0].value("period", 0), 100);

  worker.publish(pass_answer(nth_pass_request(worker, 1), {scan_record(A, "", -70), scan_record(B, "EMG-B", -60)}));
  ASSERT_TRUE(worker.wait_for("start_scan", 2));  // one further pass per answer
  EXPECT_EQ(nth_pass_request(worker, 2), nth_pass_request(worker, 1));  // the same session, the same period
  EXPECT_EQ(hub->getSensor(A), nullptr);
  EXPECT_EQ(journal.count_containing("skip nameless device: " + A), 1u);
  ASSERT_TRUE(eventually([&] { return passes->count() == 1; }));
  {
    std::lock_guard lock(passes->m);
    EXPECT_EQ(passes->seen[0][0].Address, B);
  }

  // A known device is listed whatever its name, with its new signal strength.
  WireRecord known = scan_record(B, nullptr, -30);
  worker.publish(pass_answer(nth_pass_request(worker, 2), {known}));
  ASSERT_TRUE(worker.wait_for("start_scan", 3));
  EXPECT_EQ(hub->getSensor(B)->BLEDevice().RSSI, -30);

  hub->stopScan();
  EXPECT_FALSE(hub->isScanning());
  ASSERT_TRUE(worker.wait_for("stop_scan"));
  publish_and_settle(pass_answer(nth_pass_request(worker, 3), {scan_record(A, "EMG-A", -20)}));  // the pass still running
  EXPECT_TRUE(hub->getSensor(A));
  EXPECT_EQ(worker.count("start_scan"), 3u);  // no pass after stopScan
}

// A stop and a start within one pass: the pass that was running still answers, handed to the application,
// but asks for nothing, since its session has ended; only the new session's passes chain.
TEST_F(HubTest, APassOfAnEndedScanningSessionIsHandedOnAndAsksForNoFurtherPass) {
  const auto passes = collect_passes(*hub);
  ASSERT_TRUE(hub->startScan(100));
  hub->stopScan();
  ASSERT_TRUE(hub->startScan(200));
  ASSERT_TRUE(worker.wait_for("start_scan", 2));
  const WireRecord ended = nth_pass_request(worker, 1);
  const WireRecord current = nth_pass_request(worker, 2);
  ASSERT_NE(ended["cmd_id"], current["cmd_id"]);

  publish_and_settle(pass_answer(ended, {scan_record(A, "EMG-A", -70)}));
  publish_and_settle({{"type", "devices"}, {"devices", {scan_record(A, "EMG-A", -70)}}});  // of no session
  EXPECT_EQ(worker.count("start_scan"), 2u);
  EXPECT_TRUE(hub->getSensor(A));
  EXPECT_TRUE(eventually([&] { return passes->count() == 2; }));

  worker.publish(pass_answer(current, {scan_record(B, "EMG-B", -60)}));
  ASSERT_TRUE(worker.wait_for("start_scan", 3));
  EXPECT_EQ(nth_pass_request(worker, 3), current);  // the session on, with its period
  publish_and_settle({{"type", "backend_info"}, {"backend", "duver"}});
  EXPECT_EQ(worker.count("start_scan"), 3u);
}

// stopScan and a pass's request for the next take turns: a stop made while the request is on its way returns
// only once it is on the queue, so the worker takes the stop after it and the stop ends the pass it asked for
// (on the dongle back end a pass asked for after the stop would wait for a dongle and be handed on long after).
TEST_F(HubTest, AStopMadeWhileAPassAsksForTheNextWaitsForThatRequestAndReachesTheWorkerAfterIt) {
  ASSERT_TRUE(hub->startScan(100));
  ASSERT_TRUE(worker.wait_for("start_scan"));
  Recorder<bool> held;
  std::promise<void> release;
  core().set_next_pass_pause([&held, released = release.get_future().share()] {
    held.add(true);
    released.wait_for(20s);  // bounded: a failing case cannot hold the intake
  });
  worker.publish(pass_answer(nth_pass_request(worker, 1), {}));
  const bool was_held = held.wait_size(1);
  std::future<void> stopped;
  if (was_held) {
    stopped = std::async(std::launch::async, [&] { hub->stopScan(); });
    EXPECT_TRUE(eventually([&] { return journal.count_containing("stopScan called") == 1; }));
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stopScan did not wait for the request";
  }
  release.set_value();
  core().set_next_pass_pause({});  // returns once the held request has been put
  ASSERT_TRUE(was_held);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(worker.wait_for("stop_scan"));
  EXPECT_EQ(worker.command_types(), (std::vector<std::string>{"start_scan", "start_scan", "stop_scan"}));
}

// startScan calls made at once: each answers true only while scanning is on with its pass asked for. With
// room on the queue every call answers true and one pass is asked for; with the queue full none is, and
// no call answers true for another's claim that then fails.
TEST_F(HubTest, StartScanCallsMadeAtOnceAnswerTrueOnlyWhileScanningIsOnWithItsPassAskedFor) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 40;
  ASSERT_TRUE(hub->startScan(100));  // the worker runs
  hub->stopScan();
  for (int round = 1; round <= ROUNDS; ++round) {
    const auto answers = at_once(THREADS, [&] { return hub->startScan(100); });
    EXPECT_EQ(std::count(answers.begin(), answers.end(), true), THREADS) << round;
    hub->stopScan();
  }
  ASSERT_TRUE(worker.wait_for("stop_scan", ROUNDS + 1));
  EXPECT_EQ(worker.count("start_scan"), ROUNDS + 1u);

  ASSERT_TRUE(fill_command_queue(worker, journal)) << "the command queue took every command";
  // Credits the worker gave back before it was held may still make room for a command or two.
  std::size_t asked = ROUNDS + 1;
  for (int round = 1; round <= ROUNDS; ++round) {
    const auto answers = at_once(THREADS, [&] { return hub->startScan(100); });
    const bool on = std::count(answers.begin(), answers.end(), true) > 0;
    EXPECT_EQ(hub->isScanning(), on) << round;
    if (!on) continue;
    ++asked;
    hub->stopScan();
  }
  worker.release_commands();
  const WireRecord last{{"type", "set_debug_enabled"}, {"enabled", false}};
  ASSERT_TRUE(eventually([&] {
    worker.link->send_command(last);  // again until the queue has room for it
    const auto taken = worker.commands();
    return std::find(taken.begin(), taken.end(), last) != taken.end();
  }));
  EXPECT_EQ(worker.count("start_scan"), asked);
}

}  // namespace
}  // namespace sensor::test
