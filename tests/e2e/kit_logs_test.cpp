// The kit's log files through the public interface on the real worker: a device log that cannot be
// opened is told to the application with its path and why, and one run writes one controller log.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/journal/journal.hpp"
#include "tests/e2e/ready_sensor.hpp"
#include "tests/journal/journal_test_support.hpp"
#include "tests/support/planted_file.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

namespace fs = std::filesystem;

class KitLogs : public test::ReadySensorTest {};

TEST_F(KitLogs, ADeviceLogThatCannotBeOpenedIsAnsweredWithItsPathAndWhy) {
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  const test::PlantedFile link(test::PlantedFile::link_to_file, dir.file("link.txt"));
  const fs::path under_file = dir.write("plain", "x") / "device.txt";
  const std::pair<std::string, std::string> cases[] = {{link.path().string(), link.reason()},
                                                       {under_file.string(), "Not a directory"}};
  for (const auto& [path, why] : cases) {
    EXPECT_EQ(handle->setParam("DEBUG_LOG_PATH", path),
              fmt::format("Error: cannot create profile log file {}: {}", path, why));
    EXPECT_EQ(handle->getParam("DEBUG_LOG_PATH"), "");
  }
  link.expect_untouched();
  EXPECT_EQ(handle->disconnect(), true);
}

// The log directory lies under a plain file: no log opens, the connect goes on, and the application hears
// which log it runs without.
TEST_F(KitLogs, ADeviceLogThatCannotBeOpenedAtConnectIsToldToTheApplication) {
  const fs::path logs = dir.write("plain", "x") / "logs";
  const auto handle = ready_sensor(logs);
  ASSERT_TRUE(handle && handle->isReady());
  // Named as the handle names it by default: the sensor's name and MAC, then the time.
  const std::string told = "Device log not opened: " + logs.string() + "/SimEMG-61_C0_11_22_33_44_61_log_";
  std::string message;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& error : errors_so_far())
          if (error.starts_with(told)) message = error;
        return !message.empty();
      },
      test::READY_SENSOR_LIMIT))
      << fmt::format("errors: {}", fmt::join(errors_so_far(), " | "));
  EXPECT_TRUE(message.ends_with(".txt: Not a directory")) << message;
  EXPECT_EQ(handle->getParam("DEBUG_LOG_PATH"), "");
  EXPECT_EQ(handle->disconnect(), true);
}

// The worker starts before the application opens its controller log: both write one file, which also
// holds the application's lines kept from before.
TEST_F(KitLogs, OneRunWritesOneControllerLogWithTheApplicationsAndTheWorkersLines) {
  const fs::path home = dir.file("home");
  ::setenv("HOME", home.c_str(), 1);  // before any thread of this test exists
  auto& hub = DeviceHub::instance();
  // The default directory under this home, with no log opened yet: as at an application's start.
  Journal::_debug_enabled = false;
  hub.setLogPath(true);
  Journal::_debug_enabled = true;

  hub.log("a");
  ASSERT_TRUE(test::eventually([&] { return !hub.scan(500).empty(); }, test::READY_SENSOR_LIMIT));
  hub.setLogPath(true);
  hub.log("b");
  hub.terminate();

  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(home / "Documents" / "biolanelog"))
    logs.push_back(entry.path().string());
  ASSERT_EQ(logs.size(), 1u) << fmt::format("{}", fmt::join(logs, ", "));
  const auto texts = test::texts_of(test::read_log(logs[0]));
  const auto has = [&](const std::string& prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.starts_with(prefix); });
  };
  EXPECT_TRUE(has("[App] a"));
  EXPECT_TRUE(has("[App] b"));
  EXPECT_TRUE(has("[RadioWorker] BLE backend: "));
}

}  // namespace
}  // namespace sensor
