// Captures replayed through the public interface on the real worker: a capture of several streams
// replays whole on a worker that replaced the one it was recorded and first replayed on, and a replay
// returns once its batches have been through a slow onDataCallback.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/one_lane_capture.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::eventually;

constexpr auto REPLAY_LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::string REPLAY_MAC = "C0:11:22:33:44:71";
const std::string REPLAY_SCENARIO = R"({"pacing": "realtime", "seed": 5, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-71", "mac": "C0:11:22:33:44:71"}]})";

class HubReplay : public ::testing::Test {
 protected:
  HubReplay() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
    hub.setLogPath(false);
  }
  ~HubReplay() override { hub.terminate(); }

  test::RenewedHub renewed;  // first: destroyed last
  DeviceHub& hub = DeviceHub::instance();
  test::ScratchDir dir{"capture_replay"};
  const std::filesystem::path scenario = dir.write("scenario.json", REPLAY_SCENARIO);
};

// The streams a collector saw, by their time base, in the order they began.
std::vector<test::StreamStamp> streams_of(Collector& collected) {
  std::vector<test::StreamStamp> streams;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    if (streams.empty() || streams.back() != test::stamp_of(frame)) streams.push_back(test::stamp_of(frame));
  }
  return streams;
}

// Replays `capture` at full speed into `handle`, collecting its batches once `done` says all came.
void replay_into(DeviceHub& hub, const std::shared_ptr<DeviceHandle>& handle, const std::filesystem::path& capture,
                 Collector& replayed, const std::function<bool()>& done) {
  replayed.attach(*handle);
  EXPECT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
  EXPECT_TRUE(eventually(done, REPLAY_LIMIT)) << replayed.count() << " frames replayed";
  handle->onDataCallback({});
}

// Three streams of one connection recorded into one capture and replayed; the worker is killed and the same
// replay on the same handle, now on a new worker, delivers the same frames, and the sensor then streams live
// again through that handle.
TEST_F(HubReplay, ACaptureOfSeveralStreamsReplaysWholeOnTheWorkerThatReplacedTheOneItWasRecordedOn) {
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, {REPLAY_MAC}, live, dir, REPLAY_LIMIT, handles));
  const auto& handle = handles[0];
  for (int stream = 0; stream < 3; ++stream) {
    const auto before = live[REPLAY_MAC].count();
    ASSERT_EQ(handle->startDataNotification(), true);
    ASSERT_TRUE(eventually([&] { return live[REPLAY_MAC].count() >= before + 10; }, REPLAY_LIMIT));
    ASSERT_EQ(handle->stopDataNotification(), true);
  }
  ASSERT_EQ(handle->disconnect(), true);
  handle->onDataCallback({});
  const auto streams = streams_of(live[REPLAY_MAC]);
  ASSERT_EQ(streams.size(), 3u);
  const auto capture = test::capture_of(dir, REPLAY_MAC);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, REPLAY_LIMIT));

  Collector first;
  replay_into(hub, handle, capture, first, [&] {
    for (const auto& stream : streams) {
      const auto replayed = test::lane_sizes(first, stream);
      for (const auto& [key, size] : test::lane_sizes(live[REPLAY_MAC], stream)) {
        const auto it = replayed.find(key);
        if (it == replayed.end() || it->second < size) return false;
      }
    }
    return true;
  });
  for (const auto& stream : streams) {
    SCOPED_TRACE(fmt::format("stream at {}", std::get<0>(stream)));
    test::expect_lanes_match(test::lanes_of(live[REPLAY_MAC], stream), test::lanes_of(first, stream));
  }

  const auto workers = test::child_processes();
  ASSERT_EQ(workers.size(), 1u) << "the worker is this process's only child";
  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return hub.getBLEBackendName().empty(); }, REPLAY_LIMIT)) << "the worker's loss is seen";

  Collector again;
  replay_into(hub, handle, capture, again, [&] { return again.count() >= first.count(); });
  EXPECT_EQ(again.count(), first.count());
  EXPECT_EQ(streams_of(again), streams_of(first));
  test::expect_lanes_match(test::lanes_of(first), test::lanes_of(again));

  Collector live_again;
  live_again.attach(*handle);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& device : hub.scan(500))
          if (device.Address == REPLAY_MAC) return true;
        return false;
      },
      REPLAY_LIMIT));
  ASSERT_EQ(handle->connect(), true);
  ASSERT_TRUE(eventually([&] { return handle->isReady(); }, REPLAY_LIMIT));
  ASSERT_EQ(handle->init(16, 0), true);
  ASSERT_EQ(handle->startDataNotification(), true);
  EXPECT_TRUE(eventually([&] { return live_again.count() >= 10; }, REPLAY_LIMIT));
  EXPECT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(handle->disconnect(), true);
}

// The count an application takes right after the call is the whole replay.
TEST_F(HubReplay, AReplayReturnsOnceASlowDataCallbackHasTakenEveryBatch) {
  constexpr int BATCHES = 192;
  const std::string mac = "C0:11:22:33:44:7F";
  const auto capture = test::one_lane_capture(dir, "slow.bin", mac, "Slow", BATCHES);
  const auto handle = hub.requireSensor(BLEDevice("Slow", mac, 0));
  Collector slow;
  slow.pause = 2ms;
  slow.attach(*handle);
  ASSERT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
  EXPECT_EQ(slow.count(), static_cast<std::size_t>(BATCHES));
  EXPECT_TRUE(eventually([&] { return slow.count() >= BATCHES; }, REPLAY_LIMIT));  // none left to call `slow`
  handle->onDataCallback({});
}

}  // namespace
}  // namespace sensor
