#pragma once
// The real worker process on the simulated sensors of a scenario, reached through the simulated back
// end or through our BlueZ (the test's parameter); its messages, controller log and commands.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/worker_radio.hpp"

namespace sensor::test {

inline constexpr auto kWorkerStartLimit = std::chrono::seconds(30);  // a sanitizer build starts slowly on a loaded machine

class WorkerOnRadio : public ::testing::TestWithParam<WorkerRadio> {
 protected:
  // Starts the worker on the sensors of `scenario_json`; the controller log goes to the test's directory.
  void start(const std::string& scenario_json) {
    const auto scenario = dir.write("scenario.json", scenario_json);
    sensors = std::make_unique<WorkerSensors>(GetParam(), scenario);
    WorkerSettings settings;
    settings.log_dir = dir.path().string();
    settings.controller_log_path = dir.file("controller.txt").string();
    worker.start(settings, queues->take_worker_ends());
    ASSERT_EQ(inbox.next_of("backend_info", kWorkerStartLimit)["backend"], "duver");
  }

  ~WorkerOnRadio() override {
    EXPECT_TRUE(queues->commands().put_for(WireRecord{{"type", "terminate"}}, std::chrono::seconds(5)));
    EXPECT_TRUE(worker.join_for(std::chrono::seconds(10)));
    EXPECT_EQ(worker.exit_code(), 0);
  }

  void send(const WireRecord& cmd) { ASSERT_TRUE(queues->commands().put_for(cmd, std::chrono::seconds(5))); }

  // Sends `cmd` under a fresh command id and returns its answer (null when none came in time).
  MessageInbox::Message ask(WireRecord cmd, std::chrono::nanoseconds limit = kWorkerStartLimit) {
    const std::string id = "cmd-" + std::to_string(++asked_);
    cmd["cmd_id"] = id;
    send(cmd);
    return inbox.answer(id, limit);
  }

  // Initialises a connected sensor: 20 samples a package, no battery poll.
  void init(std::string_view mac) {
    const auto answer = ask({{"type", "init"}, {"device_mac", mac}, {"package_sample_count", 20}, {"power_refresh_interval", 0}});
    ASSERT_EQ(answer["success"], true) << answer;
  }

  // Scans once and expects `count` sensors.
  void scan(std::size_t count) {
    send({{"type", "scan_once"}, {"period", 300}});
    const auto found = inbox.next_of("scan_once_result", kWorkerStartLimit);
    ASSERT_EQ(found["devices"].size(), count) << found;
  }

  // Connects a scanned QRV sensor and waits for its "Ready" and the answer.
  void connect(std::string_view mac, std::string_view name = "SimEMG-8") {
    std::string data(mac);
    data.erase(std::remove(data.begin(), data.end(), ':'), data.end());
    std::transform(data.begin(), data.end(), data.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string id = "connect-" + std::string(mac);
    send({{"type", "connect"},
          {"cmd_id", id},
          {"device_mac", mac},
          {"device_address", mac},
          {"name", name},
          {"service_data", {{std::string(SERVICE_GUID), data}}}});
    ASSERT_FALSE(inbox.next([&](const MessageInbox::Message& m) {
                        return MessageInbox::field(m, "type") == "state_changed" && MessageInbox::field(m, "state") == "Ready" &&
                               MessageInbox::field(m, "device_mac") == mac;
                      }, kWorkerStartLimit)
                     .is_null());
    ASSERT_EQ(inbox.answer(id)["success"], true);
    if (GetParam() == WorkerRadio::bluez) {
      ASSERT_TRUE(bluez_called("org.bluez.Device1.Connect"));
    }
  }

  bool bluez_called(std::string_view method) const {
    const auto calls = sensors->bluez_calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(method); });
  }

  std::string controller_log() const {
    std::ifstream in(dir.file("controller.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t logged(std::string_view line) const {
    const std::string text = controller_log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool eventually_logged(std::string_view line, std::size_t times = 1,
                         std::chrono::nanoseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return logged(line) >= times; }, limit);
  }

  ScratchDir dir{"worker"};
  std::unique_ptr<WorkerSensors> sensors;  // outlives the worker
  std::unique_ptr<LinkQueues> queues = std::make_unique<LinkQueues>();
  WorkerProcess worker;
  MessageInbox inbox{[this](std::chrono::nanoseconds limit) { return queues->results().get_for(limit); }};

 private:
  int asked_ = 0;
};

inline std::string radio_name(const ::testing::TestParamInfo<WorkerRadio>& info) { return ::testing::PrintToString(info.param); }

}  // namespace sensor::test
