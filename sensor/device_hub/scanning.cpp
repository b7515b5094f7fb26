// Single scans, continuous scanning and the intake of their results.

#include <fmt/format.h>

#include <algorithm>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/worker_records.hpp"

namespace sensor::detail {

namespace {

// The "cmd_id" a scanning session's passes carry.
std::string session_id(std::uint64_t session) { return fmt::format("session-{}", session); }

// The record's text field, empty when missing or not text (a device may advertise no name).
std::string text_field(const WireRecord& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result's device records; none when it has no list of them.
WireRecord scan_records(const WireRecord& msg) {
  const WireRecord records = msg.is_object() ? msg.value("devices", WireRecord::array()) : WireRecord::array();
  return records.is_array() ? records : WireRecord::array();
}

}  // namespace

// One single scan waiting for its answer; finished exactly once, by the answer, its time-out or its
// caller's cancellation.
struct HubCore::ScanWaiter {
  std::string id;  // sent with the scan and carried back by its result
  ScanDone done;
  TimerService::Id timer = 0;
  std::atomic<bool> finished{false};
};

std::function<void()> HubCore::scan(int period_ms, ScanDone done) {
  if (refuses_period("scan", period_ms) || !ensure_worker_link("scan")) {
    done(nullptr, {});
    return [] {};
  }
  auto waiter = std::make_shared<ScanWaiter>();
  waiter->id = fmt::format("scan-{}", next_scan_id_.fetch_add(1) + 1);
  waiter->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    scan_waiters_.push_back(waiter);
  }
  std::weak_ptr<HubCore> weak = weak_from_this();
  auto limit = timings_.scan_margin + std::chrono::milliseconds(period_ms);
  if (!worker_announced_.load()) limit += timings_.worker_start;
  waiter->timer = timers_.schedule(limit, [weak, waiter] {
    if (auto self = weak.lock()) self->finish_scan_waiter(waiter, nullptr, {});
  });
  if (waiter->timer == 0) finish_scan_waiter(waiter, nullptr, {});  // shut down: nothing will answer
  try {
    // A scan whose request did not leave has nothing to wait for: it ends at once, empty (the link logged why).
    if (!link_->scan_once(period_ms, waiter->id, limit)) finish_scan_waiter(waiter, nullptr, {});
  } catch (...) {
    Journal::e(TAG, "scan failed: " + failure_text(std::current_exception()));
    finish_scan_waiter(waiter, nullptr, {});
  }
  return [weak, waiter] {
    if (auto self = weak.lock()) {
      self->finish_scan_waiter(waiter, std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), {});
    }
  };
}

void HubCore::finish_scan_waiter(const std::shared_ptr<ScanWaiter>& waiter, std::exception_ptr e,
                                 std::vector<BLEDevice> devices) {
  if (waiter->finished.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    scan_waiters_.remove(waiter);
  }
  timers_.cancel(waiter->timer);
  waiter->done(std::move(e), std::move(devices));
}

void HubCore::end_scan_waiters() {
  std::list<std::shared_ptr<ScanWaiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = scan_waiters_;
  }
  for (const auto& waiter : waiting) finish_scan_waiter(waiter, nullptr, {});
}

// The worker refuses a pass it cannot run; refused here, the caller hears of it at once.
bool HubCore::refuses_period(std::string_view caller, int period_ms) {
  const auto refusal = scan_period_refusal(period_ms);
  if (refusal) Journal::e(TAG, fmt::format("{} refused: {}", caller, *refusal));
  return refusal.has_value();
}

bool HubCore::start_scan(int period_ms) {
  Journal::controller(TAG, fmt::format("startScan called: period={}", period_ms));
  if (is_scanning_.load()) return true;
  if (refuses_period("startScan", period_ms) || !ensure_worker_link("startScan")) return false;
  // The put never waits, so a call that comes meanwhile waits only for this one's outcome.
  std::lock_guard lock(scan_session_mutex_);
  if (is_scanning_.load()) return true;  // another call turned it on meanwhile
  if (!link_->start_scan(period_ms, session_id(scan_session_ + 1))) return false;  // the link logged why
  ++scan_session_;
  device_callback_period_ = period_ms;
  is_scanning_.store(true);
  return true;
}

void HubCore::stop_scan() {
  Journal::controller(TAG, "stopScan called");
  std::lock_guard lock(scan_session_mutex_);
  if (!is_scanning_.exchange(false)) return;
  try {
    link_->stop_scan();
  } catch (...) {
    Journal::exception(TAG, "Error stopping scan");
  }
}

void HubCore::set_device_found_callback(DeviceHub::DeviceFoundCallback callback) {
  std::lock_guard lock(mutex_);
  device_callback_ = std::move(callback);
}

bool HubCore::has_device_found_callback() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(device_callback_);
}

// A result answers the scan whose id it carries, so a late answer to a scan that timed out cannot answer
// a newer one; a worker that sends no id answers the oldest waiting scan.
void HubCore::on_scan_once_result(const WireRecord& msg) {
  std::shared_ptr<ScanWaiter> answered;
  {
    std::lock_guard lock(mutex_);
    const auto id = msg.find("cmd_id");  // end() too when msg is no map
    if (id == msg.end() || id->is_null()) {
      if (!scan_waiters_.empty()) answered = scan_waiters_.front();
    } else {
      const auto it = std::find_if(scan_waiters_.begin(), scan_waiters_.end(),
                                   [&](const auto& waiter) { return *id == waiter->id; });
      if (it != scan_waiters_.end()) answered = *it;
    }
  }
  auto devices = take_in_scan(msg, false);
  if (answered) finish_scan_waiter(answered, nullptr, std::move(devices));
}

// Hands a pass's devices to the application and asks for the next pass. Never throws: it runs on the
// link's intake thread.
void HubCore::on_scan_result(const WireRecord& msg) {
  auto found = take_in_scan(msg, true);
  if (_terminated.load()) return;
  DeviceHub::DeviceFoundCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = device_callback_;
  }
  if (callback && !found.empty()) {
    Journal::controller(TAG, fmt::format("onDeviceFoundCallback triggered with {} devices", found.size()));
    const auto submitted = callback_executor_.submit([callback, found = std::move(found)]() mutable {
      try {
        callback(std::move(found));
      } catch (...) {
        Journal::exception(TAG, "onDeviceFoundCallback failed");
      }
    });
    if (submitted != CallbackPool::Submitted::queued) {
      Journal::e(TAG, "Scan device fail: the callback executor is shut down");
      return;
    }
  }
  chain_next_pass(msg);
}

// A pass of a session that has ended (a stop, perhaps a start after it, came while it ran) asks for nothing.
// Scanning whose next pass cannot be asked for turns off: no pass would follow, and startScan could not
// begin it anew while it counts as on.
void HubCore::chain_next_pass(const WireRecord& pass) {
  const auto id = pass.find("cmd_id");  // end() too when the pass is no map
  std::lock_guard lock(scan_session_mutex_);
  if (!is_scanning_.load() || id == pass.end() || *id != session_id(scan_session_)) return;
  if (next_pass_pause_) next_pass_pause_();
  bool asked = false;
  try {
    asked = link_->start_scan(device_callback_period_, session_id(scan_session_));  // false: the link logged why
  } catch (...) {
    Journal::exception(TAG, "Error restarting scan");
  }
  if (asked) return;
  is_scanning_.store(false);
  Journal::e(TAG, "Scanning stopped: its next pass could not be asked for");
}

void HubCore::set_next_pass_pause(std::function<void()> pause) {
  std::lock_guard lock(scan_session_mutex_);
  next_pass_pause_ = std::move(pause);
}

// Registers the devices of one result; a continuous pass skips new devices without a name. A sensor
// already registered takes what the scan saw of it (radio address, service data, name, signal
// strength): a handle made before any scan, or from a capture, can connect once a scan has seen it.
// The devices in the result's order, each as its handle describes it after the whole result.
std::vector<BLEDevice> HubCore::take_in_scan(const WireRecord& msg, bool continuous) {
  std::vector<std::shared_ptr<DeviceHandle>> listed;
  for (const auto& raw : scan_records(msg)) {
    if (!raw.is_object()) continue;
    const std::string mac = text_field(raw, "mac");
    if (mac.empty()) continue;
    WireRecord record = raw;
    record["name"] = text_field(raw, "name");  // a device may advertise no name
    std::shared_ptr<DeviceHandle> handle = registered(mac);
    if (!handle && continuous && record["name"].get_ref<const std::string&>().empty()) {
      Journal::controller(TAG, "skip nameless device: " + mac);
      continue;
    }
    try {
      if (handle) {
        HandleAccess::core(*handle).refresh_identity(HandleIdentity::from_origin({.serialized = record}));
      } else {
        handle = require({.serialized = record}, mac);
      }
    } catch (const std::exception& e) {
      Journal::w(TAG, fmt::format("scan record of {} refused: {}", mac, e.what()));
      continue;
    }
    listed.push_back(std::move(handle));
  }
  std::vector<BLEDevice> devices;
  for (const auto& handle : listed) devices.push_back(handle->BLEDevice());
  return devices;
}

}  // namespace sensor::detail
