// Handles the application gets before its scans see their sensors, through DeviceHub and DeviceHandle
// on the real worker with simulated sensors: one required before any scan, one a replay made, and a
// connect the worker refuses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/one_lane_capture.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto REGISTRY_LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::string REQUIRED_MAC = "C0:11:22:33:44:41";
const std::string REPLAYED_MAC = "C0:11:22:33:44:42";
const std::string UNSEEN_MAC = "C0:11:22:33:44:4F";
// Radio addresses that are not the MACs: a handle must learn from a scan where its sensor is.
const std::string REGISTRY_SCENARIO = R"({"pacing": "realtime", "seed": 3, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-41", "mac": "C0:11:22:33:44:41", "address": "D4:00:00:00:00:41"},
  {"profile": "qrv-emg", "name": "SimEMG-42", "mac": "C0:11:22:33:44:42", "address": "D4:00:00:00:00:42"}]})";

// What the application hears of one handle.
struct Heard {
  std::mutex m;
  std::vector<std::string> errors;
  std::atomic<std::size_t> frames{0};

  void listen(DeviceHandle& handle) {
    handle.onErrorCallback([this](DeviceHandle&, const std::string& text) {
      std::lock_guard lock(m);
      errors.push_back(text);
    });
    handle.onDataCallback([this](DeviceHandle&, std::vector<SignalFrame>& batch) { frames += batch.size(); });
  }
  bool error_told(const std::string& text) {
    return eventually([&] {
      std::lock_guard lock(m);
      return std::find(errors.begin(), errors.end(), text) != errors.end();
    });
  }
};

class HubRegistry : public ::testing::Test {
 protected:
  HubRegistry() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
    hub.setLogPath(false);
  }
  ~HubRegistry() override { hub.terminate(); }

  // Scans (starting the worker) until `mac` is among the devices found; its record as the scan gave it.
  BLEDevice scan_until_found(const std::string& mac) {
    BLEDevice seen("", mac, 0);
    EXPECT_TRUE(eventually(
        [&] {
          const auto found = hub.scan(500);
          const auto it = std::find_if(found.begin(), found.end(), [&](const BLEDevice& d) { return d.Address == mac; });
          if (it != found.end()) seen = *it;
          return it != found.end();
        },
        REGISTRY_LIMIT));
    return seen;
  }
  void connect_and_stream(DeviceHandle& handle) {
    ASSERT_EQ(handle.connect(), true);
    ASSERT_TRUE(eventually([&] { return handle.isReady(); }, REGISTRY_LIMIT));
    ASSERT_EQ(handle.init(16, 0), true);
    ASSERT_EQ(handle.startDataNotification(), true);
    EXPECT_TRUE(eventually([&] { return heard.frames.load() >= 20; }, REGISTRY_LIMIT));
    EXPECT_EQ(handle.stopDataNotification(), true);
    EXPECT_EQ(handle.disconnect(), true);
  }

  test::RenewedHub renewed;  // first: destroyed last
  DeviceHub& hub = DeviceHub::instance();
  Heard heard;  // outlives the callbacks: the kit is terminated first
  test::ScratchDir dir{"hub_registry"};
  const std::filesystem::path scenario = dir.write("scenario.json", REGISTRY_SCENARIO);
};

TEST_F(HubRegistry, AHandleRequiredBeforeAnyScanConnectsOnceAScanSawItsSensorAndStreams) {
  const auto handle = hub.requireSensor(BLEDevice("", REQUIRED_MAC, 0));
  heard.listen(*handle);
  const BLEDevice seen = scan_until_found(REQUIRED_MAC);
  EXPECT_EQ(seen.Name, "SimEMG-41");  // what the sensor advertises, not what the handle was made with
  EXPECT_EQ(hub.getSensor(REQUIRED_MAC), handle);
  connect_and_stream(*handle);
}

TEST_F(HubRegistry, AHandleAReplayMadeConnectsOnceAScanSawItsSensorAndStreams) {
  const auto capture = test::one_lane_capture(dir, "replayed.bin", REPLAYED_MAC, "SimEMG-42", 5);
  const auto handle = hub.replayBinFile(capture.string(), nullptr, false);
  ASSERT_TRUE(handle);
  EXPECT_EQ(hub.getSensor(REPLAYED_MAC), handle);
  heard.listen(*handle);
  scan_until_found(REPLAYED_MAC);
  connect_and_stream(*handle);
}

TEST_F(HubRegistry, AConnectTheWorkerRefusesTellsTheApplicationWhy) {
  scan_until_found(REQUIRED_MAC);  // the worker runs, and has never seen the sensor below
  const auto handle = hub.requireSensor(BLEDevice("Ghost", UNSEEN_MAC, 0));
  heard.listen(*handle);
  EXPECT_EQ(handle->connect(), false);
  EXPECT_TRUE(heard.error_told("Device not found in scanned devices"));
  EXPECT_EQ(handle->deviceState(), DeviceStateEx::Disconnected);
}

}  // namespace
}  // namespace sensor
