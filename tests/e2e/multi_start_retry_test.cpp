// A synchronised start whose first attempt fails, through the public interface on the real worker spawned
// as an application spawns it: the application receives the streams of the attempt that succeeded, each
// from its first sample, and nothing of the attempt the worker abandoned; nor does a replay of each capture,
// nor its CSV. A start given up after a sensor's link dropped under it gives the application nothing of it,
// and neither does that sensor's capture, which its lost link had closed first.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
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

const std::vector<std::string> MACS = {"C0:11:22:33:44:41", "C0:11:22:33:44:42", "C0:11:22:33:44:43",
                                       "C0:11:22:33:44:44"};

// Two newer EMG sensors started together: the first loses its link once, after `lost_after` packets of its
// stream (0: right after its first notification; EMG packages come every 30 ms, and an attempt waits 2 s for
// every first packet); the second sends every packet, or none of a stream's first 300 (9 s, far past an
// attempt's wait however late a loaded machine begins it), so that no attempt gets its first packet and the
// start is given up.
struct GivenUpCase {
  const char* name;
  std::string lost, other;
  int lost_after;
  bool other_mute;
};
const std::vector<GivenUpCase> GIVEN_UP_CASES = {
    {"LostWithItsFirstPackets", "C0:11:22:33:44:51", "C0:11:22:33:44:52", 0, true},
    {"LostDuringThem", "C0:11:22:33:44:53", "C0:11:22:33:44:54", 40, true},
    {"LostJustBeforeTheStartGivesUp", "C0:11:22:33:44:55", "C0:11:22:33:44:56", 60, true},
    {"LostInAStartThatSucceeds", "C0:11:22:33:44:57", "C0:11:22:33:44:58", 40, false},
};
void PrintTo(const GivenUpCase& c, std::ostream* os) { *os << c.name; }

// The last retry sensor misses the first stream start: its switch never reaches it, so no first packet comes
// and the worker stops all four and starts them again.
std::string scenario_text() {
  std::vector<std::string> sensors = {
      R"({"profile": "qrv-emg", "name": "Retry-41", "mac": "C0:11:22:33:44:41"})",
      R"({"profile": "qrv-emg", "name": "Retry-42", "mac": "C0:11:22:33:44:42"})",
      R"({"profile": "rfstar", "name": "Retry-43", "mac": "C0:11:22:33:44:43"})",
      R"({"profile": "rfstar", "name": "Retry-44", "mac": "C0:11:22:33:44:44",
          "faults": {"replies": {"0x4F": {"mode": "lost", "times": 1}}}})"};
  std::vector<int> muted(300);
  for (std::size_t i = 0; i < muted.size(); ++i) muted[i] = static_cast<int>(i);
  const std::string mute = fmt::format(R"(, "faults": {{"drop": [{}]}})", fmt::join(muted, ", "));
  for (const auto& c : GIVEN_UP_CASES) {
    sensors.push_back(fmt::format(R"({{"profile": "qrv-emg", "name": "Lost-{}", "mac": "{}",
                                       "faults": {{"link_loss_after_packets": {}, "link_losses": 1}}}})",
                                  c.lost.substr(15), c.lost, c.lost_after));
    sensors.push_back(fmt::format(R"({{"profile": "qrv-emg", "name": "Other-{}", "mac": "{}"{}}})", c.other.substr(15),
                                  c.other, c.other_mute ? mute : ""));
  }
  return fmt::format(R"({{"pacing": "realtime", "seed": 11, "sensors": [{}]}})", fmt::join(sensors, ", "));
}

class MultiStartRetry : public ::testing::Test {
 protected:
  MultiStartRetry() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  static void TearDownTestSuite() { DeviceHub::instance().terminate(); }

  // What the worker wrote to the controller log so far.
  std::string controller_log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with("device_hub_log_")) continue;
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  // The case's two sensors started together; the one whose link drops is streamed again once it is back
  // (by the kit's recovery when the start succeeded), and then both are stopped. Each capture's replay and CSV
  // give what the application got live: nothing of a stream the start gave up, every batch of the others.
  void start_with_a_lost_link(const GivenUpCase& c) {
    auto& hub = DeviceHub::instance();
    DeviceHub::Handles handles;
    std::map<std::string, Collector> live;
    ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, {c.lost, c.other}, live, dir, LIMIT, handles));
    const auto& lost = handles[0];
    const auto drops = std::make_shared<std::atomic<int>>(0);
    lost->onStateChanged([drops](DeviceHandle&, DeviceStateEx state) {
      if (state == DeviceStateEx::Disconnected) ++*drops;
    });
    for (const auto& [mac, ok] : hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1}))
      EXPECT_EQ(ok, !c.other_mute) << mac;
    ASSERT_TRUE(eventually([&] { return drops->load() == 1 && lost->isReady(); }, LIMIT))
        << "the link dropped and came back";
    const std::size_t before = live[c.lost].count();
    if (c.other_mute) {
      EXPECT_EQ(before, 0u) << "batches of the stream given up";
      ASSERT_EQ(lost->init(16, 0), true);
      ASSERT_EQ(lost->setParam("DEBUG_BLE_DATA_PATH", test::capture_of(dir, c.lost).string()), "OK");
      ASSERT_EQ(lost->startDataNotification(), true);
    }
    ASSERT_TRUE(eventually([&] { return live[c.lost].count() >= before + 10; }, LIMIT));
    for (const auto& [mac, ok] : hub.multiStopDataNotification(handles)) EXPECT_TRUE(ok) << mac;
    ASSERT_EQ(drops->load(), 1) << "the later stream dropped too before its stop";
    if (c.other_mute) {
      EXPECT_EQ(live[c.other].count(), 0u) << "batches of the stream given up";
    }
    for (const auto& handle : handles) {
      SCOPED_TRACE(handle->BLEDevice().Address);
      test::expect_capture_gives_what_was_delivered(hub, handle, live[handle->BLEDevice().Address], dir, LIMIT);
      EXPECT_EQ(handle->disconnect(), true);
      handle->onStateChanged({});
      handle->onDataCallback({});
    }
  }

  test::ScratchDir dir{"multi_start_retry"};
  const std::filesystem::path scenario = dir.write("scenario.json", scenario_text());
};

TEST_F(MultiStartRetry, AStartMadeAgainDeliversEachStreamOnceFromItsFirstSampleAsItsReplayDoes) {
  auto& hub = DeviceHub::instance();
  hub.setLogPath(true, dir.path().string());
  DeviceHub::Handles handles;
  std::map<std::string, Collector> live;
  ASSERT_NO_FATAL_FAILURE(test::ready_sensors(hub, MACS, live, dir, LIMIT, handles));

  const auto started = hub.multiStartDataNotification(handles, {.maxDelayDispersionMs = -1});
  ASSERT_EQ(started.size(), handles.size());
  for (const auto& [mac, ok] : started) ASSERT_TRUE(ok) << mac;
  const auto retried = [&] { return controller_log().find("multi_start attempt 1 failed, restarting") != std::string::npos; };
  ASSERT_TRUE(eventually(retried, LIMIT)) << "the first attempt did not fail: nothing here is tested";
  for (auto& [mac, collected] : live) {
    ASSERT_TRUE(eventually([&] { return test::fewest_samples(collected) >= 10; }, LIMIT)) << mac;
  }
  for (const auto& [mac, ok] : hub.multiStopDataNotification(handles)) EXPECT_TRUE(ok) << mac;

  for (const auto& handle : handles) {
    const std::string mac = handle->BLEDevice().Address;
    SCOPED_TRACE(mac);
    Collector& collected = live[mac];
    {
      std::lock_guard lock(collected.mutex);
      ASSERT_FALSE(collected.frames.empty());
      const auto stream = test::stamp_of(collected.frames.front());
      for (const auto& frame : collected.frames) {
        ASSERT_EQ(test::stamp_of(frame), stream) << "a batch of another stream";
      }
    }
    for (const auto& [key, lane] : test::lanes_of(collected)) {
      SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
      // Impedance numbers a package's value once it has counted the package.
      const std::int64_t first = key.first == static_cast<int>(NotifyKind::NTF_IMPEDANCE) ? 1 : 0;
      ASSERT_EQ(lane.samples.front()._sampleIndex, first);
      for (std::size_t i = 1; i < lane.samples.size(); ++i) {
        ASSERT_GT(lane.samples[i]._sampleIndex, lane.samples[i - 1]._sampleIndex) << "sample " << i;
      }
    }
    const auto capture = test::capture_of(dir, mac);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
    test::expect_replay_matches(hub, handle, collected, capture, LIMIT, test::Extent::only);
    // The CSV's parsed rows are the batches the application got, as the replay's are: none of the attempt.
    const auto csv = dir.file(fmt::format("{}.csv", mac.substr(15)));
    ASSERT_EQ(hub.parseTableExport(capture.string(), csv.string()), csv.string());
    EXPECT_EQ(test::parsed_rows(csv), test::live_rows(collected));
  }
  for (const auto& handle : handles) EXPECT_EQ(handle->disconnect(), true);
}

// Started together, one sensor's link drops under the start with its first packets, during them or just before
// the attempt gives up while the other sends none, so that the start is given up; or the other sends, and the
// start succeeds. A case each: each waits on real time for a link to drop and come back, and most for a start
// to give up.
class ALinkLostUnderAStart : public MultiStartRetry, public ::testing::WithParamInterface<GivenUpCase> {};

TEST_P(ALinkLostUnderAStart, LeavesCapturesThatGiveWhatLiveGave) {
  DeviceHub::instance().setLogPath(true, dir.path().string());
  start_with_a_lost_link(GetParam());
}
INSTANTIATE_TEST_SUITE_P(MultiStartRetry, ALinkLostUnderAStart, ::testing::ValuesIn(GIVEN_UP_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sensor
