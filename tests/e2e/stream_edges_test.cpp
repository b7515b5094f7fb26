// The edges of a stream through the public interface on the real worker, spawned as an application spawns
// it: the start of streams started together, and replays, live streams and their stops into an application
// that takes its time with each batch.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/one_lane_capture.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

  // `handle`: the sensor `mac`, found, connected and initialised, keeping its capture.
  void ready_sensor(const std::string& mac, std::shared_ptr<DeviceHandle>& handle) {
    DeviceHub::Handles handles;
    std::map<std::string, Collector> live;
    ASSERT_NO_FATAL_FAILURE(test::ready_sensors(DeviceHub::instance(), {mac}, live, dir, LIMIT, handles));
    handle = handles.front();
  }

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

// An application's data callback that takes `pause` over each batch and, from the moment `sticks_from`, sticks
// on the next until released. It holds what it counts, so they outlive a test body that ends early.
struct Sticking {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<Clock::time_point> sticks_from{Clock::time_point::max()};
  std::atomic<Clock::time_point> last_taken{};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stuck{false};
};
std::shared_ptr<Sticking> attach_sticking(DeviceHandle& handle, std::chrono::milliseconds pause) {
  auto app = std::make_shared<Sticking>();
  handle.onDataCallback([app, pause](DeviceHandle&, std::vector<SignalFrame>&) {
    if (Clock::now() >= app->sticks_from.load()) {
      app->stuck = true;
      app->released.wait();
    } else {
      std::this_thread::sleep_for(pause);
    }
    app->last_taken = Clock::now();
    ++app->taken;
  });
  return app;
}

// What onErrorCallback told of a stop (`prefix`).
std::shared_ptr<test::Recorder<std::string>> record_told(DeviceHandle& handle, const std::string& prefix) {
  auto told = std::make_shared<test::Recorder<std::string>>();
  handle.onErrorCallback([told, prefix](DeviceHandle&, const std::string& text) {
    if (text.starts_with(prefix)) told->add(text);
  });
  return told;
}

// A callback slower than the sensor that sticks a second after the stop began: the stop returns one bound
// (30 s) after the callback last took a batch, telling how many wait; they follow once it goes on.
TEST_F(StreamEdges, AStopReturnsABoundAfterTheStuckDataCallbackLastTookABatchAndTellsHowManyWait) {
  std::shared_ptr<DeviceHandle> handle;
  ASSERT_NO_FATAL_FAILURE(ready_sensor("C0:11:22:33:44:36", handle));
  const auto told = record_told(*handle, "stopDataNotification: ");
  const auto app = attach_sticking(*handle, 100ms);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return app->taken.load() >= 3; }, LIMIT));
  app->sticks_from = Clock::now() + 1s;
  ASSERT_EQ(handle->stopDataNotification(), true);
  const auto returned = Clock::now();
  EXPECT_TRUE(app->stuck.load());
  const auto after_last = returned - app->last_taken.load();
  EXPECT_GE(after_last, 30s);
  EXPECT_LT(after_last, 36s) << std::chrono::duration<double>(after_last).count() << " s after the last batch taken";
  ASSERT_TRUE(told->wait_size(1));
  std::size_t waiting = 0;
  const std::string message = told->values().front();
  ASSERT_EQ(std::sscanf(message.c_str(), "stopDataNotification: %zu sample message(s) still wait for onDataCallback",
                        &waiting), 1) << message;
  EXPECT_TRUE(message.ends_with("none taken in the last 30.0s")) << message;
  EXPECT_GE(waiting, 1u);
  const auto taken = app->taken.load();
  app->release.set_value();
  EXPECT_TRUE(eventually([&] { return app->taken.load() == taken + waiting; }, LIMIT))
      << app->taken.load() - taken << " of " << waiting;
  handle->onErrorCallback({});
  handle->onDataCallback({});
  EXPECT_EQ(handle->disconnect(), true);
}

// A synchronised stop of two sensors whose callbacks are both stuck returns after one bound, not one per
// sensor, and each sensor hears what waits for it.
TEST_F(StreamEdges, ASynchronisedStopOfStuckCallbacksReturnsAfterOneBoundForAll) {
  auto& hub = DeviceHub::instance();
  const std::vector<std::string> macs{"C0:11:22:33:44:37", "C0:11:22:33:44:38"};
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, macs, live, dir, LIMIT, handles));
  std::vector<std::shared_ptr<Sticking>> apps;
  std::vector<std::shared_ptr<test::Recorder<std::string>>> told;
  for (const auto& handle : handles) {
    told.push_back(record_told(*handle, "multiStopDataNotification: "));
    apps.push_back(attach_sticking(*handle, 0ms));
    apps.back()->sticks_from = Clock::time_point::min();
  }
  for (const auto& [mac, ok] : hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1})) ASSERT_TRUE(ok) << mac;
  for (const auto& app : apps) ASSERT_TRUE(eventually([&] { return app->stuck.load(); }, LIMIT));
  const auto began = Clock::now();
  for (const auto& [mac, ok] : hub.multiStopDataNotification(handles)) EXPECT_TRUE(ok) << mac;
  const auto waited = Clock::now() - began;
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 45s) << std::chrono::duration<double>(waited).count() << " s";
  for (std::size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(told[i]->wait_size(1)) << macs[i];
    EXPECT_TRUE(told[i]->values().front().ends_with("none taken in the last 30.0s")) << told[i]->values().front();
  }
  for (const auto& app : apps) app->release.set_value();
  for (const auto& handle : handles) {
    handle->onErrorCallback({});
    handle->onDataCallback({});
    EXPECT_EQ(handle->disconnect(), true);
  }
}

// The worker killed while a stop waits for a stuck callback: nothing more can come, so the stop returns at
// once, telling what waits.
TEST_F(StreamEdges, AWorkerKilledWhileAStopWaitsEndsTheWaitAtOnceTellingWhatWaits) {
  std::shared_ptr<DeviceHandle> handle;
  ASSERT_NO_FATAL_FAILURE(ready_sensor("C0:11:22:33:44:36", handle));
  const auto told = record_told(*handle, "stopDataNotification: ");
  const auto app = attach_sticking(*handle, 0ms);
  app->sticks_from = Clock::time_point::min();
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return app->stuck.load(); }, LIMIT));
  auto stopped = std::async(std::launch::async, [&] { return handle->stopDataNotification(); });
  ASSERT_TRUE(eventually([&] { return !handle->isDataTransfering(); }, LIMIT));  // its wait begins
  const auto workers = test::child_processes();
  ASSERT_EQ(workers.size(), 1u);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  ASSERT_EQ(stopped.wait_for(LIMIT), std::future_status::ready);
  EXPECT_LT(Clock::now() - killed, 10s);  // not the 30 s without a batch taken
  EXPECT_EQ(stopped.get(), true);
  ASSERT_TRUE(told->wait_size(1));
  const std::string message = told->values().front();
  EXPECT_TRUE(message.ends_with("sample message(s) still wait for onDataCallback (the radio worker is gone)"))
      << message;
  app->release.set_value();
  handle->onErrorCallback({});
  handle->onDataCallback({});
}

// The awaitable stop awaited inside onDataCallback completes once the stream's last batches arrived: it
// does not wait for the callback it runs in, and tells nothing missing.
TEST_F(StreamEdges, TheAwaitableStopAwaitedInsideTheDataCallbackCompletesOnceTheLastBatchesArrived) {
  std::shared_ptr<DeviceHandle> handle;
  ASSERT_NO_FATAL_FAILURE(ready_sensor("C0:11:22:33:44:36", handle));
  const auto told = record_told(*handle, "asyncStopDataNotification: ");
  struct Outcome {
    std::optional<bool> stopped;
    Clock::duration took{};
  };
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto batches = std::make_shared<std::atomic<int>>(0);
  // Batches may come before the start's answer, while a stop would be refused as overlapping it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  handle->onDataCallback([outcome, batches, started, stopping](DeviceHandle& h, std::vector<SignalFrame>&) {
    if (++*batches < 20 || !started->load() || stopping->exchange(true)) return;
    const auto began = Clock::now();
    auto stop = h.asyncStopDataNotification(asio::use_future);
    Outcome o;
    if (stop.wait_for(LIMIT) == std::future_status::ready) o.stopped = stop.get();
    o.took = Clock::now() - began;
    outcome->set_value(o);
  });
  ASSERT_EQ(handle->startDataNotification(), true);
  started->store(true);
  auto result = outcome->get_future();
  ASSERT_EQ(result.wait_for(2 * LIMIT), std::future_status::ready);
  const auto [stopped, took] = result.get();
  EXPECT_EQ(stopped, true);
  EXPECT_LT(took, 20s) << std::chrono::duration<double>(took).count() << " s";  // 30 s: it waited for itself
  EXPECT_FALSE(handle->isDataTransfering());
  EXPECT_EQ(told->size(), 0u);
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
