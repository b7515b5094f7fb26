// Restoring a stream after the worker reconnected a lost link: init with the last arguments, the
// saved parameters in their order, then the stream, on a thread of its own. A recovery that cannot
// finish while the link stays up forces the link down so that the worker reconnects and the next
// Ready tries again; a few forced drops for one interruption and it gives up and says so.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "sensor/device_handle/handle_core.hpp"

namespace sensor::detail {

void HandleCore::maybe_start_recovery() {
  if (!auto_reconnect() || !resume_pending.load() || recovering_.load()) return;
  if (!auto_reconnect_callback() && !last_init_args()) {
    resume_pending.store(false);  // nothing to restore
    return;
  }
  bool idle = false;
  if (!recovering_.compare_exchange_strong(idle, true)) return;
  NamedThread previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(recovery_thread_);
  }
  previous.timed_join(std::chrono::seconds(2));  // its attempt is over: only its last step may remain
  // Started under the lock that join_threads takes, so a handle whose threads were ended starts none.
  std::lock_guard lock(mutex_);
  if (threads_ended_) {
    recovering_.store(false);
    return;
  }
  log_.i(TAG, "autoReconnect: start data stream recovery for " + identity_.mac);
  recovery_thread_ =
      NamedThread("AutoReconnect-" + identity_.mac, [self = shared_from_this()] { self->recover_data_stream(); });
}

void HandleCore::recover_data_stream() {
  try {
    const auto args = last_init_args();
    if (const auto callback = auto_reconnect_callback()) {
      bool handled = false;
      if (const auto handle = handle_.lock()) {
        try {
          handled = callback(*handle, args.has_value());
        } catch (...) {
          log_.e(TAG, "autoReconnect: onAutoReconnect callback failed: " + failure_text(std::current_exception()));
        }
      }
      if (handled) {
        log_.i(TAG, "autoReconnect: handled by onAutoReconnect callback for " + identity_.mac);
        finish_recovery();
        return;
      }
    }
    if (!args) {
      log_.w(TAG, "autoReconnect: no previous session to restore for " + identity_.mac);
      finish_recovery();
      return;
    }
    const auto inited = blocking<bool>(timings_.init, [&](Completion<bool> done) {
      return init(Form::blocking, args->first, args->second, std::move(done));
    });
    if (!inited.value_or(false)) {
      log_.w(TAG, "autoReconnect: init failed for " + identity_.mac);
      finish_recovery();
      return;
    }
    for (const auto& [key, value] : saved_params()) {
      const auto result = blocking<std::string>(timings_.command, [&](Completion<std::string> done) {
        return set_param(Form::blocking, key, value, std::move(done));
      });
      if (result && result->starts_with("Error")) {
        log_.w(TAG, fmt::format("autoReconnect: restore setParam({}, {}) failed: {}", key, value, *result));
      }
    }
    const auto started =
        blocking<bool>(timings_.command, [&](Completion<bool> done) { return start(Form::blocking, std::move(done)); });
    if (started.value_or(false)) {
      resume_pending.store(false);
      log_.i(TAG, "autoReconnect: data stream recovered for " + identity_.mac);
    } else {
      log_.w(TAG, "autoReconnect: startDataNotification failed for " + identity_.mac);
    }
  } catch (...) {
    Journal::exception(TAG,
                       fmt::format("autoReconnect: recovery failed for {}: {}", identity_.mac,
                                   failure_text(std::current_exception())),
                       identity_.mac);
  }
  finish_recovery();
}

void HandleCore::finish_recovery() {
  // The check is settled before the attempt counts as over, so whoever sees it over sees the check.
  if (resume_pending.load()) {
    schedule_recovery_stuck_check();
  } else {
    cancel_recovery_stuck_check();
    recovery_stuck_count_.store(0);
  }
  recovering_.store(false);
}

void HandleCore::force_recovery_link_drop(std::string_view reason) {
  if (!is_connected_state(state())) return;  // the link is down already
  if (recovery_link_drops_.fetch_add(1) >= RECOVERY_LINK_DROP_MAX) {
    give_up_recovery();
    return;
  }
  log_.w(TAG, fmt::format("autoReconnect: force link drop ({}) for {}", reason, identity_.mac));
  post_command(command("force_link_drop"));
}

void HandleCore::give_up_recovery() {
  resume_pending.store(false);
  cancel_recovery_stuck_check();
  recovery_stuck_count_.store(0);
  const std::string message = fmt::format("autoReconnect: stream recovery abandoned for {} after {} forced link drops",
                                          identity_.mac, RECOVERY_LINK_DROP_MAX);
  log_.e(TAG, message);
  report_error(message);
}

void HandleCore::schedule_recovery_stuck_check() {
  const auto loop = usable_kit_loop();
  if (!loop) {  // a terminated kit checks nothing more
    cancel_recovery_stuck_check();
    return;
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++stuck_generation_;  // an earlier check, still waiting, finds itself stale
    stuck_timer_armed_ = true;
  }
  auto check_after = [](std::weak_ptr<HandleCore> weak, std::uint64_t gen, Duration delay) -> asio::awaitable<void> {
    co_await sleep_for(delay);
    if (const auto self = weak.lock()) self->on_recovery_stuck_check(gen);
  };
  loop->spawn(check_after(weak_from_this(), generation, timings_.recovery_stuck_check));
}

void HandleCore::cancel_recovery_stuck_check() {
  std::lock_guard lock(mutex_);
  ++stuck_generation_;
  stuck_timer_armed_ = false;
}

void HandleCore::on_recovery_stuck_check(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != stuck_generation_) return;  // cancelled or replaced
    stuck_timer_armed_ = false;
  }
  try {
    if (_terminated.load() || !resume_pending.load()) {
      recovery_stuck_count_.store(0);
      return;
    }
    if (recovering_.load()) {  // a running attempt is never counted
      schedule_recovery_stuck_check();
      return;
    }
    if (!is_connected_state(state())) return;  // the next Ready starts a new attempt
    const int count = recovery_stuck_count_.fetch_add(1) + 1;
    log_.w(TAG, fmt::format("autoReconnect: recovery stuck ({}/{}) for {}: link up but stream not restored",
                            count, RECOVERY_STUCK_MAX, identity_.mac));
    if (count < RECOVERY_STUCK_MAX) {
      schedule_recovery_stuck_check();
      return;
    }
    recovery_stuck_count_.store(0);
    force_recovery_link_drop("recovery stuck");
  } catch (...) {
    Journal::exception(TAG,
                       fmt::format("autoReconnect: recovery stuck check failed for {}: {}", identity_.mac,
                                   failure_text(std::current_exception())),
                       identity_.mac);
  }
}

}  // namespace sensor::detail
