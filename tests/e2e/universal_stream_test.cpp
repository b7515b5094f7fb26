// A universal-stream sensor through the public interface on the real worker: its command answers share the
// link with its data frames, and must still come back while its stream sends none, right after a start and
// for a whole stream with every data kind switched off.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto UNIVERSAL_LIMIT = 60s;  // a sanitizer build on a loaded machine
constexpr int UNIVERSAL_BATTERY = 67;  // not the profile's default
// Manual pacing with no one to advance the sensor's stream clock: it answers every command and sends no
// data frame at all, so every read below happens before the stream's first one.
const std::string UNIVERSAL_SCENARIO = fmt::format(R"({{"pacing": "manual", "seed": 13, "sensors": [
  {{"profile": "rfstar", "name": "SimEXG-71", "mac": "C0:11:22:33:44:71", "battery": {}}}]}})",
                                                   UNIVERSAL_BATTERY);

class UniversalStream : public ::testing::Test {
 protected:
  UniversalStream() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~UniversalStream() override { DeviceHub::instance().terminate(); }

  // The scenario's sensor, connected and initialised with a battery poll of `poll_ms`; what it tells the
  // application is collected.
  std::shared_ptr<DeviceHandle> ready_sensor(int poll_ms) {
    auto& hub = DeviceHub::instance();
    hub.setLogPath(false);
    std::vector<BLEDevice> found;
    EXPECT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, UNIVERSAL_LIMIT));
    if (found.empty()) return nullptr;
    auto handle = hub.requireSensor(found[0]);
    live.attach(*handle);
    handle->onErrorCallback([this](DeviceHandle&, const std::string& message) {
      std::lock_guard lock(mutex);
      errors.push_back(message);
    });
    handle->onPowerChanged([this](DeviceHandle&, int level) {
      std::lock_guard lock(mutex);
      levels.push_back(level);
    });
    EXPECT_EQ(handle->connect(), true);
    EXPECT_TRUE(eventually([&] { return handle->isReady(); }, UNIVERSAL_LIMIT));
    EXPECT_EQ(handle->init(16, poll_ms), true);
    // Registered once Ready: from here on the link must not move.
    handle->onStateChanged([this](DeviceHandle&, DeviceStateEx state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    });
    return handle;
  }

  std::size_t levels_told() {
    std::lock_guard lock(mutex);
    return levels.size();
  }
  bool state_changed() {
    std::lock_guard lock(mutex);
    return !states.empty();
  }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"universal_stream"};
  const std::filesystem::path scenario = dir.write("scenario.json", UNIVERSAL_SCENARIO);
  test::Collector live;
  std::mutex mutex;
  std::vector<std::string> errors;     // guarded by mutex
  std::vector<int> levels;             // guarded by mutex
  std::vector<DeviceStateEx> states;   // guarded by mutex
};

// The start's own answer and the battery reading that follows it come while the stream awaits its first
// data frame.
TEST_F(UniversalStream, ABatteryReadRightAfterTheStartIsAnsweredBeforeAnyDataFrame) {
  const auto handle = ready_sensor(0);
  ASSERT_TRUE(handle && handle->hasInited());
  ASSERT_EQ(handle->startDataNotification(), true);
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), UNIVERSAL_BATTERY);
  EXPECT_EQ(live.count(), 0u);
  EXPECT_TRUE(handle->isDataTransfering());
  EXPECT_EQ(handle->stopDataNotification(), true);
  EXPECT_FALSE(state_changed());
  EXPECT_EQ(handle->disconnect(), true);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, " | "));
}

// With every data kind switched off the stream sends nothing. The battery polls go on being answered for
// longer than three unanswered ones would take to force the link down as half-dead.
TEST_F(UniversalStream, AStartWithEverySwitchOffKeepsALiveLinkUp) {
  constexpr int POLL_MS = 200;
  constexpr std::size_t POLLS = 4;  // one more than the unanswered polls that end a link
  const auto handle = ready_sensor(POLL_MS);
  ASSERT_TRUE(handle && handle->hasInited());
  for (const char* key : {"NTF_EMG", "NTF_GEST", "NTF_EEG", "NTF_ECG", "NTF_BRTH", "NTF_IMPEDANCE", "NTF_MAG_ANGLE",
                          "NTF_PPG", "NTF_SPO2", "NTF_IMU"}) {
    ASSERT_EQ(handle->setParam(key, "OFF"), "OK") << key;
  }
  const std::string switches = handle->getParam("NTF").value_or("no answer");
  ASSERT_EQ(switches.find("|ON"), std::string::npos) << switches;

  ASSERT_EQ(handle->startDataNotification(), true);
  const auto told_before = levels_told();
  ASSERT_TRUE(eventually([&] { return levels_told() >= told_before + POLLS || state_changed(); }, UNIVERSAL_LIMIT));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(states.empty()) << "the link moved: " << to_string(states.front());
    for (const int level : levels) EXPECT_EQ(level, UNIVERSAL_BATTERY);
  }
  EXPECT_EQ(handle->deviceState(), DeviceStateEx::Ready);
  EXPECT_TRUE(handle->isDataTransfering());
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), UNIVERSAL_BATTERY);
  EXPECT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(live.count(), 0u);
  EXPECT_EQ(handle->disconnect(), true);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, " | "));
}

}  // namespace
}  // namespace sensor
