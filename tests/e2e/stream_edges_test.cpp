// The edges of a stream through the public interface on the real worker, spawned as an application spawns
// it: the start of streams started together, and replays, live streams and their stops into an application
// that takes its time with each batch.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/one_lane_capture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::eventually;
using test::fewest_samples;

constexpr auto LIMIT = 90s;  // eight sensors on a sanitizer build and a loaded machine

// Eight sensors of the three kinds, each its own MAC.
const std::vector<std::pair<std::string, std::string>> SENSORS = {
    {"qrv-emg", "C0:11:22:33:44:31"},   {"qrv-emg", "C0:11:22:33:44:32"},   {"qrv-emg", "C0:11:22:33:44:33"},
    {"qrv-velmo", "C0:11:22:33:44:34"}, {"qrv-velmo", "C0:11:22:33:44:35"}, {"rfstar", "C0:11:22:33:44:36"},
    {"rfstar", "C0:11:22:33:44:37"},    {"rfstar", "C0:11:22:33:44:38"},
};

std::string scenario_text() {
  std::vector<std::string> sensors;
  for (const auto& [profile, mac] : SENSORS) {
    // An older-generation sensor is told by its name.
    const std::string name = fmt::format("{}-{}", profile == "qrv-velmo" ? "Velmo" : "Edge", mac.substr(15));
    sensors.push_back(fmt::format(R"({{"profile": "{}", "name": "{}", "mac": "{}"}})", profile, name, mac));
  }
  return fmt::format(R"({{"pacing": "realtime", "seed": 7, "sensors": [{}]}})", fmt::join(sensors, ", "));
}

class StreamEdges : public ::testing::Test {
 protected:
  StreamEdges() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  static void TearDownTestSuite() { DeviceHub::instance().terminate(); }

  test::ScratchDir dir{"stream_edges"};
  const std::filesystem::path scenario = dir.write("scenario.json", scenario_text());
};

// A stream's first samples are the first its capture holds, stamped with the same time base, and every
// sample delivered live is the one a replay of the capture delivers, absolute time stamp included.
TEST_F(StreamEdges, StreamsStartedTogetherDeliverWhatTheirCapturesReplay) {
  auto& hub = DeviceHub::instance();
  std::vector<std::string> macs;
  for (const auto& [profile, mac] : SENSORS) macs.push_back(mac);
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, macs, live, dir, LIMIT, handles));

  const auto started = hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1});
  ASSERT_EQ(started.size(), handles.size());
  for (const auto& [mac, ok] : started) ASSERT_TRUE(ok) << mac;
  for (auto& [mac, collected] : live) ASSERT_TRUE(eventually([&] { return fewest_samples(collected) >= 40; }, LIMIT)) << mac;
  for (const auto& [mac, ok] : hub.multiStopDataNotification(handles)) EXPECT_TRUE(ok) << mac;

  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    SCOPED_TRACE(mac);
    const auto capture = test::capture_of(dir, mac);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
    test::expect_replay_matches(hub, handle, live[mac], capture, LIMIT);
  }
  for (const auto& handle : handles) EXPECT_EQ(handle->disconnect(), true);
}

// A stop, single or synchronised, returns once the application that takes longer over each batch than the
// sensor takes to send it has had every batch of the stream: exactly what a replay of its capture delivers.
TEST_F(StreamEdges, AStopLosesNothingASlowApplicationHasNotTakenYet) {
  auto& hub = DeviceHub::instance();
  const std::vector<std::string> single{"C0:11:22:33:44:36"}, together{"C0:11:22:33:44:37", "C0:11:22:33:44:38"};
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  std::vector<std::string> macs = single;
  macs.insert(macs.end(), together.begin(), together.end());
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, macs, live, dir, LIMIT, handles));
  for (auto& [mac, collected] : live) collected.pause = 30ms;  // each frame; a sensor sends one every few ms

  ASSERT_EQ(handles[0]->startDataNotification(), true);
  const DeviceHub::Handles pair{handles[1], handles[2]};
  for (const auto& [mac, ok] : hub.multiStartDataNotification(pair, {.maxDelayDispersionMs = -1})) ASSERT_TRUE(ok) << mac;
  for (const auto& mac : macs) {
    ASSERT_TRUE(eventually([&] { return live[mac].count() >= 10; }, LIMIT)) << mac;
  }
  auto single_stopped = std::async(std::launch::async, [&] { return handles[0]->stopDataNotification(); });
  for (const auto& [mac, ok] : hub.multiStopDataNotification(pair)) ASSERT_TRUE(ok) << mac;
  ASSERT_EQ(single_stopped.get(), true);

  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    SCOPED_TRACE(mac);
    live[mac].pause = 0ms;
    const auto capture = test::capture_of(dir, mac);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
    test::expect_replay_matches(hub, handle, live[mac], capture, LIMIT, test::Extent::whole);
  }
  for (const auto& handle : handles) EXPECT_EQ(handle->disconnect(), true);
}

// A callback that never returns makes the stop return within its bound (30 s without a batch taken),
// telling onErrorCallback how many wait; they are delivered once the callback goes on.
TEST_F(StreamEdges, AStopReturnsAtItsBoundWhileTheDataCallbackIsStuckAndTellsHowManyWait) {
  auto& hub = DeviceHub::instance();
  const std::string mac = "C0:11:22:33:44:36";
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, {mac}, live, dir, LIMIT, handles));
  const auto& handle = handles[0];
  std::promise<std::string> told;
  handle->onErrorCallback([&told](DeviceHandle&, const std::string& text) {
    if (text.starts_with("stopDataNotification: ")) told.set_value(text);
  });
  auto release = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  handle->onDataCallback(
      [released = release->get_future().share(), calls, entered](DeviceHandle&, std::vector<SignalFrame>&) {
        entered->store(true);
        released.wait();
        ++*calls;
      });
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return entered->load(); }, LIMIT));  // the first batch, which does not return
  ASSERT_EQ(handle->stopDataNotification(), true);
  auto text = told.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  std::size_t waiting = 0;
  const std::string message = text.get();
  ASSERT_EQ(std::sscanf(message.c_str(), "stopDataNotification: %zu sample message(s) still wait for onDataCallback",
                        &waiting), 1) << message;
  EXPECT_TRUE(message.ends_with("none taken in the last 30.0s")) << message;
  EXPECT_GE(waiting, 1u);
  release->set_value();
  EXPECT_TRUE(eventually([&] { return calls->load() == waiting; }, LIMIT)) << calls->load() << " of " << waiting;
  handle->onErrorCallback({});
  handle->onDataCallback({});
  EXPECT_EQ(handle->disconnect(), true);
}

TEST_F(StreamEdges, AFullSpeedReplayWaitsForASlowApplicationAndDeliversEveryBatch) {
  constexpr int BATCHES = 6000;  // well beyond the handle's queue and the worker's data queue together
  const std::string mac = "C0:11:22:33:44:3F";
  const auto capture = test::one_lane_capture(dir, "many.bin", mac, "Slow", BATCHES);  // thousands of batches
  auto& hub = DeviceHub::instance();
  const auto handle = hub.requireSensor(BLEDevice("Slow", mac, 0));
  Collector slow;
  slow.pause = 1ms;
  slow.attach(*handle);
  ASSERT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
  EXPECT_TRUE(eventually([&] { return slow.count() >= BATCHES; }, LIMIT));
  handle->onDataCallback({});
  std::lock_guard lock(slow.mutex);
  EXPECT_EQ(slow.frames.size(), static_cast<std::size_t>(BATCHES));
  for (std::size_t i = 0; i < slow.frames.size(); ++i) {
    ASSERT_EQ(slow.frames[i]._channelSamples.at(0).at(0)._rawData, static_cast<int>(i % 97)) << "batch " << i;
  }
}

}  // namespace
}  // namespace sensor
