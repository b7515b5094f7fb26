#pragma once
// One simulated EMG sensor on the real worker, reached through the public interface only: scanned,
// connected and initialised, its errors and batches collected.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

inline constexpr std::chrono::seconds READY_SENSOR_LIMIT{60};  // a sanitizer build on a loaded machine

class ReadySensorTest : public ::testing::Test {
 protected:
  ReadySensorTest() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~ReadySensorTest() override { DeviceHub::instance().terminate(); }

  // The scenario's sensor, connected and initialised; logs written under `log_dir`, or none. `before_connect`
  // runs once the sensor has been found.
  std::shared_ptr<DeviceHandle> ready_sensor(const std::optional<std::filesystem::path>& log_dir = std::nullopt,
                                             const std::function<void()>& before_connect = {}) {
    auto& hub = DeviceHub::instance();
    hub.setLogPath(log_dir.has_value(), log_dir.value_or("").string());
    std::vector<BLEDevice> found;
    EXPECT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, READY_SENSOR_LIMIT));
    if (found.empty()) return nullptr;
    if (before_connect) before_connect();
    auto handle = hub.requireSensor(found[0]);
    handle->onErrorCallback([this](DeviceHandle&, const std::string& message) {
      std::lock_guard lock(mutex);
      errors.push_back(message);
    });
    handle->onDataCallback([this](DeviceHandle&, std::vector<SignalFrame>& batch) {
      std::lock_guard lock(mutex);
      batches += batch.size();
    });
    EXPECT_EQ(handle->connect(), true);
    EXPECT_TRUE(eventually([&] { return handle->isReady(); }, READY_SENSOR_LIMIT));
    EXPECT_EQ(handle->init(16, 0), true);
    return handle;
  }

  std::vector<std::string> errors_so_far() {
    std::lock_guard lock(mutex);
    return errors;
  }

  bool batches_reached(std::size_t count) {
    return eventually(
        [&] {
          std::lock_guard lock(mutex);
          return batches >= count;
        },
        READY_SENSOR_LIMIT);
  }

  RenewedHub renewed;  // first: destroyed last
  ScratchDir dir{"ready_sensor"};
  const std::filesystem::path scenario = dir.write("scenario.json", R"({"pacing": "realtime", "seed": 9, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-61", "mac": "C0:11:22:33:44:61"}]})");

 private:
  std::mutex mutex;
  std::vector<std::string> errors;  // guarded by mutex
  std::size_t batches = 0;          // guarded by mutex
};

}  // namespace sensor::test
