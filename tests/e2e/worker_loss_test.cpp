// The application's side when the worker process dies or stalls, through DeviceHub and DeviceHandle
// on the real worker with simulated sensors: calls end, handles tell what became of their sensors, and
// the kit works again on a new worker.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/device_hub/hub_core.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/journal/journal_test_support.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

extern char** environ;

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::the_worker;
using Clock = std::chrono::steady_clock;

constexpr auto LOSS_LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::vector<std::string> LOSS_MACS = {"C0:11:22:33:44:31", "C0:11:22:33:44:32", "C0:11:22:33:44:33",
                                       "C0:11:22:33:44:34"};

// `faults`: the faults of some sensors, by their position.
std::string loss_scenario(std::size_t sensors, const std::map<std::size_t, std::string>& faults) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < sensors; ++i) {
    const auto fault = faults.find(i);
    entries.push_back(fmt::format(R"({{"profile": "qrv-emg", "name": "SimEMG-{}", "mac": "{}"{}}})", 31 + i, LOSS_MACS[i],
                                  fault == faults.end() ? "" : R"(, "faults": )" + fault->second));
  }
  return fmt::format(R"({{"pacing": "realtime", "seed": 9, "sensors": [{}]}})", fmt::join(entries, ", "));
}

// What the application sees of one sensor.
struct SensorView {
  std::mutex m;
  std::vector<DeviceStateEx> states;
  std::vector<std::string> errors;
  std::atomic<std::size_t> frames{0};

  bool saw_state(DeviceStateEx s) {
    std::lock_guard lock(m);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  bool saw_error(const std::string& text) {
    std::lock_guard lock(m);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
  }
  bool told_only(const std::string& text) {
    std::lock_guard lock(m);
    return errors == std::vector<std::string>{text};
  }
};

class WorkerLoss : public ::testing::Test {
 protected:
  void use_sensors(std::size_t count, const std::map<std::size_t, std::string>& faults = {}) {
    scenario = dir.write("scenario.json", loss_scenario(count, faults));
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before the kit starts any thread
    hub.setLogPath(false);
    for (std::size_t i = 0; i < count; ++i) seen[LOSS_MACS[i]] = std::make_unique<SensorView>();
  }
  ~WorkerLoss() override { hub.terminate(); }

  // Scans (starting a worker when none runs) until every sensor is found; their handles, in MAC order.
  DeviceHub::Handles scan_all() {
    EXPECT_TRUE(eventually(
        [&] {
          hub.scan(500);
          return std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return hub.getSensor(s.first) != nullptr; });
        },
        LOSS_LIMIT));
    DeviceHub::Handles handles;
    for (const auto& [mac, record] : seen) {
      auto handle = hub.getSensor(mac);
      if (!handle) continue;
      SensorView* const r = record.get();
      handle->onStateChanged([r](DeviceHandle&, DeviceStateEx s) {
        std::lock_guard lock(r->m);
        r->states.push_back(s);
      });
      handle->onErrorCallback([r](DeviceHandle&, const std::string& text) {
        std::lock_guard lock(r->m);
        r->errors.push_back(text);
      });
      handle->onDataCallback([r](DeviceHandle&, std::vector<SignalFrame>& batch) { r->frames += batch.size(); });
      handles.push_back(std::move(handle));
    }
    return handles;
  }
  void connect_and_init(const std::shared_ptr<DeviceHandle>& handle) {
    ASSERT_EQ(handle->connect(), true) << handle->BLEDevice().Address;
    ASSERT_TRUE(eventually([&] { return handle->isReady(); }, LOSS_LIMIT));
    ASSERT_EQ(handle->init(16, 0), true);
  }
  // A scan starts a new worker in place of `lost`, on which `handle`'s sensor connects and streams again.
  void streams_again_on_a_new_worker(const std::shared_ptr<DeviceHandle>& handle, pid_t lost) {
    scan_all();
    EXPECT_NE(test::the_worker(), lost);
    connect_and_init(handle);
    EXPECT_EQ(handle->startDataNotification(), true);
    EXPECT_TRUE(data_flows(handle));
    EXPECT_EQ(handle->stopDataNotification(), true);
    EXPECT_EQ(handle->disconnect(), true);
  }
  // True once the sensor's data callback has seen `more` frames beyond what it had seen.
  bool data_flows(const std::shared_ptr<DeviceHandle>& handle, std::size_t more = 20) {
    SensorView& r = *seen.at(handle->BLEDevice().Address);
    const auto from = r.frames.load();
    return eventually([&] { return r.frames.load() >= from + more; }, LOSS_LIMIT);
  }

  test::RenewedHub renewed;  // first: destroyed last
  DeviceHub& hub = DeviceHub::instance();
  test::ScratchDir dir{"worker_loss"};
  std::filesystem::path scenario;
  std::map<std::string, std::unique_ptr<SensorView>> seen;
};

TEST_F(WorkerLoss, AKilledWorkerEndsTheCallsInFlightDisconnectsEverySensorAndANewScanBringsTheKitBack) {
  use_sensors(4);
  const auto handles = scan_all();
  ASSERT_EQ(handles.size(), 4u);
  for (const auto& h : handles) connect_and_init(h);
  std::vector<std::pair<std::string, bool>> all_started;
  for (const auto& mac : LOSS_MACS) all_started.emplace_back(mac, true);
  ASSERT_EQ(hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1}), all_started);
  for (const auto& h : handles) ASSERT_TRUE(data_flows(h));

  // Stopped first, so the calls are surely in flight when it dies.
  const pid_t worker = the_worker();
  ASSERT_TRUE(test::stop_every_thread(worker));
  std::vector<std::future<std::optional<std::string>>> in_flight;
  for (const auto& h : handles) in_flight.push_back(std::async(std::launch::async, [h] { return h->getParam("MTU"); }));
  auto scan_in_flight = std::async(std::launch::async, [&] { return hub.scan(600'000); });
  std::this_thread::sleep_for(200ms);  // gives the calls time to be sent; they end either way
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  // Ended by the worker's end, not by their own bounds (10 s for the calls, 600 s for the scan).
  for (auto& call : in_flight) {
    ASSERT_EQ(call.wait_for(LOSS_LIMIT), std::future_status::ready);
    EXPECT_NO_THROW(call.get());
  }
  ASSERT_EQ(scan_in_flight.wait_for(LOSS_LIMIT), std::future_status::ready);
  EXPECT_TRUE(scan_in_flight.get().empty());
  EXPECT_LT(Clock::now() - killed, 10s);
  for (const auto& h : handles) {
    const auto& mac = h->BLEDevice().Address;
    SensorView& r = *seen.at(mac);
    EXPECT_TRUE(eventually([&] { return r.saw_state(DeviceStateEx::Disconnected); })) << mac;
    EXPECT_TRUE(eventually([&] { return r.saw_error("the radio worker is gone"); })) << mac;
    EXPECT_EQ(h->deviceState(), DeviceStateEx::Disconnected) << mac;
    EXPECT_FALSE(h->isDataTransfering()) << mac;
  }
  EXPECT_TRUE(hub.getConnectedSensors().empty());
  EXPECT_EQ(handles[0]->connect(), false);  // no worker runs until a call that starts one
  streams_again_on_a_new_worker(handles[0], worker);
}

// SIGTERM from outside (a kill, a service manager) while the application runs ends the worker's captures
// whole, as its parent's end does; the application hears of it as of a killed worker.
TEST_F(WorkerLoss, AWorkerEndedFromOutsideIsToldToEachSensorAsGoneAndANewScanBringsTheKitBack) {
  use_sensors(2);
  const auto handles = scan_all();
  ASSERT_EQ(handles.size(), 2u);
  for (const auto& h : handles) {
    connect_and_init(h);
    ASSERT_EQ(h->setParam("DEBUG_BLE_DATA_PATH", dir.file(h->BLEDevice().Address + ".bin").string()), "OK");
  }
  ASSERT_EQ(hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1}),
            (DeviceHub::StreamResults{{LOSS_MACS[0], true}, {LOSS_MACS[1], true}}));
  for (const auto& h : handles) ASSERT_TRUE(data_flows(h));

  const pid_t worker = the_worker();
  ASSERT_EQ(::kill(worker, SIGTERM), 0);
  for (const auto& h : handles) {
    const auto& mac = h->BLEDevice().Address;
    SensorView& r = *seen.at(mac);
    EXPECT_TRUE(eventually([&] { return r.told_only("the radio worker is gone"); }, LOSS_LIMIT)) << mac;
    EXPECT_TRUE(eventually([&] { return h->deviceState() == DeviceStateEx::Disconnected; })) << mac;
    EXPECT_FALSE(h->isDataTransfering()) << mac;
  }
  // The worker's queues end with it, once its captures are ended.
  ASSERT_TRUE(eventually([&] { return hub.getBLEBackendError() == "the radio worker is gone"; }, LOSS_LIMIT));

  streams_again_on_a_new_worker(handles[0], worker);
  EXPECT_TRUE(seen.at(LOSS_MACS[0])->told_only("the radio worker is gone")) << "told once, by the worker that ended";
}

// How the worker is ended from outside: the signal, and whether a stop of the first sensor has begun as it
// comes.
struct OutsideEnd {
  const char* name;
  int signal;
  bool stop_begun;
};
const OutsideEnd OUTSIDE_ENDS[] = {{"Sigterm", SIGTERM, false},
                                   {"SigtermBesideAStop", SIGTERM, true},
                                   {"Sighup", SIGHUP, false},
                                   {"SighupBesideAStop", SIGHUP, true}};
void PrintTo(const OutsideEnd& end, std::ostream* os) { *os << end.name; }

// The lines of the logs in `folder` whose file names begin with `prefix`.
std::vector<std::string> log_lines(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    for (auto& line : test::read_raw_lines(entry.path())) lines.push_back(std::move(line));
  }
  return lines;
}

// Where the worker's end says it kept the capture of `mac`, once for each time the controller log says so.
std::vector<std::filesystem::path> kept_captures(const std::filesystem::path& logs, const std::string& mac) {
  const std::string said = "[RadioWorker] worker ending, capture kept at ";
  const std::string end = ": " + mac;
  std::vector<std::filesystem::path> kept;
  for (const auto& line : log_lines(logs, "device_hub_log_")) {
    const auto at = line.find(said);
    if (at == std::string::npos || !line.ends_with(end)) continue;
    const auto from = at + said.size();
    kept.emplace_back(line.substr(from, line.size() - end.size() - from));
  }
  return kept;
}

class WorkerEndedFromOutside : public WorkerLoss, public ::testing::WithParamInterface<OutsideEnd> {};

// A worker ended from outside while two sensors stream with their export paths set, perhaps as a stop of one
// is under way, keeps each capture where its log line says, holding every sample the application was given.
TEST_P(WorkerEndedFromOutside, KeepsEachCaptureWhereItsLogLineSaysHoldingEverySampleDelivered) {
  ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);  // the worker's private capture directory goes in here
  std::filesystem::create_directories(dir.file("tmp"));
  use_sensors(2);
  const auto logs = dir.file("logs");
  hub.setLogPath(true, logs.string());
  DeviceHub::Handles handles;
  std::map<std::string, test::Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, {LOSS_MACS[0], LOSS_MACS[1]}, live, dir, LOSS_LIMIT, handles));
  ASSERT_EQ(hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1}),
            (DeviceHub::StreamResults{{LOSS_MACS[0], true}, {LOSS_MACS[1], true}}));
  for (auto& [mac, collected] : live)
    ASSERT_TRUE(eventually([&] { return test::fewest_samples(collected) >= 20; }, LOSS_LIMIT)) << mac;

  const pid_t worker = the_worker();
  std::future<std::optional<bool>> stop;
  if (GetParam().stop_begun) {
    stop = std::async(std::launch::async, [&] { return handles[0]->stopDataNotification(); });
    const std::string begun = "[RadioWorker] stop_notification: stop_streaming start: " + LOSS_MACS[0];
    ASSERT_TRUE(eventually(
        [&] {
          const auto lines = log_lines(logs, "SimEMG-31");
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(begun); });
        },
        LOSS_LIMIT));
  }
  ASSERT_EQ(::kill(worker, GetParam().signal), 0);
  ASSERT_TRUE(eventually([&] { return hub.getBLEBackendError() == "the radio worker is gone"; }, LOSS_LIMIT));
  if (stop.valid()) stop.wait();

  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    SCOPED_TRACE(mac);
    // The worker's log lines may reach the file after its queues have ended.
    ASSERT_TRUE(eventually([&] { return !kept_captures(logs, mac).empty(); }, LOSS_LIMIT)) << "no line names it";
    const auto kept = kept_captures(logs, mac);
    ASSERT_EQ(kept.size(), 1u) << "lines naming where the capture is kept";
    ASSERT_TRUE(std::filesystem::exists(kept[0])) << kept[0];
    ASSERT_NO_FATAL_FAILURE(test::expect_replay_matches(hub, handle, live[mac], kept[0], LOSS_LIMIT));
  }
}
INSTANTIATE_TEST_SUITE_P(WorkerLoss, WorkerEndedFromOutside, ::testing::ValuesIn(OUTSIDE_ENDS),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WorkerLoss, AConnectAndAParameterReadInFlightWhenTheWorkerIsKilledAreToldItIsGone) {
  use_sensors(2, {{1, R"({"connect_hangs": true})"}});
  const auto handles = scan_all();
  ASSERT_EQ(handles.size(), 2u);
  const auto& reader = handles[0];
  const auto& connecting = handles[1];
  connect_and_init(reader);
  // The link's requests waiting for the worker's answer.
  const auto waiting = [link = detail::HubAccess::core(hub).link()] { return link->pending_count(); };
  ASSERT_EQ(waiting(), 0u);

  auto connect = std::async(std::launch::async, [&] { return connecting->connect(); });
  ASSERT_TRUE(eventually([&] { return waiting() == 1; }));  // the sensor never completes it
  const pid_t worker = the_worker();
  ASSERT_TRUE(test::stop_every_thread(worker));  // so the read cannot be answered
  auto read = std::async(std::launch::async, [&] { return reader->getParam("NTF_EMG"); });
  ASSERT_TRUE(eventually([&] { return waiting() == 2; }));
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  EXPECT_EQ(read.get(), "Error: the radio worker is gone");
  EXPECT_EQ(connect.get(), false);
  for (const auto& h : handles) {
    const auto& mac = h->BLEDevice().Address;
    SensorView& r = *seen.at(mac);
    EXPECT_TRUE(eventually([&] { return r.told_only("the radio worker is gone"); })) << mac;
    EXPECT_EQ(h->deviceState(), DeviceStateEx::Disconnected) << mac;
  }
}

TEST_F(WorkerLoss, AStopTheStalledWorkerCouldNotMakeInTimeIsNotMadeLaterAndTheHandleStillTellsTheStream) {
  use_sensors(1);
  const auto handles = scan_all();
  ASSERT_EQ(handles.size(), 1u);
  const auto& handle = handles[0];
  connect_and_init(handle);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(data_flows(handle));

  const pid_t worker = the_worker();
  ASSERT_TRUE(test::stop_every_thread(worker));
  EXPECT_EQ(handle->stopDataNotification(), std::nullopt);  // its bound passes while the worker sleeps
  std::this_thread::sleep_for(1s);  // and so does the deadline the stop carried
  ASSERT_EQ(::kill(worker, SIGCONT), 0);

  // The worker dropped the stop it took in too late: the sensor streams, as the handle says.
  EXPECT_TRUE(data_flows(handle));
  EXPECT_TRUE(handle->isDataTransfering());
  EXPECT_EQ(handle->stopDataNotification(), true);
  EXPECT_FALSE(handle->isDataTransfering());
  EXPECT_EQ(handle->disconnect(), true);
}

// The application's process, spawned with `environment` added to this one's; its pid.
pid_t spawn_application(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  std::vector<std::string> argv_text{EXITING_APP_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(environment);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);  // the first of a name counts
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// The exit status of this process's child `pid` once it has ended, within LOSS_LIMIT; nothing when it has not
// (it is then killed).
std::optional<int> exit_status(pid_t pid) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, LOSS_LIMIT)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Samples of channel 0 by (MAC, kind), as the application wrote them down.
std::map<std::pair<std::string, int>, std::size_t> delivered_samples(const std::filesystem::path& file) {
  std::map<std::pair<std::string, int>, std::size_t> delivered;
  std::ifstream in(file);
  std::string mac;
  int kind = 0;
  std::size_t samples = 0;
  while (in >> mac >> kind >> samples) delivered[{mac, kind}] = samples;
  return delivered;
}

// An application that calls exit(0) while four sensors stream leaves their captures in the private capture
// directory, each holding whole what the application was delivered: its worker, orphaned, ends them before
// it ends. This process takes the orphan as its child, to wait for its end.
TEST_F(WorkerLoss, AnApplicationThatExitsWhileStreamingLeavesCapturesHoldingWhatItWasDelivered) {
  use_sensors(4);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } const no_longer_subreaper;
  const auto before = test::child_processes();
  const auto temp = dir.file("tmp");
  std::filesystem::create_directories(temp);
  const auto delivered_file = dir.file("delivered.txt");
  const pid_t application = spawn_application({delivered_file.string()}, {"TMPDIR=" + temp.string()});
  ASSERT_GT(application, 0);
  ASSERT_EQ(exit_status(application), 0);
  std::vector<pid_t> orphans;
  for (const pid_t pid : test::child_processes())
    if (std::find(before.begin(), before.end(), pid) == before.end()) orphans.push_back(pid);
  ASSERT_EQ(orphans.size(), 1u) << "the application's worker";
  EXPECT_EQ(exit_status(orphans.front()), 0);

  const auto delivered = delivered_samples(delivered_file);
  ASSERT_FALSE(delivered.empty());
  std::vector<std::filesystem::path> captures;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
    if (entry.path().extension() == ".bin") captures.push_back(entry.path());
  ASSERT_EQ(captures.size(), 4u);
  std::map<std::pair<std::string, int>, std::size_t> replayed;
  std::mutex replayed_mutex;
  for (const auto& capture : captures) {
    const auto info = hub.getBinFileInfo(capture.string());
    ASSERT_TRUE(info) << capture;
    const std::string mac = info->value("device_mac", "");
    const auto handle = hub.requireSensor(BLEDevice("", mac, 0));
    ASSERT_TRUE(handle) << mac;
    handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& batch) {
      std::lock_guard lock(replayed_mutex);
      for (const auto& frame : batch)
        if (!frame.channelSamples().empty())
          replayed[{mac, static_cast<int>(frame.getNotifyKind())}] += frame.channelSamples()[0].size();
    });
    ASSERT_EQ(hub.replayBinFile(capture.string(), handle, false), handle) << capture;
    handle->onDataCallback({});
  }
  for (const auto& [key, samples] : delivered) {
    SCOPED_TRACE(fmt::format("{} kind {}", key.first, key.second));
    std::lock_guard lock(replayed_mutex);
    EXPECT_GE(replayed[key], samples) << "samples the capture replays, against those delivered live";
  }
}

}  // namespace
}  // namespace sensor
