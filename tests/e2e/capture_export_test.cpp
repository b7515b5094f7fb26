// A sensor's capture exported through the public interface on the real worker: a path no capture can be
// exported to is refused when set, and an export that fails at the stop keeps the recording and tells the
// application where it is.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

constexpr auto EXPORT_LIMIT = 60s;  // a sanitizer build on a loaded machine
const std::string EXPORT_SCENARIO = R"({"pacing": "realtime", "seed": 9, "sensors": [
  {"profile": "qrv-emg", "name": "SimEMG-61", "mac": "C0:11:22:33:44:61"}]})";

class CaptureExport : public ::testing::Test {
 protected:
  CaptureExport() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~CaptureExport() override { DeviceHub::instance().terminate(); }

  // The scenario's sensor, connected and initialised, its errors and batches collected.
  std::shared_ptr<DeviceHandle> ready_sensor() {
    auto& hub = DeviceHub::instance();
    hub.setLogPath(false);
    std::vector<BLEDevice> found;
    EXPECT_TRUE(eventually([&] { return !(found = hub.scan(500)).empty(); }, EXPORT_LIMIT));
    if (found.empty()) return nullptr;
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
    EXPECT_TRUE(eventually([&] { return handle->isReady(); }, EXPORT_LIMIT));
    EXPECT_EQ(handle->init(16, 0), true);
    return handle;
  }

  std::vector<std::string> errors_so_far() {
    std::lock_guard lock(mutex);
    return errors;
  }

  test::ScratchDir dir{"capture_export"};
  const fs::path scenario = dir.write("scenario.json", EXPORT_SCENARIO);
  std::mutex mutex;
  std::vector<std::string> errors;  // guarded by mutex
  std::size_t batches = 0;          // guarded by mutex
};

TEST_F(CaptureExport, APathNoCaptureCanBeExportedToIsRefusedWhenSet) {
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  for (const std::string& path : {std::string("/proc/x/y.bin"), (dir.write("plain", "x") / "y.bin").string()}) {
    const std::string answer = handle->setParam("DEBUG_BLE_DATA_PATH", path).value_or("no answer");
    EXPECT_TRUE(answer.starts_with("Error: cannot export captures to " + path + ": ")) << answer;
  }
  EXPECT_EQ(handle->getParam("DEBUG_BLE_DATA_PATH"), "");
  EXPECT_EQ(handle->disconnect(), true);
}

// The export's name is taken by another user's link while the sensor streams: the capture goes neither
// through it nor away; the application hears why and where the recording is.
TEST_F(CaptureExport, AnExportThatFailsAtTheStopKeepsTheRecordingAndTellsTheApplication) {
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  const fs::path target = dir.file("shared") / "capture.bin";
  fs::create_directory(target.parent_path());
  ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", target.string()), "OK");
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return batches >= 10;
      },
      EXPORT_LIMIT));
  const fs::path victim = dir.write("theirs.bin", "theirs");
  fs::create_symlink(victim, target);
  ASSERT_EQ(handle->stopDataNotification(), true);

  const std::string told = fmt::format("Capture export failed: {}: is a symbolic link; the recording is kept at ",
                                       target.string());
  std::string message;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& error : errors_so_far())
          if (error.starts_with(told)) message = error;
        return !message.empty();
      },
      EXPORT_LIMIT))
      << fmt::format("errors: {}", fmt::join(errors_so_far(), " | "));
  const fs::path kept = message.substr(told.size());
  ASSERT_TRUE(fs::exists(kept)) << kept;
  std::size_t packets = 0;
  trace_store::BinRecordReader reader(kept);
  while (const auto record = reader.next()) packets += record->record_type == trace_store::BIN_RECORD_DATA ? 1 : 0;
  EXPECT_GT(packets, 0u);
  std::ifstream theirs(victim, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(handle->disconnect(), true);
  fs::remove(kept);
}

}  // namespace
}  // namespace sensor
