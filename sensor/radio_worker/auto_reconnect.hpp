#pragma once
// The automatic reconnect: after a link dies without the application asking for it, the worker
// connects the sensor again with the command of its last connect. Each loss gets at most
// MAX_RECONNECT_ATTEMPTS attempts; each starts `delay` after it was scheduled, on the worker's main
// loop, and runs under a watchdog on a timer thread of its own (so it fires even while the main loop
// is stalled) that forces an attempt without a result after `watchdog` to fail. The next attempt is
// scheduled only once the previous one ended without a link. The application's disconnect (or its
// announced intent) cancels all of it.
//
// Every operation here is callable from any thread; the per-device records are guarded by one mutex,
// held for each operation's own reads and writes and never across a wait.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/timer_service.hpp"

namespace sensor {

class RadioWorker;

// What the automatic reconnect needs of the connection handlers.
class ReconnectHost {
 public:
  virtual ~ReconnectHost() = default;
  // Runs the connect command for an attempt's command; it answers, bounds and tears down by itself.
  virtual asio::awaitable<void> connect_attempt(WireRecord cmd) = 0;
  // The clean-up of a lost link (it requests the next attempt itself).
  virtual asio::awaitable<void> clean_up_lost_link(std::string mac) = 0;
  // The device has a protocol object entered; and its link is up.
  virtual bool registered(const std::string& mac) const = 0;
  virtual bool link_up(const std::string& mac) const = 0;
  // Makes a connect of the device that is still running stale.
  virtual void raise_connect_epoch(const std::string& mac) = 0;
  // Gives back the place the device's link held; after a lost link the transport it used is not
  // used again.
  virtual void release_link_slot(const std::string& mac, bool link_lost) = 0;
};

struct ReconnectTimings {
  std::chrono::milliseconds delay{1000};      // from scheduling to the attempt
  std::chrono::milliseconds watchdog{40000};  // an attempt's longest run before it is forced to fail
};

class AutoReconnect {
 public:
  static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
  using Timings = ReconnectTimings;

  // What the tests look at of a device's record.
  struct RecordView {
    WireRecord cmd;
    int attempts = 0;
    bool scheduled = false;  // an attempt is scheduled or running
    bool normal_disconnect = false;
    std::optional<int> watchdog_attempt;  // the attempt an armed watchdog guards
  };

  AutoReconnect(RadioWorker& worker, ReconnectHost& host, Timings timings = {});
  ~AutoReconnect();  // stops the watchdog timers (bounded)
  AutoReconnect(const AutoReconnect&) = delete;
  AutoReconnect& operator=(const AutoReconnect&) = delete;

  // ---- the connect sequence ----
  // A connect reached the sequence: the record takes its command. An application's connect makes the
  // record on the first connect, ends a normal disconnect and a pending user disconnect and restarts
  // the budget of attempts. An attempt's connect only updates a live record: false when the
  // application's disconnect removed or cancelled it (the attempt's loop may start the connect late),
  // and the attempt is to bring nothing up.
  bool note_connect(const std::string& mac, const WireRecord& cmd, bool is_reconnect);
  // The link came up: the next loss starts with a full budget.
  void note_link_up(const std::string& mac);

  // ---- the application's disconnect ----
  void add_user_disconnect(const std::string& mac);
  void remove_user_disconnect(const std::string& mac);
  bool user_disconnect_pending(const std::string& mac) const;
  // Removes the device's record.
  void forget(const std::string& mac);

  // Schedules the next attempt, unless the user is disconnecting the device, it has no record, its
  // reconnect was cancelled, an attempt is already pending, or the attempts are used up (then the
  // application is told by an "error" message).
  void _schedule_reconnect(const std::string& device_mac);
  // Marks the record as a normal disconnect, disarms its watchdog and cancels a pending attempt.
  void _cancel_pending_reconnect(const std::string& device_mac);
  // A dongle came free: each reconnect that used up its attempts (none scheduled, not a normal
  // disconnect, device not entered) gets a fresh budget and is scheduled again.
  void _retry_pending_reconnects();

  std::optional<RecordView> record(const std::string& mac) const;

 private:
  struct Watchdog {
    TimerService::Id timer = 0;
    int attempt = 0;
  };
  struct Record {
    WireRecord cmd;
    int attempts = 0;
    TaskHandle task;
    bool normal_disconnect = false;
    std::optional<Watchdog> watchdog;
  };

  asio::awaitable<void> _delayed_reconnect(std::string device_mac);
  asio::awaitable<void> _do_reconnect(std::string device_mac);
  // The attempt's number, command and own handle; empty when the attempt is not to run.
  struct Attempt {
    int number = 0;
    WireRecord cmd;
    TaskHandle own;
  };
  std::optional<Attempt> begin_attempt(const std::string& mac);
  // Disarms the attempt's watchdog and clears "task" when it is still the attempt's own handle.
  void end_attempt(const std::string& mac, const Attempt& attempt);
  bool wants_next_attempt(const std::string& mac) const;
  bool reconnect_off(const std::string& mac) const;

  void _arm_reconnect_watchdog(const std::string& device_mac, int attempt);
  // Without an attempt number: whatever is armed.
  void _disarm_reconnect_watchdog(const std::string& device_mac, std::optional<int> attempt = std::nullopt);
  void disarm_locked(Record& record, std::optional<int> attempt);
  void _reconnect_watchdog_fired(const std::string& device_mac, int attempt);
  asio::awaitable<void> _reconnect_watchdog_cleanup(std::string device_mac);

  RadioWorker& worker_;
  ReconnectHost& host_;
  const Timings timings_;
  mutable std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::set<std::string> user_disconnect_pending_;
  TimerService watchdogs_;  // last: its thread stops before the records go
};

}  // namespace sensor
