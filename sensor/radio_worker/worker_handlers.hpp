#pragma once
// The operations the worker's dispatcher hands commands to, by subsystem. Each set plugs into the
// RadioWorker as a whole (RadioWorker::install); a command whose set is not installed is answered
// (false, "Not supported"), or only logged when it has no answer.
//
// Every operation that takes the command record answers it itself with one "command_result"
// (command_result_fields, published through the worker's MessagePublisher). A failure that escapes an
// operation is caught by the dispatcher, logged and answered (false, its text); a device operation
// that outlives its bound is cancelled on its loop and answered (false, "Timeout").

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"

namespace sensor {

// Scan passes. Each runs on the scan loop and is not awaited by the dispatcher.
class ScanHandlers {
 public:
  virtual ~ScanHandlers() = default;
  // One discovery pass of `period_ms`, published as one "scan_once_result" that carries `cmd_id`
  // back when it is not empty, so the application can tell which of its scans it answers.
  virtual asio::awaitable<void> scan_once(std::int64_t period_ms, std::string cmd_id) = 0;
  // One pass of a continuous scan, published as one "devices" that carries `cmd_id` back when it is not
  // empty, so the application can tell a pass of its scanning session from one of a session it ended.
  virtual asio::awaitable<void> start_scan(std::int64_t period_ms, std::string cmd_id) = 0;
  // Forgets a continuous pass that waits for a free dongle; runs on the main loop, must not wait.
  virtual void stop_scan() = 0;
};

// Connections, clean-up and the automatic reconnect.
class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  // "connect", awaited on the main loop; bounds itself (25 s).
  virtual asio::awaitable<void> connect(WireRecord cmd) = 0;
  // "disconnect" and "init", on the device's command loop.
  virtual asio::awaitable<void> disconnect(WireRecord cmd) = 0;
  virtual asio::awaitable<void> init(WireRecord cmd) = 0;
  // The user wants the device disconnected: remember it, so no automatic reconnect is scheduled,
  // and cancel a pending one. Any thread; must not wait; idempotent; any MAC, the empty one too.
  virtual void record_disconnect_intent(const std::string& mac) = 0;
  // Posts the data context's forced disconnect ("recovery stuck after reconnect") to the
  // protocol object's loop without waiting; false when the device has no data context, no
  // protocol object, no open loop or no connected client. Main loop; must not wait.
  virtual bool force_link_drop(const std::string& mac) = 0;
  // The devices that have a protocol object, in the order they got it.
  virtual std::vector<std::string> connected_devices() const = 0;
  // Tears one device down (its clean-up lock held throughout); on the device's command loop.
  virtual asio::awaitable<void> cleanup_device(std::string mac, bool disconnect_client) = 0;
};

// Streams, device operations, multi-device streams and replay.
class StreamHandlers {
 public:
  virtual ~StreamHandlers() = default;
  // On the device's command loop.
  virtual asio::awaitable<void> start_notification(WireRecord cmd) = 0;
  virtual asio::awaitable<void> stop_notification(WireRecord cmd) = 0;
  virtual asio::awaitable<void> get_battery(WireRecord cmd) = 0;
  virtual asio::awaitable<void> get_param(WireRecord cmd) = 0;
  virtual asio::awaitable<void> set_param(WireRecord cmd) = 0;
  virtual asio::awaitable<void> set_tavelo_app_control(WireRecord cmd) = 0;
  virtual asio::awaitable<void> set_tavelo_mode(WireRecord cmd) = 0;
  // Awaited on the main loop; each bounds itself.
  virtual asio::awaitable<void> replay_bin(WireRecord cmd) = 0;
  virtual asio::awaitable<void> multi_start_notification(WireRecord cmd) = 0;
  virtual asio::awaitable<void> multi_stop_notification(WireRecord cmd) = 0;
  // The running replay of `mac`: pause or resume it, or ask it to stop. False when none runs.
  // Main loop; must not wait.
  virtual bool pause_replay(const std::string& mac, bool paused) = 0;
  virtual bool stop_replay(const std::string& mac) = 0;
  // The device's data pump, submitted to its data loop by the connect sequence once the data
  // context is registered; ends by itself when the context leaves the table. Must not wait.
  virtual void start_data_pump(const std::string& mac) = 0;
  // The periodic battery poll, started by a successful "init" whose interval is above 0, as a task
  // of the device's command loop; a poll already running for the device is cancelled. Must not wait.
  virtual void start_battery_poll(const std::string& mac) = 0;
};

// The device a command names ("device_mac"); empty when it names none.
std::string command_mac(const WireRecord& cmd);

// The keys of a "command_result" answering `cmd`: "cmd_id" and "device_mac" copied from it (the
// empty value when absent), then "success", "result" and `extra`'s keys. A result text that begins
// "Error" or "ERROR: " reports a failure: success is false for it whatever the caller says.
WireRecord command_result_fields(const WireRecord& cmd, bool success, WireRecord result,
                                 const WireRecord& extra = WireRecord::object());
// The same without "device_mac", for the multi-device commands.
WireRecord multi_device_result_fields(const WireRecord& cmd, bool success, WireRecord result,
                                      const WireRecord& extra = WireRecord::object());

}  // namespace sensor
