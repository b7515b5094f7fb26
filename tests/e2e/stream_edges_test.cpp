// The edges of a stream through the public interface on the real worker, spawned as an application spawns
// it: the start of streams started together, and replays and live streams into an application that takes
// its time with each batch.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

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

// Every batch a handle delivered, in order; the callback may take its time with each.
struct Collector {
  std::mutex mutex;
  std::vector<SignalFrame> frames;
  std::chrono::microseconds pause{0};
  void take(std::vector<SignalFrame>& batch) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause * static_cast<int>(batch.size()));
    std::lock_guard lock(mutex);
    for (auto& frame : batch) frames.push_back(std::move(frame));
  }
  void attach(DeviceHandle& handle) {
    handle.onDataCallback([this](DeviceHandle&, std::vector<SignalFrame>& batch) { take(batch); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// One channel of one kind of data, as the application saw it.
struct Lane {
  std::vector<Sample> samples;
  SignalFrame first;  // the batch that began it, for its time base
};

std::map<std::pair<int, int>, Lane> lanes_of(Collector& collected) {
  std::map<std::pair<int, int>, Lane> lanes;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    for (std::size_t ch = 0; ch < frame._channelSamples.size(); ++ch) {
      auto [it, fresh] = lanes.try_emplace({static_cast<int>(frame._notifyKind), static_cast<int>(ch)});
      if (fresh) it->second.first = frame;
      const auto& samples = frame._channelSamples[ch];
      it->second.samples.insert(it->second.samples.end(), samples.begin(), samples.end());
    }
  }
  return lanes;
}

// How many samples each lane holds so far, counted without copying them: the waits poll it.
std::map<std::pair<int, int>, std::size_t> lane_sizes(Collector& collected) {
  std::map<std::pair<int, int>, std::size_t> sizes;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    for (std::size_t ch = 0; ch < frame._channelSamples.size(); ++ch) {
      sizes[{static_cast<int>(frame._notifyKind), static_cast<int>(ch)}] += frame._channelSamples[ch].size();
    }
  }
  return sizes;
}

std::size_t fewest_samples(Collector& collected) {
  const auto sizes = lane_sizes(collected);
  std::size_t fewest = sizes.empty() ? 0 : SIZE_MAX;
  for (const auto& [key, size] : sizes) fewest = std::min(fewest, size);
  return fewest;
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
  std::map<std::string, BLEDevice> found;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& device : hub.scan(500)) found.insert_or_assign(device.Address, device);
        return found.size() >= SENSORS.size();
      },
      LIMIT));
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  for (const auto& [profile, mac] : SENSORS) {
    ASSERT_TRUE(found.contains(mac)) << mac;
    const auto handle = hub.requireSensor(found.at(mac));
    live[mac].attach(*handle);
    handles.push_back(handle);
  }
  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    ASSERT_EQ(handle->connect(), true) << mac;
    ASSERT_TRUE(eventually([&] { return handle->isReady(); }, LIMIT)) << mac;
    ASSERT_EQ(handle->init(16, 0), true) << mac;
    const auto capture = dir.file(fmt::format("{}.bin", mac.substr(15))).string();
    ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", capture).value_or(""), "OK") << mac;
  }

  const auto started = hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1});
  ASSERT_EQ(started.size(), handles.size());
  for (const auto& [mac, ok] : started) ASSERT_TRUE(ok) << mac;
  for (auto& [mac, collected] : live) ASSERT_TRUE(eventually([&] { return fewest_samples(collected) >= 40; }, LIMIT)) << mac;
  for (const auto& [mac, ok] : hub.multiStopDataNotification(handles)) EXPECT_TRUE(ok) << mac;

  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    SCOPED_TRACE(mac);
    const auto capture = dir.file(fmt::format("{}.bin", mac.substr(15)));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
    Collector replayed;
    replayed.attach(*handle);
    ASSERT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
    const auto seen = lanes_of(live[mac]);
    ASSERT_FALSE(seen.empty());
    const auto replay_caught_up = [&] {
      const auto again = lane_sizes(replayed);
      return std::all_of(seen.begin(), seen.end(), [&](const auto& entry) {
        const auto it = again.find(entry.first);
        return it != again.end() && it->second >= entry.second.samples.size();
      });
    };
    const auto& [first_lane, first_seen] = *seen.begin();
    ASSERT_TRUE(eventually(replay_caught_up, LIMIT))
        << fmt::format("kind {} channel {}: {} samples live, {} replayed", first_lane.first, first_lane.second,
                       first_seen.samples.size(), lane_sizes(replayed)[first_lane]);
    handle->onDataCallback({});
    const auto again = lanes_of(replayed);
    for (const auto& [key, lane] : seen) {
      SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
      const Lane& truth = again.at(key);
      EXPECT_EQ(lane.samples.front()._sampleIndex, truth.samples.front()._sampleIndex);
      EXPECT_EQ(lane.first._startTimeStamp, truth.first._startTimeStamp);
      EXPECT_EQ(lane.first._startTimeSec, truth.first._startTimeSec);
      EXPECT_EQ(lane.first._delay, truth.first._delay);
      std::size_t differing = 0;
      for (std::size_t i = 0; i < lane.samples.size(); ++i) {
        const Sample& a = lane.samples[i];
        const Sample& b = truth.samples[i];
        if (a._sampleIndex != b._sampleIndex || a._rawData != b._rawData || a._isLost != b._isLost ||
            a._absTimeStampInSec != b._absTimeStampInSec) {
          if (++differing == 1) ADD_FAILURE() << "sample " << i << " differs: index " << a._sampleIndex << "/" << b._sampleIndex;
        }
      }
      EXPECT_EQ(differing, 0u) << lane.samples.size() << " samples";
    }
  }
  for (const auto& handle : handles) EXPECT_EQ(handle->disconnect(), true);
}

// A capture of thousands of one-sample batches, written from the capture layout.
std::filesystem::path many_batches(test::ScratchDir& dir, const std::string& mac, int batches) {
  namespace ts = trace_store;
  const trace_store::ReplayConfig slot{{"type_index", 0},  {"notify_kind", 16},  {"sample_rate", 500.0},
                                       {"channel_count", 1}, {"package_sample_count", 1},
                                       {"min_package_sample_count", 1}, {"package_index_length", 1},
                                       {"resolution_bits", 8}, {"resolution_signed", 1}, {"channel_mask", 1},
                                       {"k", 1.0}};
  const trace_store::ReplayConfig config{{"version", 1},      {"device_mac", mac},  {"device_name", "Slow"},
                                         {"chip_type", 0},    {"is_universal_stream", false},
                                         {"feature_map", 0},  {"notify_data_flag", 0},
                                         {"signal_frames", trace_store::ReplayConfig::array({slot})}};
  constexpr std::uint64_t T0 = 1'700'000'000'000;
  ts::test::Bytes bytes = ts::test::record(ts::BIN_RECORD_CONFIG, T0, ts::encode_bin_config(config));
  for (int i = 0; i < batches; ++i) {
    // EEG kind, one-byte package index, a status byte, one 8-bit sample
    const ts::test::Bytes packet{16, static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i % 97)};
    const auto rec = ts::test::record(ts::BIN_RECORD_DATA, T0 + 2 * static_cast<std::uint64_t>(i), packet);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  return dir.write("many.bin", bytes);
}

TEST_F(StreamEdges, AFullSpeedReplayWaitsForASlowApplicationAndDeliversEveryBatch) {
  constexpr int BATCHES = 6000;  // well beyond the handle's queue and the worker's data queue together
  const std::string mac = "C0:11:22:33:44:3F";
  const auto capture = many_batches(dir, mac, BATCHES);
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
