// The kit through its public interface only: DeviceHub and DeviceHandle on the real worker process,
// spawned as an application spawns it, with simulated sensors.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sim/scenario.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::string MAC = "C0:11:22:33:44:21";
const std::string SCENARIO = R"({"pacing": "realtime", "seed": 5, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-21", "mac": "C0:11:22:33:44:21"}]})";

// The same sensor losing its link after every 150th packet of a stream: the stream it restores loses it again.
const std::string LOSING_SCENARIO = R"({"pacing": "realtime", "seed": 5, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-21", "mac": "C0:11:22:33:44:21",
   "faults": {"link_loss_after_packets": 150}}]})";

class HubSession : public ::testing::Test {
 protected:
  explicit HubSession(const std::string& text = SCENARIO) : scenario(dir.write("scenario.json", text)) {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"hub_session"};
  const std::filesystem::path scenario;
};

class HubSessionWithLosses : public HubSession {
 protected:
  HubSessionWithLosses() : HubSession(LOSING_SCENARIO) {}
};

TEST_F(HubSession, ScanConnectStreamStopAndTerminateLeaveNothingBehind) {
  // A sanitizer starts a helper thread of its own with the process's first thread: count after it.
  std::thread([] {}).join();
  const auto threads_before = test::thread_names().size();
  auto& hub = DeviceHub::instance();
  hub.setLogPath(false);

  std::vector<BLEDevice> found;
  ASSERT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, LIMIT));
  ASSERT_EQ(found[0].Address, MAC);
  EXPECT_EQ(found[0].Name, "SimEMG-21");
  const auto handle = hub.requireSensor(found[0]);
  EXPECT_EQ(handle, hub.getSensor(MAC));

  std::mutex m;
  std::vector<SignalFrame> frames;
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& batch) {
    std::lock_guard lock(m);
    for (auto& f : batch) frames.push_back(std::move(f));
  });
  ASSERT_EQ(handle->connect(), true);
  ASSERT_TRUE(eventually([&] { return handle->isReady(); }, LIMIT));
  ASSERT_EQ(handle->init(16, 0), true);
  EXPECT_EQ(hub.getConnectedSensors(), DeviceHub::Handles{handle});

  const auto started = hub.multiStartDataNotification({handle}, {.maxDelayDispersionMs = -1});
  ASSERT_EQ(started, (DeviceHub::StreamResults{{MAC, true}}));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(m);
        return frames.size() >= 20;
      },
      LIMIT));
  EXPECT_EQ(hub.multiStopDataNotification({handle}), (DeviceHub::StreamResults{{MAC, true}}));
  EXPECT_FALSE(handle->isDataTransfering());

  {
    // The simulator's own values, from the same scenario.
    const auto air = sim::make_backend(sim::parse_scenario(SCENARIO));
    const auto sensor = air->sensor(MAC);
    const auto layout = sensor->layout(sim::StreamKind::emg);
    std::lock_guard lock(m);
    std::size_t compared = 0;
    for (const auto& f : frames) {
      if (f._notifyKind != NotifyKind::NTF_EMG) continue;
      EXPECT_DOUBLE_EQ(f._sampleRate, layout.rate_hz);
      for (const auto& s : f._channelSamples.at(0)) {
        if (s._isLost) continue;
        const auto truth = sensor->source().value(sim::StreamKind::emg, 0, static_cast<std::uint64_t>(s._sampleIndex),
                                                  layout.enc);
        EXPECT_EQ(s._rawData, truth.raw) << "sample " << s._sampleIndex;
        ++compared;
      }
    }
    EXPECT_GT(compared, 100u);
  }

  EXPECT_EQ(handle->disconnect(), true);
  ASSERT_TRUE(eventually([&] { return handle->deviceState() == DeviceStateEx::Disconnected; }, LIMIT));
  hub.terminate();
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the worker has been reaped: no child is left
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return test::thread_names().size() <= threads_before; }, LIMIT))
      << fmt::format("{} threads before, now: {}", threads_before, fmt::join(test::thread_names(), ", "));
}

TEST_F(HubSession, AfterTerminateTheReplayControlsAnswerThatTheKitIsTerminated) {
  auto& hub = DeviceHub::instance();
  hub.setLogPath(false);
  std::vector<BLEDevice> found;
  ASSERT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, LIMIT));  // the worker runs
  const auto handle = hub.requireSensor(found[0]);
  hub.terminate();
  const std::string terminated = "Error: the kit has been terminated";
  EXPECT_EQ(hub.pauseBinReplay(handle), terminated);
  EXPECT_EQ(hub.resumeBinReplay(handle), terminated);
  EXPECT_EQ(hub.stopBinReplay(handle), terminated);
}

// The first recovery is the kit's own and the stream comes back; the second is still in the application's
// callback when the kit terminates, which waits for it: no recovery thread outlives terminate, none is
// left unjoined (which ThreadSanitizer reports at exit).
TEST_F(HubSessionWithLosses, TerminateEndsTheRecoveryThreadOfAStreamThatWentThroughReconnects) {
  auto& hub = DeviceHub::instance();
  hub.setLogPath(false);
  std::vector<BLEDevice> found;
  ASSERT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, LIMIT));
  const auto handle = hub.requireSensor(found[0]);
  std::atomic<int> batches{0};
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>&) { ++batches; });
  std::atomic<int> recoveries{0};
  handle->onAutoReconnect([&](DeviceHandle&, bool) {
    if (++recoveries == 1) return false;  // the kit's own steps restore the stream
    // Held until terminate has stopped the worker, the step before it ends the kit's threads.
    return eventually([&] { return hub.getBLEBackendError() == "the kit has been terminated"; }, LIMIT);
  });
  ASSERT_EQ(handle->connect(), true);
  ASSERT_TRUE(eventually([&] { return handle->isReady(); }, LIMIT));
  ASSERT_EQ(handle->init(16, 0), true);
  ASSERT_EQ(handle->startDataNotification(), true);

  ASSERT_TRUE(eventually([&] { return recoveries.load() == 1 && handle->isDataTransfering(); }, LIMIT));
  const int restored_from = batches.load();
  EXPECT_TRUE(eventually([&] { return batches.load() > restored_from + 3; }, LIMIT)) << "the stream came back";
  ASSERT_TRUE(eventually([&] { return recoveries.load() == 2; }, LIMIT));

  hub.terminate();
  const auto names = test::thread_names();
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& name) { return name.starts_with("AutoReconnect-"); }), 0)
      << fmt::format("threads after terminate: {}", fmt::join(names, ", "));
}

}  // namespace
}  // namespace sensor
