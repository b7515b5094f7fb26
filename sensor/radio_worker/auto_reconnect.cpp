/*
 * Keeps one record per device address and drives reconnecting from it. Scheduling counts an
 * attempt and spawns a task on the main loop that waits, connects through the host, drops its own
 * handle and schedules a successor if the device is still not registered. A timer armed for the
 * attempt can cancel it from another thread and then see to the clean-up and the next scheduling.
 * The attempt number and the task handle let each side tell whether the record still belongs to
 * it, and the normal_disconnect flag stops the chain.
 */
#include "sensor/radio_worker/auto_reconnect.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/failure_log.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

// The line to the device's log at `level` and the same text to the controller log.
void log_both(void (*level)(std::string_view, std::string_view, std::string_view), const std::string& text,
              const std::string& mac) {
  level(RADIO_WORKER_TAG, text, mac);
  Journal::controller(RADIO_WORKER_TAG, text);
}


}  // namespace

AutoReconnect::AutoReconnect(RadioWorker& worker, ReconnectHost& host, Timings timings)
    : worker_(worker), host_(host), timings_(timings), watchdogs_("ReconnectWatchdog") {}

AutoReconnect::~AutoReconnect() { watchdogs_.stop(); }

// ---- records ----

bool AutoReconnect::note_connect(const std::string& mac, const WireRecord& cmd, bool is_reconnect) {
  std::lock_guard lock(mutex_);
  if (is_reconnect) {
    const auto it = records_.find(mac);
    if (it == records_.end() || it->second.normal_disconnect) return false;
    it->second.cmd = cmd;
    return true;
  }
  // A fresh connect overrides an announced disconnect; left in the set, the entry would make
  // _schedule_reconnect() skip the next loss of this link.
  user_disconnect_pending_.erase(mac);
  // Creates the record on the first connect. An existing one keeps its task handle and watchdog;
  // just the command, the flag and the budget are renewed.
  Record& record = records_[mac];
  record.cmd = cmd;
  record.normal_disconnect = false;
  record.attempts = 0;
  return true;
}

void AutoReconnect::note_link_up(const std::string& mac) {
  std::lock_guard lock(mutex_);
  if (const auto it = records_.find(mac); it != records_.end()) it->second.attempts = 0;
}

void AutoReconnect::add_user_disconnect(const std::string& mac) {
  std::lock_guard lock(mutex_);
  user_disconnect_pending_.insert(mac);
}

void AutoReconnect::remove_user_disconnect(const std::string& mac) {
  std::lock_guard lock(mutex_);
  user_disconnect_pending_.erase(mac);
}

bool AutoReconnect::user_disconnect_pending(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  return user_disconnect_pending_.contains(mac);
}

void AutoReconnect::forget(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(mac);
  if (it == records_.end()) return;
  // The timer's id is stored in the record, so it has to be cancelled before the erase. No cancel
  // is requested for the task: an attempt still in its delay finds no record in reconnect_off()
  // and ends.
  disarm_locked(it->second, std::nullopt);
  records_.erase(it);
}

std::optional<AutoReconnect::RecordView> AutoReconnect::record(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(mac);
  if (it == records_.end()) return std::nullopt;
  const Record& r = it->second;
  RecordView view{r.cmd, r.attempts, r.task && !r.task.done(), r.normal_disconnect, std::nullopt};
  if (r.watchdog) view.watchdog_attempt = r.watchdog->attempt;
  return view;
}

// ---- scheduling ----

void AutoReconnect::_schedule_reconnect(const std::string& device_mac) {
  std::lock_guard lock(mutex_);
  const std::string& mac = device_mac;
  if (user_disconnect_pending_.contains(mac)) {
    log_both(Journal::i, fmt::format("skip reconnect schedule for {}: user disconnect pending", mac), mac);
    return;
  }
  const auto it = records_.find(mac);
  if (it == records_.end()) {
    Journal::d(RADIO_WORKER_TAG, fmt::format("skip reconnect schedule for {}: no reconnect info", mac), mac);
    return;
  }
  Record& record = it->second;
  if (record.normal_disconnect) {
    log_both(Journal::i, fmt::format("skip reconnect schedule for {}: normal disconnect", mac), mac);
    return;
  }
  // One loss can be reported more than once, for instance by the lost-link clean-up and by the end
  // of an attempt. A live handle turns the repeats away before the counter moves; a finished one
  // makes room.
  if (record.task) {
    if (!record.task.done()) return;  // an attempt is scheduled or running
    record.task = {};
  }
  // With a limit of 5, five calls hand out the numbers 1 to 5 and the sixth finds 5 >= 5 and
  // publishes the error, unless the counter was reset in between.
  if (record.attempts >= MAX_RECONNECT_ATTEMPTS) {
    Journal::e(RADIO_WORKER_TAG, fmt::format("Max reconnect attempts reached for {}", mac), mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("max reconnect attempts ({}) reached for {}", MAX_RECONNECT_ATTEMPTS, mac));
    worker_.publisher().publish(
        "error", {{"device_mac", mac},
                  {"message", fmt::format("Auto reconnect failed after {} attempts", MAX_RECONNECT_ATTEMPTS)}});
    return;
  }
  // The number is spent at scheduling, so an attempt that finds the main loop gone just below
  // still counts. It later tells a watchdog whether its attempt is the current one.
  const int attempt = ++record.attempts;
  Journal::i(RADIO_WORKER_TAG, fmt::format("Scheduling reconnect attempt {} for {}", attempt, mac), mac);
  Journal::controller(RADIO_WORKER_TAG, fmt::format("schedule reconnect attempt {} for {}", attempt, mac));
  const auto main = worker_.main_loop();
  if (!main || main->closed()) {
    Journal::e(RADIO_WORKER_TAG, fmt::format("Main event loop not available, cannot reconnect {}", mac), mac);
    return;
  }
  // Spawned under the lock: the attempt reads its own handle from the record once it starts.
  record.task = main->spawn(_delayed_reconnect(mac), [mac](std::exception_ptr e) {
    if (e && !is_cancellation(e)) Journal::exception(RADIO_WORKER_TAG, "Unexpected error", mac);
  });
  if (!record.task) Journal::e(RADIO_WORKER_TAG, fmt::format("Failed to schedule reconnect for {}: event loop closed", mac), mac);
}

void AutoReconnect::_retry_pending_reconnects() {
  // Addresses are collected under the lock and scheduled after it is released, because
  // _schedule_reconnect() locks the same non-recursive mutex.
  std::vector<std::string> exhausted;
  {
    std::lock_guard lock(mutex_);
    for (auto& [mac, record] : records_) {
      const bool scheduled = record.task && !record.task.done();
      // The host is asked while mutex_ is held, so its registered() must not call back into this
      // class.
      if (record.normal_disconnect || scheduled || host_.registered(mac) || record.attempts < MAX_RECONNECT_ATTEMPTS) continue;
      Journal::i(RADIO_WORKER_TAG, fmt::format("Retrying auto reconnect for {} after dongle change", mac), mac);
      // Without the reset, _schedule_reconnect() would meet the limit again and publish the error
      // a second time.
      record.attempts = 0;
      exhausted.push_back(mac);
    }
  }
  for (const auto& mac : exhausted) _schedule_reconnect(mac);
}

void AutoReconnect::_cancel_pending_reconnect(const std::string& device_mac) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(device_mac);
  if (it == records_.end()) return;
  Record& record = it->second;
  // The flag outlasts the cancel: an attempt that is already connecting sees it through
  // reconnect_off() and ends without a successor, and note_connect() refuses a late connect of
  // that attempt.
  record.normal_disconnect = true;
  disarm_locked(record, std::nullopt);
  if (!record.task) return;
  if (!record.task.done()) {
    Journal::i(RADIO_WORKER_TAG, fmt::format("Cancelling pending reconnect for {} (user disconnect)", device_mac), device_mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("cancel pending reconnect for {} (user disconnect)", device_mac));
  }
  record.task.cancel();
  record.task = {};
}

// ---- the attempt, on the main loop ----

asio::awaitable<void> AutoReconnect::_delayed_reconnect(std::string device_mac) {
  // The delay and the connect share one task, so cancelling the record's handle stops whichever is
  // in progress.
  co_await sleep_for(timings_.delay);
  co_await _do_reconnect(std::move(device_mac));
}

bool AutoReconnect::reconnect_off(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(mac);
  return it == records_.end() || it->second.normal_disconnect;
}

std::optional<AutoReconnect::Attempt> AutoReconnect::begin_attempt(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(mac);
  // The application's disconnect may have come while a lost link was being cleaned up.
  if (it == records_.end() || it->second.normal_disconnect) return std::nullopt;
  // The copied handle lets end_attempt() recognise whether the record still holds this attempt or
  // already a later one.
  Attempt attempt{it->second.attempts, it->second.cmd, it->second.task};
  attempt.cmd["_is_reconnect"] = true;
  return attempt;
}

void AutoReconnect::end_attempt(const std::string& mac, const Attempt& attempt) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(mac);
  if (it == records_.end()) return;
  disarm_locked(it->second, attempt.number);
  // Once the watchdog has given up on this attempt, the record may hold a successor's handle.
  // Clearing that one would allow a second attempt to be scheduled beside it.
  if (it->second.task == attempt.own) it->second.task = {};
}

bool AutoReconnect::wants_next_attempt(const std::string& mac) const {
  if (worker_.should_exit() || host_.registered(mac)) return false;
  std::lock_guard lock(mutex_);
  return records_.contains(mac);
}

asio::awaitable<void> AutoReconnect::_do_reconnect(std::string device_mac) {
  const std::string& mac = device_mac;
  // Checked again because the record can be cancelled or removed during the delay.
  if (reconnect_off(mac)) {
    log_both(Journal::i, fmt::format("reconnect aborted for {}: normal disconnect or info cleared", mac), mac);
    co_return;
  }
  if (host_.registered(mac)) {
    // The device was connected by other means in the meantime. The handle is cleared although this
    // coroutine has not finished yet, so a loss right now can already schedule a new attempt.
    if (host_.link_up(mac)) {
      std::lock_guard lock(mutex_);
      if (const auto it = records_.find(mac); it != records_.end()) it->second.task = {};
      co_return;
    }
    // Entered, but its link is gone without a word from the library: clean it up before connecting.
    co_await host_.clean_up_lost_link(mac);
  }
  // If the clean-up ran, its own request for a next attempt was turned away by this task's live
  // handle, so this coroutine carries on under the number it was scheduled with.
  const auto attempt = begin_attempt(mac);
  if (!attempt) co_return;
  Journal::i(RADIO_WORKER_TAG, fmt::format("Reconnecting {}, attempt {}", mac, attempt->number), mac);
  Journal::controller(RADIO_WORKER_TAG, fmt::format("reconnecting {}, attempt {}", mac, attempt->number));
  // Armed after the delay and any clean-up, so neither counts towards the period: by default 1000
  // ms of delay pass first, then the 40000 ms start here.
  _arm_reconnect_watchdog(mac, attempt->number);

  // Kept beyond the catch block so that end_attempt() runs after success, failure and cancellation
  // alike, before anything is rethrown.
  std::exception_ptr failure;
  try {
    co_await host_.connect_attempt(attempt->cmd);
  } catch (...) {
    failure = std::current_exception();
  }
  bool cancelled_for_good = false;
  if (failure && is_cancellation(failure)) {
    Journal::w(RADIO_WORKER_TAG, fmt::format("Reconnect attempt {} cancelled for {}", attempt->number, mac), mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("reconnect attempt {} cancelled for {}", attempt->number, mac));
    // The watchdog cancels attempts too, so a cancellation alone does not end the chain. It is
    // final when the worker exits or reconnecting is off; otherwise it counts as a failed attempt.
    cancelled_for_good = worker_.should_exit() || reconnect_off(mac);
  } else if (failure) {
    log_exception(fmt::format("Reconnect attempt failed for {}: {}", mac, detail::failure_text(failure)), failure, mac);
  }
  // Has to precede the scheduling below: this coroutine is still running, so its own handle would
  // pass for a pending attempt and block the next one.
  end_attempt(mac, *attempt);
  if (cancelled_for_good) std::rethrow_exception(failure);
  // Registration decides, not the absence of an exception, so a connect that fails without
  // throwing also leads to the next attempt.
  if (wants_next_attempt(mac)) _schedule_reconnect(mac);
}

// ---- the watchdog ----

void AutoReconnect::disarm_locked(Record& record, std::optional<int> attempt) {
  // The caller holds mutex_. When attempt 2 ends while the watchdog of attempt 3 is armed, the
  // numbers differ and the timer stays; an empty number matches whatever is armed.
  if (!record.watchdog) return;
  if (attempt && *attempt != record.watchdog->attempt) return;  // a newer attempt's watchdog stays
  watchdogs_.cancel(record.watchdog->timer);
  record.watchdog.reset();
}

void AutoReconnect::_disarm_reconnect_watchdog(const std::string& device_mac, std::optional<int> attempt) {
  std::lock_guard lock(mutex_);
  if (const auto it = records_.find(device_mac); it != records_.end()) disarm_locked(it->second, attempt);
}

void AutoReconnect::_arm_reconnect_watchdog(const std::string& device_mac, int attempt) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(device_mac);
  if (it == records_.end()) return;
  disarm_locked(it->second, std::nullopt);
  // The callback carries the address and number instead of a reference to the record, which may be
  // erased or on a later attempt by the time it fires.
  const auto timer = watchdogs_.schedule(timings_.watchdog, [this, device_mac, attempt] {
    _reconnect_watchdog_fired(device_mac, attempt);
  });
  it->second.watchdog = Watchdog{timer, attempt};
}

void AutoReconnect::_reconnect_watchdog_fired(const std::string& device_mac, int attempt) {
  const std::string& mac = device_mac;
  if (worker_.should_exit() || host_.registered(mac)) return;
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(mac);
    // A late timer must not hit a successor: if attempt 2's watchdog fires when the counter
    // already stands at 3, it does nothing.
    if (it == records_.end() || it->second.normal_disconnect || it->second.attempts != attempt) return;
    const std::string period = py_float(seconds(timings_.watchdog));
    Journal::e(RADIO_WORKER_TAG, fmt::format("Reconnect attempt {} for {} produced no result in {}s, forcing failure", attempt, mac, period),
               mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("reconnect attempt {} for {} timed out (watchdog {}s), forcing failure", attempt,
                                         mac, period));
    // Raised before the cancel, so a connect that is slow to react to the cancellation is already
    // stale. The host is called under mutex_ here as well and must not re-enter this class.
    host_.raise_connect_epoch(mac);
    it->second.task.cancel();
    // Cleared without waiting for the cancelled task to unwind, which a stalled main loop could
    // hold up; otherwise the next scheduling would still see a pending attempt.
    it->second.task = {};
  }
  const auto main = worker_.main_loop();
  // A loop that refuses the task returns an empty handle, which leads to the same fallback as
  // having no loop.
  if (main &&
      main->spawn(_reconnect_watchdog_cleanup(mac), [mac](std::exception_ptr e) {
        if (e && !is_cancellation(e)) Journal::exception(RADIO_WORKER_TAG, "Unexpected error", mac);
      }))
    return;
  // No main loop to clean up on: give the place back and ask for the next attempt from here.
  host_.release_link_slot(mac, false);
  _schedule_reconnect(mac);
}

asio::awaitable<void> AutoReconnect::_reconnect_watchdog_cleanup(std::string device_mac) {
  std::exception_ptr failure;
  try {
    co_await host_.clean_up_lost_link(device_mac);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is the one outcome that skips the release and the rescheduling; any other
  // clean-up failure is logged and both still happen.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  if (failure) log_exception("watchdog cleanup failed: " + device_mac, failure, device_mac);
  // The place is given back before the next attempt is requested, so that attempt can take it. If
  // the clean-up has already scheduled one, the call below finds it pending and returns.
  host_.release_link_slot(device_mac, true);
  _schedule_reconnect(device_mac);
}

}  // namespace sensor
