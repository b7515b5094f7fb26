// Supervision of a device's data path: the parse watchdog, the stream restart after a persisting
// illegal index jump, liveness probes of a silent link and the forced disconnect of a half-dead one.

#include <fmt/format.h>

#include <exception>

#include "sensor/decode_state/device_handle_data_ctx.hpp"

namespace sensor {

namespace {

// Keeps the context alive while its task waits on another loop.
asio::awaitable<void> holding(std::shared_ptr<DeviceHandleDataCtx>, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

bool DeviceHandleDataCtx::submit(EventLoop& loop, asio::awaitable<void> task) {
  auto self = weak_from_this().lock();
  if (!self) return false;  // the context is being destroyed
  if (loop.spawn(holding(std::move(self), std::move(task)))) return true;
  return false;
}

void DeviceHandleDataCtx::report_unscheduled(std::string_view what, EventLoop& loop) {
  _log.e(TAG, fmt::format("Failed to schedule {} for {}: event loop closed: {}", what, deviceMac_, loop.name()));
}

// ---- watchdog ------------------------------------------------------------------------------------------

void DeviceHandleDataCtx::_watchdog_cycle() {
  auto& st = state();
  if (!st._is_running.load()) return;
  try {
    const std::size_t raw_qsize = _rawDataBuffer->size();
    const double now = st.now();
    st.date_progress(now);
    const double elapsed = now - st._last_progress_time.load();
    if (raw_qsize > 0) _liveness_probe_failures.store(0);  // data is flowing
    const bool streaming = isDataTransfering();
    if (streaming && raw_qsize == 0 && link_ && !_is_restarting_stream.load()) _check_liveness_probe(elapsed);
    if (!streaming || raw_qsize == 0) return;

    if (elapsed > WATCHDOG_TIMEOUT) {
      _log.w(TAG, fmt::format("Data parsing appears stalled: no progress for {:.1f}s, raw_buf={}, concat_buf={}", elapsed,
                              raw_qsize, st.concat_buffered.load()));
      // A replay or export feeds the queue itself and waits while it is full: nothing there is stale.
      if (raw_qsize > RAW_BUF_CLEAR_THRESHOLD && link_) flush_stalled_pipeline(raw_qsize);
    }
    if (link_) check_illegal_jump(now);
    if (_on_reconnect_request) check_reconnect(now);
  } catch (const std::exception& e) {
    _log.exception(TAG, std::string("Watchdog error: ") + e.what());
  }
}

void DeviceHandleDataCtx::flush_stalled_pipeline(std::size_t raw_qsize) {
  _log.w(TAG, fmt::format("Raw buffer too large ({}), clearing to protect memory", raw_qsize));
  while (_rawDataBuffer->try_pop()) {
  }
  // The reassembly buffer belongs to the data loop, which empties it before its next use.
  state().concat_clear_requested.store(true);
  state().note_progress();
}

void DeviceHandleDataCtx::check_illegal_jump(double now) {
  const double started = state()._illegal_jump_start_time.load();
  if (started == 0.0 || _is_restarting_stream.load() || !isDataTransfering()) return;
  const double jump_elapsed = now - started;
  if (!(jump_elapsed > ILLEGAL_JUMP_TIMEOUT)) return;
  _log.w(TAG, fmt::format("Illegal jump persisted for {:.1f}s, restarting stream for {}", jump_elapsed, deviceMac_));
  // The restart runs where the user's stream commands run, so it can see a user command that came first.
  if (!submit(link_->command_loop(), _restart_streaming(user_stream_commands_.load())))
    report_unscheduled("stream restart", link_->command_loop());
}

void DeviceHandleDataCtx::check_reconnect(double now) {
  if (link_ && link_->is_connected()) {
    _disconnected_start_time.reset();
    _reconnect_requested = false;
    return;
  }
  if (!_disconnected_start_time) _disconnected_start_time = now;
  const double disconnected_elapsed = now - *_disconnected_start_time;
  const auto since_failure = link_ ? link_->seconds_since_command_failure() : std::nullopt;
  const bool recent_cmd_failure = since_failure && *since_failure < RECENT_CMD_FAILURE_WINDOW;
  if (!(disconnected_elapsed > RECONNECT_AFTER_DISCONNECT) || !recent_cmd_failure || _reconnect_requested) return;
  _log.w(TAG, "Device disconnected after command failure, scheduling reconnect for " + deviceMac_);
  _reconnect_requested = true;
  try {
    _on_reconnect_request();
  } catch (const std::exception& e) {
    _log.exception(TAG, fmt::format("Reconnect request failed for {}: {}", deviceMac_, e.what()));
  }
}

asio::awaitable<void> DeviceHandleDataCtx::_restart_streaming(std::uint64_t user_commands_seen) {
  if (_is_restarting_stream.exchange(true)) co_return;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }  // also when the restart is cancelled
  } done{_is_restarting_stream};
  if (user_stream_commands_.load() != user_commands_seen || !stream_to_restart()) {
    // The user's own stop, done or under way, or start supersedes the restart.
    state()._illegal_jump_start_time.store(0.0);
    co_return;
  }
  _log.w(TAG, "Illegal package index jump persisted > 5s, restarting data notification for " + deviceMac_);
  try {
    auto stop = stop_for_restart(user_commands_seen);
    if (!co_await std::move(stop)) {
      _log.w(TAG, "Stream restart of " + deviceMac_ + " left to a user stream command that came before its stop");
      state()._illegal_jump_start_time.store(0.0);
      co_return;
    }
  } catch (const std::exception& e) {
    // The restart is there to get data flowing: its start follows, and is sent, whatever the stop did.
    if (is_cancellation(std::current_exception())) throw;
    _log.w(TAG, fmt::format("Stream restart of {}: {}; starting the stream all the same", deviceMac_, e.what()));
  }
  try {
    auto start = start_after_restart(user_commands_seen);
    if (!co_await std::move(start))
      _log.w(TAG, "Stream restart of " + deviceMac_ + " stopped the stream; a user stream command came in between");
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    _log.exception(TAG, fmt::format("Restart streaming failed for {}: {}", deviceMac_, e.what()));
    // The stream is off and nothing restarts it: the owner hears why, and counts it off as well.
    if (on_stream_lost_) on_stream_lost_(std::string("Restart streaming failed, the stream is off: ") + e.what());
  }
  state()._illegal_jump_start_time.store(0.0);
}

// ---- liveness ------------------------------------------------------------------------------------------

void DeviceHandleDataCtx::_check_liveness_probe(double silence_elapsed) {
  if (_half_dead_disconnecting.load() || _liveness_probe_in_flight.load()) return;
  const double now = state().now();
  if (silence_elapsed < LIVENESS_SILENCE_THRESHOLD) return;
  if (now < _liveness_probe_backoff_until.load()) return;
  if (!link_ || link_->protocol_loop().closed()) return;
  _liveness_probe_in_flight.store(true);
  if (!submit(link_->protocol_loop(), _liveness_probe())) {
    _liveness_probe_in_flight.store(false);
    report_unscheduled("liveness probe", link_->protocol_loop());
  }
}

asio::awaitable<void> DeviceHandleDataCtx::_liveness_probe() {
  bool answered = false;
  try {
    answered = co_await link_->probe();
  } catch (const std::exception&) {
    answered = false;  // counted below like an unanswered request
  }
  const bool half_dead = _note_probe_result(answered);
  // Cleared once the outcome is recorded, so the next check sees its back-off.
  _liveness_probe_in_flight.store(false);
  if (half_dead) {
    auto disconnect = _force_half_dead_disconnect("data silence + probe failures");
    co_await std::move(disconnect);
  }
}

bool DeviceHandleDataCtx::_note_probe_result(bool answered) {
  const double now = state().now();
  if (answered) {
    _liveness_probe_failures.store(0);
    _liveness_probe_backoff_until.store(now + LIVENESS_PROBE_OK_BACKOFF);
    _log.d(TAG, "Liveness probe ok for " + deviceMac_ + " (link alive, no data)");
    return false;
  }
  const int failures = _liveness_probe_failures.fetch_add(1) + 1;
  _log.w(TAG, fmt::format("Liveness probe failed ({}/{}) for {}: no data and ATT not responding", failures,
                          LIVENESS_PROBE_MAX_FAILURES, deviceMac_));
  if (failures >= LIVENESS_PROBE_MAX_FAILURES) return true;
  _liveness_probe_backoff_until.store(now + LIVENESS_PROBE_FAIL_RETRY);
  return false;
}

asio::awaitable<void> DeviceHandleDataCtx::_force_half_dead_disconnect(std::string reason) {
  if (_half_dead_disconnecting.exchange(true)) co_return;
  _log.w(TAG, fmt::format("Half-dead link detected for {} ({}), force disconnect and reconnect", deviceMac_, reason));
  try {
    if (!link_) throw std::logic_error("no protocol object");
    co_await link_->disconnect();
  } catch (const std::exception& e) {
    _log.w(TAG, fmt::format("Force disconnect failed for {}: {}", deviceMac_, e.what()));
  }
  if (!_on_reconnect_request) co_return;
  try {
    _on_reconnect_request();
  } catch (const std::exception& e) {
    _log.exception(TAG, fmt::format("Reconnect request failed for {}: {}", deviceMac_, e.what()));
  }
}

void DeviceHandleDataCtx::note_command_channel_result(bool ok) {
  if (ok) {
    _cmd_channel_failures.store(0);
    return;
  }
  const int count = _cmd_channel_failures.fetch_add(1) + 1;
  _log.w(TAG, fmt::format("Command channel failure ({}/{}) for {}: data flowing but ATT not responding", count,
                          CMD_CHANNEL_MAX_FAILURES, deviceMac_));
  if (count < CMD_CHANNEL_MAX_FAILURES || _half_dead_disconnecting.load() || !isDataTransfering() ||
      _is_restarting_stream.load() || !link_ || link_->protocol_loop().closed())
    return;
  _cmd_channel_failures.store(0);
  if (!submit(link_->protocol_loop(), _force_half_dead_disconnect("command channel not responding")))
    report_unscheduled("half-dead disconnect", link_->protocol_loop());
}

}  // namespace sensor
