// The kit's log files through the public interface on the real worker: a device log that cannot be
// opened is told to the application with its path and why.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/ready_sensor.hpp"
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

}  // namespace
}  // namespace sensor
