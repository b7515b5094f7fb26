// Continuous scanning through DeviceHub on the real worker process, with a simulated sensor: the passes a
// scanning session asks for, and what startScan answers while the command queue to the worker is full.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Clock = std::chrono::steady_clock;

constexpr auto LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::string SCENARIO = R"({"pacing": "realtime", "seed": 3, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-41", "mac": "C0:11:22:33:44:41"}]})";

// When each pass reached the device-found callback. Shared with the callback, which the hub's threads may
// still run after the case has looked.
struct PassLog {
  std::mutex m;
  std::vector<Clock::time_point> arrivals;

  std::size_t count() {
    std::lock_guard lock(m);
    return arrivals.size();
  }
  std::size_t count_from(Clock::time_point from) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count_if(arrivals.begin(), arrivals.end(), [&](auto t) { return t >= from; }));
  }
  // Waits for the pass after the `seen`-th.
  bool next_after(std::size_t seen) {
    return eventually([&] { return count() > seen; }, LIMIT);
  }
};

class ScanSession : public ::testing::Test {
 protected:
  ScanSession() : scenario(dir.write("scenario.json", SCENARIO)) {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
    hub.setLogPath(false);
    hub.onDeviceFoundCallback([log = passes](std::vector<BLEDevice>) {
      std::lock_guard lock(log->m);
      log->arrivals.push_back(Clock::now());
    });
  }
  ~ScanSession() override { hub.terminate(); }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"scan_session"};
  const std::filesystem::path scenario;
  DeviceHub& hub = DeviceHub::instance();
  const std::shared_ptr<PassLog> passes = std::make_shared<PassLog>();
};

// A scan button pressed a few times: a stop and a start within a pass each. The pass running at each stop
// still answers, but only the new session's passes chain: a pass lasts its whole period, so one chain gives
// at most one answer a period, whatever the machine's speed; a chain left over from each press would double,
// triple, quadruple that. Once stopScan has returned, only the pass then running may still answer, and the
// one that answered as the stop was made, whose callback may still be on its way.
TEST_F(ScanSession, AStopAndAStartWithinAPassLeaveOneChainOfPassesAndAStopEndsIt) {
  constexpr auto PERIOD = 300ms;
  constexpr int PRESSES = 3;
  ASSERT_TRUE(hub.startScan(PERIOD.count()));
  for (int press = 0; press < PRESSES; ++press) {
    ASSERT_TRUE(passes->next_after(passes->count()));  // a pass answered and the next was asked for
    std::this_thread::sleep_for(20ms);
    hub.stopScan();
    ASSERT_TRUE(hub.startScan(PERIOD.count()));
  }
  constexpr int WINDOW_PERIODS = 10;
  const auto from = Clock::now();
  std::this_thread::sleep_for(WINDOW_PERIODS * PERIOD);
  const std::size_t in_window = passes->count_from(from);
  // One chain, and the last pass of each ended session.
  EXPECT_LE(in_window, WINDOW_PERIODS + 1u + PRESSES);
  ASSERT_TRUE(passes->next_after(passes->count())) << "the chain goes on";

  hub.stopScan();
  EXPECT_FALSE(hub.isScanning());
  const std::size_t at_stop = passes->count();
  std::this_thread::sleep_for(5 * PERIOD);
  EXPECT_LE(passes->count(), at_stop + 2) << "passes went on after stopScan";
}

// Runs startScan on two threads released together; whether either answered true.
bool two_start_scans_at_once(DeviceHub& hub) {
  std::latch ready(3);
  const auto call = [&] {
    ready.arrive_and_wait();
    return hub.startScan(1000);
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  ready.arrive_and_wait();
  const bool a = first.get();
  const bool b = second.get();
  return a || b;
}

// With the command queue to the worker full (the worker held stopped), two startScan calls made at once,
// many times: no call answers true unless scanning is on with its pass asked for. Once the worker goes on,
// a startScan turns scanning on and its passes come.
TEST_F(ScanSession, StartScanCallsMadeAtOnceWithTheQueueFullNeverAnswerTrueWhileScanningIsOff) {
  ASSERT_TRUE(hub.startScan(1000));  // the worker runs
  hub.stopScan();
  const pid_t worker = test::the_worker();
  ASSERT_TRUE(test::stop_every_thread(worker));
  struct GoesOn {
    pid_t pid;
    ~GoesOn() { ::kill(pid, SIGCONT); }
  } const goes_on{worker};
  for (int sent = 0; hub.startScan(1000); ++sent) {  // each a start_scan and a stop_scan, until one finds no room
    ASSERT_LT(sent, 1000) << "the command queue took every command";
    hub.stopScan();
  }
  EXPECT_FALSE(hub.isScanning());

  constexpr int RACES = 200;
  for (int race = 1; race <= RACES; ++race) {
    const bool on = two_start_scans_at_once(hub);
    ASSERT_EQ(hub.isScanning(), on) << "race " << race << ": a call answered true while scanning is off";
    if (on) hub.stopScan();  // room the worker gave back before it stopped: a pass was asked for
  }

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return hub.startScan(300); }, LIMIT));  // once the worker has made room
  EXPECT_TRUE(hub.isScanning());
  EXPECT_TRUE(passes->next_after(passes->count()));
}

}  // namespace
}  // namespace sensor
