// The hub's spine: the worker's start, message routing, the registry, the settings it forwards, the
// kit queries and shut-down.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <asio/use_future.hpp>

#include "sensor/journal/journal.hpp"
#include "tests/device_hub/hub_fixture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {
namespace {

// Drives a hub whose radio worker is played by the test and checks what leaves it as commands,
// results, callbacks, log lines and thread names. Commands travel from the hub or a handle to the
// fake worker; its published records come back through the hub's intake into back-end state and
// handles. That return path is asynchronous, so tests poll with `eventually` or use
// `publish_and_settle` before they look at state. Most cases first call `startScan`, because it
// launches the worker and a connect does not. The later cases end the hub or the worker while
// requests are still open.
TEST_F(HubTest, TheWorkersFirstAnnouncementIsNotLostAndConcurrentFirstCallsStartOneWorker) {
  worker.greeting = WireRecord{{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2"}};
  EXPECT_EQ(hub->getBLEBackendName(), "duver");
  std::vector<std::thread> callers;
  // Four threads race for the first launch. Each call needs a running worker, so a launch not
  // guarded by the hub would show as a count above 1.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { hub->startScan(100); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(worker.launches.load(), 1);
  // The name is set before the line is logged: wait for the line, then check both.
  const auto announced = "[DeviceHub] BLE backend: bumble usb:1-1,usb:1-2";
  ASSERT_TRUE(eventually([&] { return journal.count_containing(announced) == 1u; }));
  EXPECT_EQ(hub->getBLEBackendName(), "bumble");
  EXPECT_EQ(_ble_backend_name.get(), "bumble");

  // Published alone: settling restores the name read just after publishing, which may already be this
  // message's "duver" and would log the line again.
  worker.publish({{"type", "backend_info"}});
  // With neither `backend` nor `transport` in the record, the name falls back to "duver" and the
  // transport prints as nothing, hence the trailing space in the expected line.
  EXPECT_TRUE(eventually([&] { return journal.count_containing("[DeviceHub] BLE backend: duver ") == 1u; }));
}

// Why the worker can neither scan nor connect reaches the application: readable, and as an error in
// the log, with no back end named while none serves.
TEST_F(HubTest, AnUnusableBackEndIsReadableAndLoggedAsAnError) {
  worker.greeting = WireRecord{{"type", "backend_info"}, {"backend", ""}, {"transport", ""}, {"error", "no BLE back end: none"}};
  EXPECT_EQ(hub->getBLEBackendError(), "");
  hub->startScan(100);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : journal.lines())
      if (line.level == "ERROR" && line.text == "[DeviceHub] no BLE back end: none") return true;
    return false;
  }));
  EXPECT_EQ(hub->getBLEBackendError(), "no BLE back end: none");
  EXPECT_EQ(hub->getBLEBackendName(), "");
  // The announcement line is logged for a usable back end only; an empty name must not produce
  // one.
  EXPECT_EQ(journal.count_containing("BLE backend:"), 0u);
  // A back end that serves again clears the reason.
  worker.publish({{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1"}});
  // Both values are polled together, since the record is taken in on another thread.
  EXPECT_TRUE(eventually([&] { return hub->getBLEBackendError().empty() && hub->getBLEBackendName() == "bumble"; }));
}

// A connect refused before it reaches a sensor says why: in the log at error level and to the handle's
// onErrorCallback.
class ConnectRefusal : public HubTest {
 protected:
  // Connects a handle of A and returns what its onErrorCallback was told.
  std::vector<std::string> connect_errors(bool& connected) {
    const auto handle = hub->requireSensor(BLEDevice("EMG", A, -50));
    std::mutex m;
    std::vector<std::string> errors;
    // The callback may run on a thread other than the test's, so the mutex guards `errors` here,
    // in the poll and in the final copy.
    handle->onErrorCallback([&](DeviceHandle&, const std::string& text) {
      std::lock_guard lock(m);
      errors.push_back(text);
    });
    // `connect` returns an optional. `value_or(true)` turns a missing answer into "connected", so
    // the callers' EXPECT_FALSE also rejects a connect that ended without a definite refusal.
    connected = handle->connect().value_or(true);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !errors.empty();
    }));
    EXPECT_FALSE(handle->isReady());
    std::lock_guard lock(m);
    return errors;
  }
  // Matches a substring, but only in lines at ERROR level; the same text logged as a warning does
  // not count.
  bool logged_error(const std::string& text) {
    for (const auto& line : journal.lines())
      if (line.level == "ERROR" && line.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ConnectRefusal, BeforeAnyScanNoWorkerRunsAndNoneIsStarted) {
  // Starts as true so that the check below passes only if `connect_errors` really wrote false.
  bool connected = true;
  EXPECT_EQ(connect_errors(connected), std::vector<std::string>{"no radio worker runs yet: scan first"});
  EXPECT_FALSE(connected);
  EXPECT_TRUE(logged_error("connect failed: no radio worker runs yet: scan first: " + A));
  // A connect must not launch the worker as a side effect; the refusal tells the application to
  // scan first.
  EXPECT_EQ(worker.launches.load(), 0);
}

TEST_F(ConnectRefusal, WithoutABackEndTheWorkersReasonReachesTheApplication) {
  worker.greeting = WireRecord{{"type", "backend_info"}, {"backend", ""}, {"transport", ""}, {"error", "no BLE back end: none"}};
  // The worker's own answer is a different text. The expectation below therefore shows that the
  // back end's reason takes its place in the callback and the log.
  worker.answer_all("connect", {{"success", false}, {"result", "Device not found in scanned devices"}});
  ASSERT_TRUE(hub->startScan(100));
  // The greeting arrives asynchronously. Connecting before it is taken in could yield the worker's
  // plain answer instead of the reason.
  ASSERT_TRUE(eventually([&] { return hub->getBLEBackendError() == "no BLE back end: none"; }));
  bool connected = true;
  EXPECT_EQ(connect_errors(connected), std::vector<std::string>{"no BLE back end: none"});
  EXPECT_FALSE(connected);
  EXPECT_TRUE(logged_error("connect failed: no BLE back end: none: " + A));
  // A back end that serves again: a refusal carries only the worker's answer.
  publish_and_settle({{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1"}});
  EXPECT_EQ(_ble_backend_error.get(), "");
}

TEST_F(ConnectRefusal, AMalformedMacGetsNoHandleAndTheReasonIsLogged) {
  // The samples are free text, an empty string, five pairs instead of six, a digit outside
  // hexadecimal (G), dashes for colons, and six pairs with a colon too many.
  for (const std::string text : {"not-a-mac", "", "C0:00:00:00:00", "C0:00:00:00:00:0G", "C0-00-00-00-00-0A",
                                 "C0:00:00:00:00:0A:"}) {
    EXPECT_EQ(hub->requireSensor(BLEDevice("EMG", text, -50)), nullptr) << text;
    EXPECT_EQ(hub->getSensor(text), nullptr) << text;
    EXPECT_TRUE(logged_error("requireSensor refused: not a MAC address (six hexadecimal pairs joined by ':'): \"" +
                             text + "\""))
        << text;
  }
  // Lower-case digits are well formed, so the check must not refuse them.
  EXPECT_NE(hub->requireSensor(BLEDevice("EMG", "c0:00:00:00:00:0a", -50)), nullptr);
}

// However the application writes the MAC, the handle speaks to the worker in the scans' upper case.
TEST_F(HubTest, AHandleRequiredInLowerCaseIsTheSensorsOneHandleForCommandsAndMessages) {
  ASSERT_TRUE(hub->startScan(100));
  const auto handle = hub->requireSensor(BLEDevice("EMG", "c0:00:00:00:00:0a", -50));
  EXPECT_EQ(handle->BLEDevice().Address, A);
  // The fake worker reports both states under the upper-case address before it answers. They reach
  // the handle only if it is registered under that spelling, although it was required in lower
  // case.
  worker.on("connect", [](const WireRecord& cmd, FakeWorker& w) {
    w.state(A, "Connected");
    w.state(A, "Ready");
    w.answer(cmd, {{"success", true}, {"result", true}, {"chip_type", 0}});
  });
  EXPECT_EQ(handle->connect(), true);
  EXPECT_TRUE(eventually([&] { return handle->isReady(); }));
  // The scan's commands are recorded too, so only the connect is checked for the address it
  // carries.
  for (const auto& cmd : worker.commands()) {
    if (cmd.value("type", std::string()) == "connect") {
      EXPECT_EQ(cmd["device_mac"], A);
    }
  }
  EXPECT_EQ(hub->getConnectedSensors(), DeviceHub::Handles{handle});
}

TEST_F(HubTest, DeviceMessagesReachTheRegisteredHandleOfTheirMacOnly) {
  hub->startScan(100);
  const auto a = hub->requireSensor(BLEDevice("EMG", A, -50));
  // B has no handle. Its message must pass through the intake without stopping it, as A's next
  // message shows.
  publish_and_settle({{"type", "state_changed"}, {"device_mac", B}, {"state", "Connected"}});
  publish_and_settle({{"type", "state_changed"}, {"device_mac", A}, {"state", "Connected"}});
  EXPECT_EQ(a->deviceState(), DeviceStateEx::Connected);
  // A message the handle refuses is logged and the next one still arrives.
  publish_and_settle({{"type", "power_changed"}, {"device_mac", A}, {"power", "many"}});
  EXPECT_EQ(journal.count_containing("invalid battery reading ignored: " + A), 1u);
  publish_and_settle({{"type", "state_changed"}, {"device_mac", A}, {"state", "Ready"}});
  EXPECT_TRUE(a->isReady());
}

TEST_F(HubTest, TheRegistryKeepsOneHandlePerSensorAndListsTheConnectedInOrder) {
  const auto first = hub->requireSensor(BLEDevice("one", A, -50));
  // The first registration wins: a second call with another name and signal strength returns the
  // existing handle, which keeps the name "one".
  EXPECT_EQ(hub->requireSensor(BLEDevice("other name", A, -10)), first);
  EXPECT_EQ(first->BLEDevice().Name, "one");
  EXPECT_EQ(hub->requireSensor(BLEDevice("one", "c0:00:00:00:00:0a", -50)), first);
  EXPECT_EQ(hub->getSensor("c0:00:00:00:00:0A"), first);
  // A lookup takes either letter case but not dashes as separators.
  EXPECT_EQ(hub->getSensor("C0-00-00-00-00-0A"), nullptr);

  const DeviceStateEx states[] = {DeviceStateEx::Disconnected, DeviceStateEx::Connecting, DeviceStateEx::Connected,
                                  DeviceStateEx::Ready, DeviceStateEx::Disconnecting};
  std::vector<std::shared_ptr<DeviceHandle>> made;
  // Handle i gets address C0:00:00:00:01:0i and the i-th state, so only 2 (Connected) and 3
  // (Ready) may be listed. `devices[1]` is then the address ending in 03.
  for (int i = 0; i < 5; ++i) made.push_back(handle_in(fmt::format("C0:00:00:00:01:0{}", i), states[i]));
  EXPECT_EQ(hub->getConnectedSensors(), (DeviceHub::Handles{made[2], made[3]}));
  const auto devices = hub->getConnectedDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].Address, "C0:00:00:00:01:03");
  EXPECT_EQ(worker.launches.load(), 0);  // the registry needs no worker
}

TEST_F(HubTest, SettingsAreForwardedOnlyOnceTheWorkerRunsWithTheJournalsValues) {
  hub->setDebugEnabled(false);
  hub->startScan(100);
  ASSERT_TRUE(worker.wait_for("start_scan"));
  // Commands keep their order, so once `start_scan` has arrived, an earlier debug setting would
  // have been counted already. Set before the worker runs, it is not sent.
  EXPECT_EQ(worker.count("set_debug_enabled"), 0u);
  hub->setDebugEnabled(false);
  hub->setLogPath(false);
  // Waiting for the later of the two settings is enough: the debug command precedes it, which is
  // why it is read at `size() - 2` and the directory at the back.
  ASSERT_TRUE(worker.wait_for("set_log_dir"));
  const auto commands = worker.commands();
  const auto debug = commands[commands.size() - 2];
  EXPECT_EQ(debug, (WireRecord{{"type", "set_debug_enabled"}, {"enabled", false}, {"controller_log_path", nullptr}}));
  const auto dir = commands.back();
  EXPECT_EQ(dir["enabled"], false);
  EXPECT_EQ(dir["dir"], Journal::get_log_dir());
  EXPECT_TRUE(dir["controller_log_path"].is_null());
}

TEST_F(HubTest, ApplicationLinesGoToTheControllerLogAtTheirLevel) {
  hub->log("hello");
  // The level is given by a letter in lower case, and a leading space does not matter. Without a
  // level, as in the line above, the text is logged as INFO.
  hub->log("careful", " w");
  hub->log("broken", "e");
  std::map<std::string, std::string> levels;
  for (const auto& line : journal.lines()) levels[line.text] = line.level;
  EXPECT_EQ(levels["[App] hello"], "INFO");
  EXPECT_EQ(levels["[App] careful"], "WARNING");
  EXPECT_EQ(levels["[App] broken"], "ERROR");
  EXPECT_EQ(journal.count_containing("[App] "), 3u);
}

TEST_F(HubTest, TheDongleCheckOnlyCountsWhileASensorIsConnected) {
  EXPECT_EQ(hub->checkSetupDongle(), "OK: 7");  // the set-up check's own answer
  // The returned handle can be dropped, because the registry keeps it. From here on, the answer
  // comes from the detected dongles instead of the set-up check.
  handle_in(A, DeviceStateEx::Ready);
  EXPECT_EQ(hub->checkSetupDongle(), "OK: 2");
  // The fixture's detector reads `dongles` at each call, so changing it here changes the next
  // answer. An empty list gives "OK" without a number, while no list at all, as after the reset,
  // makes the check throw.
  dongles = std::vector<std::string>{};
  EXPECT_EQ(hub->checkSetupDongle(), "OK");
  dongles.reset();
  EXPECT_THROW(hub->checkSetupDongle(), std::runtime_error);
  EXPECT_EQ(hub->getVersion(), KIT_VERSION);  // the project's version, as the build sets it
}

TEST_F(HubTest, TerminateDisconnectsTheConnectedSensorsTogetherAndStopsTheWorker) {
  hub->startScan(100);
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Connected);
  // Already disconnected, so it must get no request: the worker counts two disconnects, not three.
  const auto idle = handle_in("C0:00:00:00:00:0C", DeviceStateEx::Disconnected);
  // Answered only once both requests are in: one after the other would wait out the first.
  worker.on("disconnect", [](const WireRecord&, FakeWorker& w) {
    // The first request gets no answer when it arrives. The second one triggers answers to both,
    // each built from its own recorded command.
    if (w.count("disconnect") < 2) return;
    for (const auto& cmd : w.commands()) {
      if (cmd["type"] == "disconnect") w.answer(cmd, {{"success", true}, {"result", true}});
    }
  });
  hub->terminate();
  EXPECT_EQ(worker.count("disconnect"), 2u);
  EXPECT_EQ(journal.count_containing("Error occurred while"), 0u);
  EXPECT_FALSE(worker.link->started());
  EXPECT_TRUE(_terminated.load());
  // No back end serves once the worker is gone.
  EXPECT_EQ(hub->getBLEBackendName(), "");
  EXPECT_EQ(hub->getBLEBackendError(), "the kit has been terminated");
  hub->terminate();  // nothing more, no line
  EXPECT_EQ(journal.count_containing("terminate called"), 1u);
  EXPECT_EQ(hub->getSensor("C0:00:00:00:00:0C"), idle);  // the registry stays
}

TEST_F(HubTest, AWorkerThatDiesDisconnectsEveryHeldSensorEndsTheScansAndTheNextScanStartsANewOne) {
  ASSERT_TRUE(hub->startScan(100));
  const auto ready = handle_in(A, DeviceStateEx::Ready);
  const auto connected = handle_in(B, DeviceStateEx::Connected);
  const auto idle = handle_in("C0:00:00:00:00:0C", DeviceStateEx::Disconnected);
  // Gives the crash a running stream to end, so the checks below can show that the flag is cleared
  // and no resumption stays pending.
  detail::HandleAccess::core(*ready).set_data_transfering(true);
  std::mutex m;
  std::vector<std::string> seen;  // "<mac> <state or error>"
  // The idle handle listens as well, so that any callback it wrongly got would appear in `seen`.
  for (const auto& h : {ready, connected, idle}) {
    h->onStateChanged([&](DeviceHandle& d, DeviceStateEx s) {
      std::lock_guard lock(m);
      seen.push_back(d.BLEDevice().Address + " " + std::string(to_string(s)));
    });
    h->onErrorCallback([&](DeviceHandle& d, const std::string& text) {
      std::lock_guard lock(m);
      seen.push_back(d.BLEDevice().Address + " " + text);
    });
  }
  // The period is far longer than the 20 s waited below, so the scan can end in time only because
  // the worker died.
  auto scanning = std::async(std::launch::async, [&] { return hub->scan(600'000); });
  // The crash must hit a scan that is already waiting for its answer.
  ASSERT_TRUE(worker.wait_for("scan_once"));
  worker.crash();

  ASSERT_EQ(scanning.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(scanning.get().empty());
  // Returns a sorted copy, since the order of callbacks across the two sensors is not fixed.
  // Sorting puts A before B and, for each, "Disconnected" before the lower-case error text.
  const auto lines = [&] {
    std::lock_guard lock(m);
    auto sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  // Two held sensors with one state change and one error each make four entries.
  ASSERT_TRUE(eventually([&] { return lines().size() == 4; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{A + " Disconnected", A + " the radio worker is gone",
                                               B + " Disconnected", B + " the radio worker is gone"}));
  EXPECT_FALSE(ready->isDataTransfering());
  EXPECT_FALSE(detail::HandleAccess::core(*ready).resume_pending.load());
  EXPECT_FALSE(hub->isScanning());
  EXPECT_TRUE(hub->getConnectedSensors().empty());

  worker.on("scan_once", [](const WireRecord& cmd, FakeWorker& w) {
    WireRecord devices = WireRecord::array();
    devices.push_back(scan_record(A, "EMG", -40));
    // The answer repeats the request's `cmd_id`, which ties it to the scan that is waiting.
    w.publish({{"type", "scan_once_result"}, {"cmd_id", cmd["cmd_id"]}, {"devices", devices}});
  });
  EXPECT_EQ(hub->scan(ANSWERED).size(), 1u);
  // The first launch was the worker that died, the second the one this scan started.
  EXPECT_EQ(worker.launches.load(), 2);
}

TEST_F(HubTest, AfterTerminateEveryCallFailsAsAValueAndStartsNothing) {
  using Results = DeviceHub::StreamResults;
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const ScratchDir dir{"hub_terminated"};
  // The file exists, so the null replay below is not due to a missing path.
  const auto capture = dir.write("capture.bin", std::string_view("x")).string();
  hub->terminate();
  // Linux keeps at most 15 characters of a thread name, and "DeviceHub event" is exactly that
  // long. A longer name would not be found under its full text, and this count would be 0 for the
  // wrong reason.
  ASSERT_TRUE(eventually([] { return std::ranges::count(thread_names(), "DeviceHub event") == 0; }));
  EXPECT_TRUE(hub->scan(100).empty());
  EXPECT_FALSE(hub->startScan(100));
  EXPECT_EQ(hub->multiStartDataNotification({a}), (Results{{A, false}}));
  // The awaitable forms report the failure as a value as well: `get()` returns it instead of
  // throwing.
  EXPECT_EQ(hub->asyncMultiStopDataNotification({a}, DeviceHub::Seconds(1), asio::use_future).get(), (Results{{A, false}}));
  EXPECT_EQ(hub->replayBinFile(capture), nullptr);
  // A call answers at once: a failure, never the "no answer" of a worker that stayed silent.
  const std::string terminated = "Error: the kit has been terminated";
  EXPECT_EQ(hub->pauseBinReplay(a), terminated);
  // An empty optional does not equal false, so this also rejects a connect that ended without an
  // answer.
  EXPECT_EQ(a->connect(), false);
  EXPECT_EQ(a->asyncConnect(asio::use_future).get(), false);
  EXPECT_EQ(a->init(16, 0), false);
  EXPECT_EQ(a->startDataNotification(), false);
  EXPECT_EQ(a->stopDataNotification(), false);
  EXPECT_EQ(a->disconnect(), false);
  EXPECT_EQ(a->getParam("k"), terminated);
  EXPECT_EQ(a->asyncSetParam("k", "v", asio::use_future).get(), terminated);
  EXPECT_EQ(a->asyncGetBatteryLevel(asio::use_future).get(), -1);
  // Registering a new handle still works after terminate; only its commands fail.
  EXPECT_EQ(hub->requireSensor(BLEDevice("EMG", B, -50))->connect(), false);
  EXPECT_EQ(hub->getBLEBackendName(), "");
  EXPECT_EQ(hub->getBLEBackendError(), "the kit has been terminated");
  hub->terminate();
  // None of the calls above, nor the second terminate, may have brought the hub's thread back.
  EXPECT_EQ(std::ranges::count(thread_names(), "DeviceHub event"), 0);
  EXPECT_EQ(worker.launches.load(), 0);
}

TEST_F(HubTest, ASecondTerminateReturnsOnlyOnceTheFirstHasFinished) {
  hub->startScan(100);
  handle_in(A, DeviceStateEx::Ready);  // its disconnect stays unanswered: the first terminate waits it out
  auto first = std::async(std::launch::async, [&] { hub->terminate(); });
  // Once the disconnect has reached the worker, the first terminate is surely under way, so the
  // next call overlaps it.
  ASSERT_TRUE(worker.wait_for("disconnect"));
  hub->terminate();
  // Checked right after the second call, without polling: a terminate that returned early would
  // find the link still started.
  EXPECT_FALSE(worker.link->started());
  EXPECT_EQ(std::ranges::count(thread_names(), "DeviceHub event"), 0);
  // The first's shut-down is over (the checks above); its thread may still be on its way out of the call.
  EXPECT_EQ(first.wait_for(20s), std::future_status::ready);
}

TEST_F(HubTest, TerminateEndsAScanStillWaitingForItsAnswer) {
  // The fake worker has no answer for this scan, so only terminate can end it, with an empty list.
  auto scanning = std::async(std::launch::async, [&] { return hub->scan(600'000); });
  ASSERT_TRUE(worker.wait_for("scan_once"));
  hub->terminate();
  ASSERT_EQ(scanning.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(scanning.get().empty());
}

TEST_F(HubTest, TerminateCalledFromAStateCallbackOnTheIntakeThreadDoesNotDeadlock) {
  hub->startScan(100);
  const auto a = handle_in(A, DeviceStateEx::Ready);
  std::atomic<bool> returned{false};
  a->onStateChanged([&](DeviceHandle&, DeviceStateEx state) {
    // Terminate is called for this one state only, so other state changes do not call it again
    // from inside the callback.
    if (state != DeviceStateEx::Connected) return;
    hub->terminate();
    // Set after the call, so it proves that terminate came back on the thread that delivers the
    // worker's messages.
    returned = true;
  });
  // The handle starts as Ready, so "Connected" is a real change and fires the callback.
  worker.publish({{"type", "state_changed"}, {"device_mac", A}, {"state", "Connected"}});
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_FALSE(worker.link->started());
}

}  // namespace
}  // namespace sensor::test
