// The kit's log files through the public interface on the real worker: a device log that cannot be
// opened is told to the application with its path and why, and one run writes one controller log.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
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

class KitLogs : public test::ReadySensorTest {
 protected:
  // HOME in the scratch directory and the default log directory under it, with no log opened yet: as at
  // an application's start. Returns that default directory.
  fs::path start_with_no_log_open() {
    const fs::path home = dir.file("home");
    ::setenv("HOME", home.c_str(), 1);  // before any thread of this test exists
    Journal::_debug_enabled = false;
    DeviceHub::instance().setLogPath(true);
    Journal::_debug_enabled = true;
    return home / "Documents" / "biolanelog";
  }

  // The controller logs in `folder`.
  static std::vector<std::string> controller_logs(const fs::path& folder) {
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("device_hub_log_")) logs.push_back(entry.path().string());
    return logs;
  }
};

std::size_t count_starting(const std::vector<std::string>& texts, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return text.starts_with(prefix); }));
}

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

// The log directory has become a plain file since it was set: no device log opens, the connect goes on,
// and the application hears which log it runs without.
TEST_F(KitLogs, ADeviceLogThatCannotBeOpenedAtConnectIsToldToTheApplication) {
  const fs::path logs = dir.file("logs");
  const auto handle = ready_sensor(logs, [&] {
    fs::remove_all(logs);
    dir.write("logs", "x");
  });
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
  const fs::path default_dir = start_with_no_log_open();
  auto& hub = DeviceHub::instance();
  hub.log("a");
  ASSERT_TRUE(test::eventually([&] { return !hub.scan(500).empty(); }, test::READY_SENSOR_LIMIT));
  hub.setLogPath(true);
  hub.log("b");
  hub.terminate();

  const auto logs = controller_logs(default_dir);
  ASSERT_EQ(logs.size(), 1u) << fmt::format("{}", fmt::join(logs, ", "));
  const auto texts = test::texts_of(test::read_log(logs[0]));
  EXPECT_EQ(count_starting(texts, "[App] a"), 1u);
  EXPECT_EQ(count_starting(texts, "[App] b"), 1u);
  EXPECT_EQ(count_starting(texts, "[RadioWorker] BLE backend: "), 1u);
}

// The application chooses another log folder only once the worker runs: the worker's first lines stay in
// this run's log of the default folder, where the worker wrote them from its start; its later lines and
// the application's go into the log of the chosen folder.
TEST_F(KitLogs, AWorkerStartedBeforeTheLogOpensKeepsItsFirstLinesInTheFolderOfThatMoment) {
  const fs::path default_dir = start_with_no_log_open();
  auto& hub = DeviceHub::instance();
  hub.log("kept");
  ASSERT_TRUE(test::eventually([&] { return !hub.scan(500).empty(); }, test::READY_SENSOR_LIMIT));
  const fs::path chosen = dir.file("chosen");
  hub.setLogPath(true, chosen.string());
  ASSERT_FALSE(hub.scan(500).empty());
  hub.terminate();

  const auto first = controller_logs(default_dir);
  const auto later = controller_logs(chosen);
  ASSERT_EQ(first.size(), 1u) << fmt::format("{}", fmt::join(first, ", "));
  ASSERT_EQ(later.size(), 1u) << fmt::format("{}", fmt::join(later, ", "));
  const auto first_texts = test::texts_of(test::read_log(first[0]));
  EXPECT_EQ(count_starting(first_texts, "[RadioWorker] BLE backend: "), 1u);
  EXPECT_GE(count_starting(first_texts, "[RadioWorker] scan_once result: "), 1u);
  EXPECT_EQ(count_starting(first_texts, "[App] kept"), 0u);
  const auto later_texts = test::texts_of(test::read_log(later[0]));
  EXPECT_EQ(count_starting(later_texts, "[App] kept"), 1u);
  EXPECT_GE(count_starting(later_texts, "[RadioWorker] scan_once result: "), 1u);
  EXPECT_EQ(count_starting(later_texts, "[RadioWorker] BLE backend: "), 0u);
}

}  // namespace
}  // namespace sensor
