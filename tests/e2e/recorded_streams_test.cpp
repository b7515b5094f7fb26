// Streams whose capture holds more than one start through the public interface on the real worker: a link
// that drops while streaming and comes back, and a sensor initialised again while it streams. The replay of
// each capture, and its CSV, give what the application got live.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::eventually;

constexpr auto LIMIT = 90s;  // a sanitizer build on a loaded machine
struct Sensor {
  std::string profile;
  std::string mac;
  // Packets a lossy sensor sends on each connection before its link drops (0: it never drops): about four
  // seconds of its stream, so that the recovered stream is stopped long before it drops again.
  int packets_per_link;
};
const std::vector<Sensor> SENSORS = {
    {"rfstar", "C0:11:22:33:44:61", 500},
    {"qrv-emg", "C0:11:22:33:44:62", 130},
    {"rfstar", "C0:11:22:33:44:63", 0},
    {"qrv-emg", "C0:11:22:33:44:64", 0},
};

std::string scenario_text() {
  std::vector<std::string> sensors;
  for (const auto& s : SENSORS) {
    const std::string faults =
        s.packets_per_link > 0 ? fmt::format(R"(, "faults": {{"link_loss_after_packets": {}}})", s.packets_per_link) : "";
    sensors.push_back(
        fmt::format(R"({{"profile": "{}", "name": "Rec-{}", "mac": "{}"{}}})", s.profile, s.mac.substr(15), s.mac, faults));
  }
  return fmt::format(R"({{"pacing": "realtime", "seed": 11, "sensors": [{}]}})", fmt::join(sensors, ", "));
}

// The streams a collector's batches belong to, in the order they began.
std::vector<test::StreamStamp> streams_of(Collector& collected) {
  std::vector<test::StreamStamp> streams;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    const auto stamp = test::stamp_of(frame);
    if (std::find(streams.begin(), streams.end(), stamp) == streams.end()) streams.push_back(stamp);
  }
  return streams;
}

// Splits one CSV line into its cells; a quoted cell may hold commas and doubled quotes.
std::vector<std::string> csv_cells(const std::string& line) {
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

// What a "parsed" row says of a batch: kind, samples per channel, and its first sample's raw value and index.
std::string batch_text(const std::string& kind, const std::string& counts, const std::string& first) {
  const auto field = [&](std::string_view name) {
    const auto at = first.find(std::string(name) + "=");
    return at == std::string::npos ? std::string() : first.substr(at, first.find('|', at) - at);
  };
  return fmt::format("{} {} {} {}", kind, counts, field("raw"), field("idx"));
}

std::vector<std::string> parsed_rows(const std::filesystem::path& csv) {
  std::vector<std::string> rows;
  std::ifstream in(csv);
  for (std::string line; std::getline(in, line);) {
    const auto cells = csv_cells(line);
    if (cells.size() == 10 && cells[2] == "parsed") rows.push_back(batch_text(cells[4], cells[8], cells[9]));
  }
  return rows;
}

std::vector<std::string> live_rows(Collector& collected) {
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

class RecordedStreams : public ::testing::TestWithParam<std::string> {
 protected:
  RecordedStreams() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~RecordedStreams() override { DeviceHub::instance().terminate(); }

  // The sensor of the family under test, lossy or not, ready with its capture kept; its batches go to live.
  std::shared_ptr<DeviceHandle> ready(bool lossy) {
    const auto it = std::find_if(SENSORS.begin(), SENSORS.end(),
                                 [&](const Sensor& s) { return s.profile == GetParam() && (s.packets_per_link > 0) == lossy; });
    mac = it->mac;
    DeviceHub::Handles handles;
    std::map<std::string, Collector> collectors;
    test::ready_sensors(DeviceHub::instance(), {mac}, collectors, dir, LIMIT, handles);
    if (handles.empty()) return nullptr;
    live.attach(*handles[0]);
    handles[0]->onErrorCallback([this](DeviceHandle&, const std::string& text) {
      std::lock_guard lock(mutex);
      told.push_back(text);
    });
    return handles[0];
  }
  std::vector<std::string> told_so_far() {
    std::lock_guard lock(mutex);
    return told;
  }

  test::ScratchDir dir{"recorded_streams"};
  const std::filesystem::path scenario = dir.write("scenario.json", scenario_text());
  std::string mac;
  Collector live;
  std::mutex mutex;
  std::vector<std::string> told;
};

// The link drops while the sensor streams; the kit reconnects it and restores the stream, whose recording is
// appended to the same capture. The replay gives every batch of both streams, and the CSV a parsed row for each.
TEST_P(RecordedStreams, AStreamThroughALinkLossAndItsRecoveryReplaysAsDeliveredLive) {
  const auto handle = ready(true);
  ASSERT_TRUE(handle);
  std::atomic<int> drops{0};
  handle->onStateChanged([&drops](DeviceHandle&, DeviceStateEx state) {
    if (state == DeviceStateEx::Disconnected) ++drops;
  });
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return drops.load() == 1 && streams_of(live).size() == 2; }, LIMIT));
  const auto recovered = streams_of(live).back();
  ASSERT_TRUE(eventually([&] { return test::batches_of(live, recovered) >= 20; }, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  ASSERT_EQ(drops.load(), 1) << "the recovered stream dropped too before its stop";
  handle->onStateChanged({});

  const auto capture = test::capture_of(dir, mac);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
  const auto csv = dir.file("capture.csv");
  ASSERT_EQ(DeviceHub::instance().parseTableExport(capture.string(), csv.string()), csv.string());
  EXPECT_EQ(parsed_rows(csv), live_rows(live));
  test::expect_replay_matches(DeviceHub::instance(), handle, live, capture, LIMIT, test::Extent::capture);
  EXPECT_EQ(handle->disconnect(), true);
}

// The application initialises the sensor again while it streams, with the same arguments: the stream goes on
// as it was, nothing lost and numbered on, nothing told, and its replay gives exactly that.
TEST_P(RecordedStreams, AStreamInitialisedAgainGoesOnAndReplaysAsDeliveredLive) {
  const auto handle = ready(false);
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return live.count() >= 40; }, LIMIT));
  ASSERT_EQ(handle->init(16, 0), true);
  const std::size_t at_init = live.count();
  ASSERT_TRUE(eventually([&] { return live.count() >= at_init + 40; }, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(told_so_far(), std::vector<std::string>{});
  EXPECT_EQ(streams_of(live).size(), 1u);
  for (const auto& [key, lane] : test::lanes_of(live)) {
    SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
    for (std::size_t i = 1; i < lane.samples.size(); ++i)
      ASSERT_GT(lane.samples[i]._sampleIndex, lane.samples[i - 1]._sampleIndex) << "sample " << i;
  }

  const auto capture = test::capture_of(dir, mac);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
  test::expect_replay_matches(DeviceHub::instance(), handle, live, capture, LIMIT, test::Extent::capture);
  EXPECT_EQ(handle->disconnect(), true);
}

INSTANTIATE_TEST_SUITE_P(, RecordedStreams, ::testing::Values("rfstar", "qrv-emg"), [](const auto& p) {
  return p.param == "rfstar" ? std::string("Rfstar") : std::string("Qrv");
});

}  // namespace
}  // namespace sensor
