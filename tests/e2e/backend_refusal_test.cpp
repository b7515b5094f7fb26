// A radio worker with no back end that can serve, through the public interface: why reaches the
// application by the end of the first scan, and every scan and connect after it fails with that reason
// on the same worker. (The worker's own log line is checked on its own log in worker_link's tests.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto REFUSAL_LIMIT = 60s;  // a sanitizer build on a loaded machine
constexpr int LONG_SCAN_MS = 600'000;  // a scan that ends before this ended on the refusal

struct Refusal {
  std::string name;
  // Sets the environment the worker inherits in `dir`; returns how the reason must begin.
  std::function<std::string(const test::ScratchDir& dir)> set_up;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

std::string all_text_in(const std::filesystem::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

class NoBackEnd : public ::testing::TestWithParam<Refusal> {
 protected:
  NoBackEnd() : reason_start(GetParam().set_up(dir)) {}  // before any thread of this test exists
  ~NoBackEnd() override { DeviceHub::instance().terminate(); }

  // A scan that ends on the refusal; true when it came back empty.
  bool scan_ends_empty(DeviceHub& hub) {
    auto scanning = std::async(std::launch::async, [&] { return hub.scan(LONG_SCAN_MS); });
    return scanning.wait_for(REFUSAL_LIMIT) == std::future_status::ready && scanning.get().empty();
  }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"no_backend"};
  const std::string reason_start;
};

TEST_P(NoBackEnd, TheReasonReachesTheApplicationAndTheLogAndNoSecondWorkerStarts) {
  auto& hub = DeviceHub::instance();
  const auto logs = dir.file("logs");
  hub.setLogPath(true, logs.string());

  ASSERT_TRUE(scan_ends_empty(hub));
  const std::string reason = hub.getBLEBackendError();
  EXPECT_THAT(reason, ::testing::StartsWith(reason_start));
  EXPECT_EQ(hub.getBLEBackendName(), "");
  const auto workers = test::child_processes();
  ASSERT_EQ(workers.size(), 1u);

  // A connect is refused with the same reason.
  const auto handle = hub.requireSensor(BLEDevice("EMG", "C0:11:22:33:44:51", -50));
  std::mutex m;
  std::vector<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) {
    std::lock_guard lock(m);
    errors.push_back(text);
  });
  EXPECT_EQ(handle->connect(), false);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return errors == std::vector<std::string>{reason};
  }));

  // The worker stays to answer: a later scan ends alike and starts no other.
  EXPECT_TRUE(scan_ends_empty(hub));
  EXPECT_EQ(test::child_processes(), workers);

  // The application's log says it at error level, and names no back end as serving.
  EXPECT_TRUE(eventually(
      [&] { return all_text_in(logs).find("[ERROR] [biolane] [DeviceHub] " + reason) != std::string::npos; }));
  EXPECT_EQ(all_text_in(logs).find("BLE backend:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, NoBackEnd,
    ::testing::Values(
        Refusal{"DamagedScenarioFile",
                [](const test::ScratchDir& dir) {
                  const auto scenario = dir.write("damaged.json", R"({"sensors": [{"profile": "qrv-emg", )");
                  ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);
                  ::unsetenv("BIOLANE_BLE_BACKEND");
                  return "no BLE back end: BIOLANE_SIM_SENSORS cannot be used: " + scenario.string() +
                         ": scenario: not JSON: ";
                }},
        Refusal{"BackEndOfNoNameBesideSimulatedSensors",
                [](const test::ScratchDir& dir) {
                  const auto scenario = dir.write("scenario.json", R"({"sensors": [{"profile": "qrv-emg"}]})");
                  ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);
                  ::setenv("BIOLANE_BLE_BACKEND", "foo", 1);
                  return std::string(
                      "no BLE back end: BIOLANE_BLE_BACKEND='foo' is not a back end: \"duver\", \"bumble\" or unset");
                }},
        Refusal{"DongleAddressThatMatchesNoDongle",
                [](const test::ScratchDir& dir) {
                  // An empty rack of simulated dongles stands for the USB bus.
                  std::filesystem::create_directories(dir.file("usb"));
                  ::unsetenv("BIOLANE_SIM_SENSORS");
                  ::unsetenv("BIOLANE_BLE_BACKEND");
                  ::setenv("BIOLANE_SIM_DONGLES", dir.file("usb").c_str(), 1);
                  ::setenv("BIOLANE_BUMBLE_TRANSPORT", "usb:3-9", 1);
                  return std::string(
                      "no BLE back end: BIOLANE_BUMBLE_TRANSPORT='usb:3-9' cannot be used: no USB device at usb:3-9");
                }}),
    [](const ::testing::TestParamInfo<Refusal>& refusal) { return refusal.param.name; });

}  // namespace
}  // namespace sensor
