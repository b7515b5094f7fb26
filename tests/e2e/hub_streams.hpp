#pragma once
// Test support for streams through the public interface: sensors connected and initialised with their
// captures kept, what an application's data callback saw, one lane per channel of each kind of data, and
// the comparison of a live stream with a replay of its capture.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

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

// Where the capture of the sensor `mac` is kept.
inline std::filesystem::path capture_of(const ScratchDir& dir, const std::string& mac) {
  return dir.file(fmt::format("{}.bin", mac.substr(15)));
}

// The handles of the sensors `macs`, each found by a scan, connected, initialised and keeping its captures,
// its batches going to `live`, in the order of `macs`.
inline void ready_sensors(DeviceHub& hub, const std::vector<std::string>& macs, std::map<std::string, Collector>& live,
                          const ScratchDir& dir, std::chrono::seconds limit, DeviceHub::Handles& handles) {
  std::map<std::string, BLEDevice> found;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& device : hub.scan(500)) found.insert_or_assign(device.Address, device);
        return std::all_of(macs.begin(), macs.end(), [&](const std::string& mac) { return found.contains(mac); });
      },
      limit));
  for (const auto& mac : macs) {
    const auto handle = hub.requireSensor(found.at(mac));
    live[mac].attach(*handle);
    handles.push_back(handle);
  }
  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    ASSERT_EQ(handle->connect(), true) << mac;
    ASSERT_TRUE(eventually([&] { return handle->isReady(); }, limit)) << mac;
    ASSERT_EQ(handle->init(16, 0), true) << mac;
    ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", capture_of(dir, mac).string()).value_or(""), "OK") << mac;
  }
}

// The stream a batch is of, as its time base tells.
using StreamStamp = std::tuple<std::int64_t, double, std::int64_t>;
inline StreamStamp stamp_of(const SignalFrame& frame) {
  return {frame._startTimeStamp, frame._startTimeSec, frame._delay};
}

// One channel of one kind of data, as the application saw it.
struct Lane {
  std::vector<Sample> samples;
  SignalFrame first;  // the batch that began it, for its time base
};
using LaneKey = std::pair<int, int>;  // kind, channel

// The lanes of the collected batches; of the stream `only` alone when given.
inline std::map<LaneKey, Lane> lanes_of(Collector& collected, std::optional<StreamStamp> only = std::nullopt) {
  std::map<LaneKey, Lane> lanes;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    if (only && stamp_of(frame) != *only) continue;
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
inline std::map<LaneKey, std::size_t> lane_sizes(Collector& collected, std::optional<StreamStamp> only = std::nullopt) {
  std::map<LaneKey, std::size_t> sizes;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    if (only && stamp_of(frame) != *only) continue;
    for (std::size_t ch = 0; ch < frame._channelSamples.size(); ++ch) {
      sizes[{static_cast<int>(frame._notifyKind), static_cast<int>(ch)}] += frame._channelSamples[ch].size();
    }
  }
  return sizes;
}

inline std::size_t fewest_samples(Collector& collected) {
  const auto sizes = lane_sizes(collected);
  std::size_t fewest = sizes.empty() ? 0 : SIZE_MAX;
  for (const auto& [key, size] : sizes) fewest = std::min(fewest, size);
  return fewest;
}

// Every lane `seen` holds is in `again`, and its samples begin `again`'s lane, each alike, absolute time
// stamp included.
inline void expect_lanes_match(const std::map<LaneKey, Lane>& seen, const std::map<LaneKey, Lane>& again) {
  for (const auto& [key, lane] : seen) {
    SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
    const auto it = again.find(key);
    ASSERT_NE(it, again.end());
    const Lane& truth = it->second;
    ASSERT_GE(truth.samples.size(), lane.samples.size());
    EXPECT_EQ(lane.samples.front()._sampleIndex, truth.samples.front()._sampleIndex);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < lane.samples.size(); ++i) {
      const Sample& a = lane.samples[i];
      const Sample& b = truth.samples[i];
      if (a._sampleIndex != b._sampleIndex || a._rawData != b._rawData || a._isLost != b._isLost ||
          a._absTimeStampInSec != b._absTimeStampInSec) {
        if (++differing == 1) {
          ADD_FAILURE() << fmt::format("sample {} differs: index {}/{}, raw {}/{}, lost {}/{}, time {:.3f}/{:.3f}", i,
                                       a._sampleIndex, b._sampleIndex, a._rawData, b._rawData, a._isLost, b._isLost,
                                       a._absTimeStampInSec, b._absTimeStampInSec);
        }
      }
    }
    EXPECT_EQ(differing, 0u) << lane.samples.size() << " samples";
  }
}

// How much of the replay the live stream is: the beginning of the replay's stream of the same time base (a
// stream still running when it was looked at), all of that stream (a stream stopped, whose every batch the
// application has), all the replay delivers (a capture that holds only streams the application got), or all
// of every stream of the capture, in order (each stream stopped or ended by its link).
enum class Extent { beginning, whole, only, capture };

inline std::size_t batches_of(Collector& collected, std::optional<StreamStamp> only) {
  std::lock_guard lock(collected.mutex);
  return static_cast<std::size_t>(std::count_if(collected.frames.begin(), collected.frames.end(), [&](const auto& frame) {
    return !only || stamp_of(frame) == *only;
  }));
}

// Replays `capture` through `handle` at full speed and expects the stream `live` saw, lane by lane, to be
// the replay's stream of the same time base from its first sample on (to its last, for the whole): each
// sample alike, absolute time stamp included. A capture may hold other streams of the connection before it,
// unless the live stream is all the replay may deliver. Past the beginning, the batches are counted too.
inline void expect_replay_matches(DeviceHub& hub, const std::shared_ptr<DeviceHandle>& handle, Collector& live,
                                  const std::filesystem::path& capture, std::chrono::seconds limit,
                                  Extent extent = Extent::beginning) {
  std::optional<StreamStamp> stream;
  if (extent != Extent::capture) {
    std::lock_guard lock(live.mutex);
    ASSERT_FALSE(live.frames.empty());
    stream = stamp_of(live.frames.front());
  }
  Collector replayed;
  replayed.attach(*handle);
  ASSERT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
  const auto seen = lanes_of(live, stream);
  ASSERT_FALSE(seen.empty());
  const auto replay_caught_up = [&] {
    const auto again = lane_sizes(replayed, stream);
    return std::all_of(seen.begin(), seen.end(), [&](const auto& entry) {
      const auto it = again.find(entry.first);
      return it != again.end() && it->second >= entry.second.samples.size();
    });
  };
  const auto& [first_lane, first_seen] = *seen.begin();
  ASSERT_TRUE(eventually(replay_caught_up, limit))
      << fmt::format("kind {} channel {}: {} samples live, {} replayed of the same stream", first_lane.first,
                     first_lane.second, first_seen.samples.size(), lane_sizes(replayed, stream)[first_lane]);
  handle->onDataCallback({});
  const auto again = lanes_of(replayed, stream);
  expect_lanes_match(seen, again);
  if (extent == Extent::beginning) return;
  if (extent == Extent::only) {
    std::lock_guard lock(replayed.mutex);
    const auto others = std::count_if(replayed.frames.begin(), replayed.frames.end(),
                                      [&](const SignalFrame& frame) { return stamp_of(frame) != *stream; });
    EXPECT_EQ(others, 0) << "batches of another stream replayed, of " << replayed.frames.size();
  }
  EXPECT_EQ(again.size(), seen.size()) << "kinds and channels";
  for (const auto& [key, lane] : again) {
    const auto it = seen.find(key);
    EXPECT_EQ(lane.samples.size(), it == seen.end() ? 0 : it->second.samples.size())
        << fmt::format("kind {} channel {}: samples replayed, against those delivered live", key.first, key.second);
  }
  EXPECT_EQ(batches_of(replayed, stream), batches_of(live, stream)) << "batches replayed, against those delivered live";
}

// Splits one CSV line into its cells; a quoted cell may hold commas and doubled quotes.
inline std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back() += c;
    }
  }
  return cells;
}

// What a CSV's "parsed" row says of a batch: kind, samples per channel, and its first sample's raw value and index.
inline std::string batch_text(const std::string& kind, const std::string& counts, const std::string& first) {
  const auto field = [&](std::string_view name) {
    const auto at = first.find(std::string(name) + "=");
    return at == std::string::npos ? std::string() : first.substr(at, first.find('|', at) - at);
  };
  return fmt::format("{} {} {} {}", kind, counts, field("raw"), field("idx"));
}

// The batches a CSV's parsed rows tell of, and those an application's data callback got, alike.
inline std::vector<std::string> parsed_rows(const std::filesystem::path& csv) {
  std::vector<std::string> rows;
  std::ifstream in(csv);
  for (std::string line; std::getline(in, line);) {
    const auto cells = csv_cells(line);
    if (cells.size() == 10 && cells[2] == "parsed") rows.push_back(batch_text(cells[4], cells[8], cells[9]));
  }
  return rows;
}

inline std::vector<std::string> live_rows(Collector& collected) {
  std::vector<std::string> rows;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    std::vector<std::string> counts;
    const Sample* first = nullptr;
    for (const auto& channel : frame._channelSamples) {
      counts.push_back(std::to_string(channel.size()));
      if (!first && !channel.empty()) first = &channel.front();
    }
    const std::string sample = first ? fmt::format("raw={}|idx={}", first->_rawData, first->_sampleIndex) : "";
    rows.push_back(batch_text(std::string(to_string(frame._notifyKind)), fmt::format("[{}]", fmt::join(counts, ", ")), sample));
  }
  return rows;
}

// The capture of the sensor `handle` kept in `dir` replays, at full speed, to every batch the application got
// live, in order, and to no other; its CSV has a parsed row for each. A sensor that delivered nothing gives
// no batch and no row.
inline void expect_capture_gives_what_was_delivered(DeviceHub& hub, const std::shared_ptr<DeviceHandle>& handle,
                                                    Collector& live, const ScratchDir& dir,
                                                    std::chrono::seconds limit) {
  const std::string mac = handle->BLEDevice().Address;
  const auto capture = capture_of(dir, mac);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, limit));
  const auto csv = dir.file(fmt::format("{}.csv", mac.substr(15)));
  ASSERT_EQ(hub.parseTableExport(capture.string(), csv.string()), csv.string());
  EXPECT_EQ(parsed_rows(csv), live_rows(live));
  if (live.count() > 0) {
    expect_replay_matches(hub, handle, live, capture, limit, Extent::capture);
    return;
  }
  Collector replayed;
  replayed.attach(*handle);
  EXPECT_EQ(hub.replayBinFile(capture.string(), handle, false), handle);
  handle->onDataCallback({});
  EXPECT_EQ(replayed.count(), 0u) << "batches replayed of a sensor that delivered none";
}

}  // namespace sensor::test
