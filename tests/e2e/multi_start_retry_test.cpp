// A synchronised start whose first attempt fails, through the public interface on the real worker spawned
// as an application spawns it: the application receives the streams of the attempt that succeeded, each
// from its first sample, and nothing of the attempt the worker abandoned; nor does a replay of each capture,
// nor its CSV.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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

// The last sensor misses the first stream start: its switch never reaches it, so no first packet comes
// and the worker stops all four and starts them again.
constexpr const char* SCENARIO = R"({"pacing": "realtime", "seed": 11, "sensors": [
  {"profile": "qrv-emg", "name": "Retry-41", "mac": "C0:11:22:33:44:41"},
  {"profile": "qrv-emg", "name": "Retry-42", "mac": "C0:11:22:33:44:42"},
  {"profile": "rfstar", "name": "Retry-43", "mac": "C0:11:22:33:44:43"},
  {"profile": "rfstar", "name": "Retry-44", "mac": "C0:11:22:33:44:44",
   "faults": {"replies": {"0x4F": {"mode": "lost", "times": 1}}}}]})";

const std::vector<std::string> MACS = {"C0:11:22:33:44:41", "C0:11:22:33:44:42", "C0:11:22:33:44:43",
                                       "C0:11:22:33:44:44"};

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

  test::ScratchDir dir{"multi_start_retry"};
  const std::filesystem::path scenario = dir.write("scenario.json", SCENARIO);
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

}  // namespace
}  // namespace sensor
