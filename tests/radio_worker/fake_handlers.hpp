/*
 * Gives the worker three handler objects that either write a line into a journal or call a
 * function the test has put in a field. Scans, pauses and forced link drops are journaled, and
 * those that return a bool take it from a preset field. Commands carrying a whole record are
 * forwarded to a FakeOperation, which answers_ok can supply to journal the command and publish a
 * successful result. The journals may be read while the worker runs, since notes() copies the list
 * under its lock.
 */
#pragma once
// Stand-ins for the handlers of scanning, connections and streams: each records what it was
// asked and runs the behaviour a test gives it.

#include <asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace sensor::test {

using FakeOperation = std::function<asio::awaitable<void>(WireRecord)>;

// Thread-safe list of what happened, in order.
class Journaled {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Answers (true, "OK") from the thread it runs on, as a device operation does.
inline FakeOperation answers_ok(MessagePublisher& publisher, Journaled& seen) {
  return [&publisher, &seen](WireRecord cmd) -> asio::awaitable<void> {
    // Noted before the result is published, so a test that has received the result also finds the
    // note.
    seen.note(std::string(record_type(cmd)) + " on " + current_thread_name());
    publisher.publish("command_result", command_result_fields(cmd, true, "OK"));
    co_return;
  };
}

class FakeScan final : public ScanHandlers {
 public:
  Journaled seen;
  asio::awaitable<void> scan_once(std::int64_t period_ms, std::string cmd_id) override {
    // Period 500 with id c1 gives "scan_once 500 id c1 on " and the thread name; an empty id
    // leaves out the middle part.
    seen.note("scan_once " + std::to_string(period_ms) + (cmd_id.empty() ? "" : " id " + cmd_id) + " on " +
              current_thread_name());
    co_return;
  }
  asio::awaitable<void> start_scan(std::int64_t period_ms, std::string) override {
    seen.note("start_scan " + std::to_string(period_ms) + " on " + current_thread_name());
    co_return;
  }
  void stop_scan() override { seen.note("stop_scan"); }
};

class FakeConnections final : public ConnectionHandlers {
 public:
  // An unset std::function throws std::bad_function_call when called, so a test must fill in each
  // one its commands reach.
  FakeOperation on_connect, on_device_command;
  std::function<asio::awaitable<void>(std::string, bool)> on_cleanup;
  // This list and the flag below have no lock, unlike seen, so set them before another thread can
  // read them.
  std::vector<std::string> connected;
  bool link_drop_posted = false;
  Journaled seen;

  asio::awaitable<void> connect(WireRecord cmd) override { return on_connect(std::move(cmd)); }
  // Shares its function with init, so a behaviour that must tell the two apart has to look at the
  // record.
  asio::awaitable<void> disconnect(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> init(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  void record_disconnect_intent(const std::string& mac) override { seen.note("intent " + mac); }
  bool force_link_drop(const std::string& mac) override {
    seen.note("force_link_drop " + mac);
    return link_drop_posted;
  }
  std::vector<std::string> connected_devices() const override { return connected; }
  asio::awaitable<void> cleanup_device(std::string mac, bool disconnect_client) override {
    return on_cleanup(std::move(mac), disconnect_client);
  }
};

class FakeStreams final : public StreamHandlers {
 public:
  // replay_bin and the two multi-device commands go to on_main_loop_command, the other record
  // commands to on_device_command.
  FakeOperation on_device_command, on_main_loop_command;
  bool replay_running = false;
  Journaled seen;

  asio::awaitable<void> start_notification(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> stop_notification(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> get_battery(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> get_param(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> set_param(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> set_tavelo_app_control(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> set_tavelo_mode(WireRecord cmd) override { return on_device_command(std::move(cmd)); }
  asio::awaitable<void> replay_bin(WireRecord cmd) override { return on_main_loop_command(std::move(cmd)); }
  asio::awaitable<void> multi_start_notification(WireRecord cmd) override {
    return on_main_loop_command(std::move(cmd));
  }
  asio::awaitable<void> multi_stop_notification(WireRecord cmd) override {
    return on_main_loop_command(std::move(cmd));
  }
  bool pause_replay(const std::string& mac, bool paused) override {
    seen.note("pause " + mac + (paused ? " true" : " false"));
    return replay_running;
  }
  // Stopping leaves replay_running as it was, so a second stop gets the same answer unless the
  // test changes the flag.
  bool stop_replay(const std::string& mac) override {
    seen.note("stop " + mac);
    return replay_running;
  }
  void start_data_pump(const std::string& mac) override { seen.note("data pump " + mac); }
  void start_battery_poll(const std::string& mac) override { seen.note("battery poll " + mac); }
};

}  // namespace sensor::test
