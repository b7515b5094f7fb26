// The device clean-up, the disconnect callback of a link, and the "disconnect" command.

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/device_connections.hpp"
#include "sensor/radio_worker/failure_log.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

void info_both(const std::string& text, const std::string& mac) {
  Journal::i(RADIO_WORKER_TAG, text, mac);
  Journal::controller(RADIO_WORKER_TAG, text);
}

// Awaits op for at most `limit`; a time-out is logged with `what` ("stop_streaming", "client
// disconnect"), another failure as unexpected; neither stops the clean-up.
template <class T>
asio::awaitable<void> bounded_step(asio::awaitable<T> op, std::chrono::milliseconds limit, std::string_view what,
                                   const std::string& mac) {
  std::exception_ptr failure;
  try {
    co_await with_timeout(std::move(op), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  if (is_timeout(failure)) {
    Journal::w(RADIO_WORKER_TAG, fmt::format("cleanup {} timed out ({}s): {}", what, py_float(seconds(limit)), mac), mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("cleanup {} timed out: {}", what, mac));
    co_return;
  }
  log_exception("Unexpected error", failure, mac);
}

}  // namespace

asio::awaitable<void> DeviceConnections::cleanup_device(std::string mac, bool disconnect_client) {
  co_await _cleanup_device(std::move(mac), disconnect_client ? CleanupKind::user : CleanupKind::link_lost);
}

asio::awaitable<void> DeviceConnections::clean_up_lost_link(std::string mac) {
  co_await _cleanup_device(std::move(mac), CleanupKind::link_lost);
}

asio::awaitable<void> DeviceConnections::cleanup_and_reconnect(std::string mac) {
  // Asked only once the device is no longer entered, so the attempt does not take the dead link
  // for a live one.
  co_await _cleanup_device(mac, CleanupKind::link_lost);
  reconnect_._schedule_reconnect(mac);
}

asio::awaitable<void> DeviceConnections::_cleanup_device(std::string mac, CleanupKind kind,
                                                         std::shared_ptr<kavrin::Kavrin> of) {
  const auto lock = worker_.loops().cleanup_lock(mac);
  if (!lock) co_return;
  auto guard = co_await lock->lock();
  const auto device = worker_.devices().find(mac);
  const bool entered = device && (!of || device->kavrin == of);
  if (kind != CleanupKind::user && !entered) {
    Journal::d(RADIO_WORKER_TAG, "cleanup skipped (already cleaned or not yet connected): " + mac, mac);
    co_return;
  }
  Journal::d(RADIO_WORKER_TAG, fmt::format("cleanup device {} (disconnect_client={})", mac, py_bool(kind != CleanupKind::link_lost)),
             mac);
  if (kind == CleanupKind::user) reconnect_._cancel_pending_reconnect(mac);
  worker_.loops().take_battery_task(mac).cancel();  // the cancel reaches the task on its own loop
  if (entered && kind != CleanupKind::link_lost) co_await disconnect_entered(mac, *device, kind);
  if (entered && device->data_ctx) {
    if (kind == CleanupKind::link_lost) {
      try {
        device->kavrin->log_bin_event("disconnect");
      } catch (...) {
        // The capture may be gone with the link; the mark is not worth stopping the clean-up for.
      }
      // What arrived before the loss reaches the application, as its capture holds it.
      co_await bounded_step(device->data_ctx->drain_lost_stream(), timings_.stop_stream, "drain of the lost stream", mac);
    }
    co_await close_data_ctx(device->data_ctx, mac);
  }
  if (entered) worker_.devices().remove(mac);
  set_state(mac, "Disconnected");
  slots_->release(mac, kind == CleanupKind::link_lost);
  if (kind == CleanupKind::user) reconnect_.forget(mac);
  guard.release();
  worker_.publisher().publish("state_changed", {{"device_mac", mac}, {"state", "Disconnected"}});
  if (kind == CleanupKind::link_lost) after_lost_link(mac);
}

asio::awaitable<void> DeviceConnections::disconnect_entered(const std::string& mac, const ConnectedDevice& device,
                                                            CleanupKind kind) {
  if (kind == CleanupKind::user && device.data_ctx && device.data_ctx->isDataTransfering())
    co_await bounded_step(device.data_ctx->stop_streaming(), timings_.stop_stream, "stop_streaming", mac);
  const auto limit = kind == CleanupKind::user ? timings_.client_disconnect : timings_.attempt_disconnect;
  co_await bounded_step(device.kavrin->disconnect(), limit, "client disconnect", mac);
}

// Joins the context's threads and copies its capture: work for a thread of its own, not a loop's.
asio::awaitable<void> DeviceConnections::close_data_ctx(std::shared_ptr<DeviceHandleDataCtx> ctx, const std::string& mac) {
  auto close = [](std::shared_ptr<DeviceHandleDataCtx> c) -> asio::awaitable<void> {
    c->close();
    co_return;
  };
  std::exception_ptr failure;
  try {
    co_await run_on(closer_.loop(), close(std::move(ctx)), timings_.context_close, OnTimeout::abandon);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log_exception("Unexpected error", failure, mac);
}

void DeviceConnections::after_lost_link(const std::string& mac) {
  if (worker_.should_exit()) return;
  if (reconnect_.user_disconnect_pending(mac)) {
    reconnect_.remove_user_disconnect(mac);
    reconnect_.forget(mac);
    info_both("abnormal cleanup honors pending user disconnect, no auto-reconnect: " + mac, mac);
    return;
  }
  reconnect_._schedule_reconnect(mac);
}

duver::DisconnectCallback DeviceConnections::handle_disconnect(const std::string& mac,
                                                               std::weak_ptr<kavrin::Kavrin> kavrin) {
  return [this, mac, kavrin = std::move(kavrin)](duver::Client&) { link_lost(mac, kavrin.lock()); };
}

void DeviceConnections::link_lost(const std::string& mac, std::shared_ptr<kavrin::Kavrin> of) {
  if (!of || of->disconnect_requested()) {
    // The end of a link let go on purpose (the application's disconnect, a dropped attempt, a forced
    // reconnect): no loss.
    Journal::i(RADIO_WORKER_TAG, "BLE link closed as requested (disconnect callback): " + mac, mac);
  } else {
    const std::string line = "BLE link lost (disconnect callback): " + mac;
    Journal::w(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
  }
  const auto loop = worker_.loops().command_loop(mac);
  if (!loop || loop->closed() || !of) return;
  try {
    loop->spawn(_cleanup_device(mac, CleanupKind::link_lost, std::move(of)), [mac](std::exception_ptr e) {
      if (e && !is_cancellation(e)) log_exception("Unexpected error", e, mac);
    });
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Unexpected error", mac);
  }
}

// ---- the application's disconnect ----

void DeviceConnections::record_disconnect_intent(const std::string& mac) {
  reconnect_.add_user_disconnect(mac);
  raise_connect_epoch(mac);  // a connect still running must not bring the link back
  end_running_connects(mac, "cancelled by user disconnect", "Connect cancelled");
  reconnect_._cancel_pending_reconnect(mac);
}

asio::awaitable<void> DeviceConnections::disconnect(WireRecord cmd) {
  const std::string mac = text_field(cmd, "device_mac");
  record_disconnect_intent(mac);
  const std::string state = device_state(mac);
  if (state != "Connected" && state != "Ready") {
    info_both(fmt::format("disconnect cmd while already {}: {}", state, mac), mac);
    reconnect_.forget(mac);
    reconnect_.remove_user_disconnect(mac);
    answer(cmd, true, true);
    co_return;
  }
  Journal::d(RADIO_WORKER_TAG, "user disconnect: " + mac, mac);
  set_state(mac, "Disconnecting");
  worker_.publisher().publish("state_changed", {{"device_mac", mac}, {"state", "Disconnecting"}});
  co_await _cleanup_device(mac, CleanupKind::user);
  reconnect_.remove_user_disconnect(mac);
  Journal::d(RADIO_WORKER_TAG, "user disconnect done: " + mac, mac);
  answer(cmd, true, true);
}

}  // namespace sensor
