#pragma once
// Test support: a RadioWorker on its own thread with the real scan and connection handlers over
// simulated sensors, fake stream handlers, and an inbox of everything it publishes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sensor/radio_worker/device_connections.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/radio_worker/scan_rounds.hpp"
#include "sim/scenario.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/radio_worker/fake_handlers.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

using namespace std::chrono_literals;

// The worker's bounds, shortened so a test never waits for seconds it does not need.
inline ConnectionTimings fast_connection_timings() {
  ConnectionTimings t;
  t.connect = 4s;
  t.reconnect_settle = 100ms;
  t.attempt_disconnect = 1s;
  t.cleanup_wait = 1s;
  t.cleanup_poll = 10ms;
  t.stop_stream = 1s;
  t.client_disconnect = 1s;
  t.context_close = 5s;
  t.reconnect.delay = 100ms;
  t.reconnect.watchdog = 10s;
  t.kavrin.settle = 20ms;
  t.kavrin.retry_pause = 100ms;
  t.kavrin.link = 1s;
  return t;
}

class SimWorker : public ::testing::Test {
 protected:
  static constexpr std::string_view MAC = "C0:11:22:33:44:01";
  static constexpr std::string_view SCENARIO = R"({"pacing": "manual", "sensors": [
      {"profile": "qrv-emg", "mac": "C0:11:22:33:44:01"}]})";

  void start(std::string_view scenario = SCENARIO, ConnectionTimings timings = fast_connection_timings(),
             sim::Timings sim_timings = {}) {
    auto backend = sim::make_backend(sim::parse_scenario(scenario), sim_timings);
    sim_ = backend.get();
    worker = std::make_unique<RadioWorker>(worker_options, WorkerChannels{commands, results, data}, std::move(backend));
    auto made = std::make_unique<DeviceConnections>(*worker, timings);
    connections = made.get();
    auto fake_streams = std::make_unique<FakeStreams>();
    streams = fake_streams.get();
    worker->install(std::make_unique<ScanRounds>(worker->radio(), worker->publisher(), worker->scanned()));
    worker->install(std::move(made));
    worker->install(std::move(fake_streams));
    runner = std::thread([this] { worker->run(); });
    ASSERT_EQ(inbox.next_of("backend_info")["backend"], "duver");
  }

  // The worker opens its captures in the system's temporary directory: here one of the test's own.
  SimWorker() : outer_tmpdir_(std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt) {
    ::setenv("TMPDIR", temp_.path().c_str(), 1);  // before any thread of the worker exists
  }
  ~SimWorker() override {
    if (runner.joinable()) stop_worker();
    // A context's close that outlasted its bound on a loaded machine goes on on its own thread: waited for.
    EXPECT_TRUE(test::eventually([&] { return captures_left() == 0; }, std::chrono::seconds(60)))
        << "a stopped worker ends every capture it opened";
    if (outer_tmpdir_) {
      ::setenv("TMPDIR", outer_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void stop_worker() {
    commands.push({{"type", "terminate"}});
    runner.join();
  }

  // The protocol loop and the sensor's loops, held weakly: one still alive after stop_worker() is
  // kept by something that outlived the stop.
  std::vector<std::weak_ptr<EventLoop>> watched_loops(std::string_view mac = MAC) {
    const std::string m(mac);
    return {worker->loops().kavrin_loop(), worker->loops().command_loop(m), worker->loops().data_loop(m)};
  }

  sim::SimSensor& sensor(std::string_view mac = MAC) { return *sim_->sensor(mac); }

  // One scan of `period`; the records it published.
  WireRecord scan(int period_ms = 50) {
    commands.push({{"type", "scan_once"}, {"period", period_ms}});
    return inbox.next_of("scan_once_result")["devices"];
  }

  static WireRecord connect_cmd(std::string_view id, std::string_view mac = MAC) {
    const WireRecord qrv_data = {{std::string(SERVICE_GUID), "c01122334401"}};
    return {{"type", "connect"}, {"cmd_id", id},       {"device_mac", mac},
            {"device_address", mac}, {"name", "SimEMG-8"}, {"service_data", qrv_data}};
  }
  static WireRecord device_cmd(std::string_view type, std::string_view id, std::string_view mac = MAC) {
    return {{"type", type}, {"cmd_id", id}, {"device_mac", mac}};
  }

  // Scans and connects the sensor; true once "Ready" and a successful answer came.
  bool connect_sensor(std::string_view id = "connect-1") {
    scan();
    commands.push(connect_cmd(id));
    return !inbox.state("Ready").is_null() && inbox.answer(id)["success"] == true;
  }

  // Capture files left in the test's temporary directory.
  std::size_t captures_left() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path()))
      n += entry.is_regular_file() && entry.path().extension() == ".bin";
    return n;
  }

  // The worker's own: no log files, a clean-up bound a test waits out. A test changes them before start().
  RadioWorker::Options worker_options = [] {
    RadioWorker::Options options;
    options.file_output_enabled = false;
    options.timings.device_cleanup = 2s;
    return options;
  }();
  const ScratchDir temp_{"worker_tmp"};
  const std::optional<std::string> outer_tmpdir_;
  JournalCapture log;
  FakeCommandSource commands;
  FakeSink results, data;
  MessageInbox inbox{[this](std::chrono::nanoseconds limit) { return results.take(limit); }};
  sim::SimBackend* sim_ = nullptr;
  std::unique_ptr<RadioWorker> worker;
  DeviceConnections* connections = nullptr;
  FakeStreams* streams = nullptr;
  std::thread runner;
};

}  // namespace sensor::test
