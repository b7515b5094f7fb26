// The protocol object, its loop bridge and the link's connect and disconnect.

#include "sensor/kavrin/kavrin.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>

#include <cmath>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/errors.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor::kavrin {

namespace {

// True when the coroutine's own caller cancelled it (as opposed to an operation failing by itself).
bool cancelled_by_caller(const std::exception_ptr& failure, const asio::cancellation_state& state) {
  // Both tests are needed: an operation aborted from within the library also looks like a
  // cancellation, but leaves the coroutine's own state at none and counts as an ordinary failure.
  return is_cancellation(failure) && state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Kavrin::Kavrin(std::shared_ptr<duver::Backend> backend, duver::DeviceRecord device, std::string cmd_char_uuid,
               std::string data_char_uuid, bool isUniversalStream, EventLoop& command_loop, EventLoop& protocol_loop,
               BLEChipType chip_type, duver::ClientOptions client_kwargs, std::string device_mac, Timings timings,
               CaptureOptions capture_options)
    : event_loop(command_loop),
      kavrin_event_loop(protocol_loop),
      cmd_char(std::move(cmd_char_uuid)),
      data_char(std::move(data_char_uuid)),
      _backend(std::move(backend)),
      _log_mac(device_mac.empty() ? device.address : std::move(device_mac)),
      _log(Journal::bind(_log_mac)),
      _device(std::move(device)),
      _is_universal_stream(isUniversalStream),
      _chip_type(chip_type),
      _client_kwargs(std::move(client_kwargs)),
      _timings(timings),
      _capture(_log_mac, std::move(capture_options)) {}

// The returned pointer shares ownership, so the client stays alive for the caller even if a later
// connect replaces _client.
std::shared_ptr<duver::Client> Kavrin::client() const {
  std::lock_guard lock(_state_mutex);
  return _client;
}

std::string Kavrin::device_name() const {
  std::lock_guard lock(_state_mutex);
  return _device_name;
}

std::shared_ptr<Kavrin::RawQueue> Kavrin::raw_data_buf() const {
  std::lock_guard lock(_state_mutex);
  return _raw_data_buf;
}

// The operation runs as its own task, while the caller waits on a timer that serves only as a
// wake-up signal. Cancelling the caller ends that wait and leaves the operation running.
asio::awaitable<void> Kavrin::_run_detached_in_kavrin_loop(asio::awaitable<void> op) {
  if (kavrin_event_loop.closed()) throw LoopClosedError(kavrin_event_loop.name());
  auto caller = co_await asio::this_coro::executor;
  // Shared between both sides, so the operation still has a place for its outcome after a
  // cancelled caller has gone.
  auto wait = std::make_shared<detail::CrossLoopWait<Carried<void>>>(caller);
  if (!detail::spawn_reporting<Carried<void>>(kavrin_event_loop, carry_outcome(std::move(op)), wait, caller))
    throw LoopClosedError(kavrin_event_loop.name());
  // This expiry is never reached in practice, so the wait ends only when the timer is cancelled.
  // The resulting error goes to ec and is ignored; the finished flag tells completion from
  // cancellation.
  wait->wake.expires_at(asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!wait->finished) throw std::system_error(asio::error::operation_aborted);
  unwrap<void>(detail::take_outcome(*wait));
}

// ---- connect ----

asio::awaitable<void> Kavrin::connect(duver::DisconnectCallback disconnect_cb, std::shared_ptr<RawQueue> buf) {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the object.
  auto op = kept_alive(shared_from_this(), _do_connect(std::move(disconnect_cb), std::move(buf)));
  co_await _run_in_kavrin_loop(std::move(op));
}

asio::awaitable<void> Kavrin::_do_connect(duver::DisconnectCallback disconnect_cb, std::shared_ptr<RawQueue> buf) {
  std::shared_ptr<duver::Client> c = _backend->make_client(_device, std::move(disconnect_cb), _client_kwargs);
  {
    // The client is published before the link is up, so a disconnect() during the attempts finds
    // it.
    std::lock_guard lock(_state_mutex);
    _client = c;
  }
  try {
    c->set_att_mtu_wish(_chip_type == BLEChipType::RFSTAR ? kRfstarAttMtu : kDefaultAttMtu);
  } catch (...) {
    // The wish is advisory: a back end that refuses it connects with its own MTU.
  }
  {
    // Set before notifications start, because the universal handler queues into this buffer.
    std::lock_guard lock(_state_mutex);
    _device_name = _device.name;
    _raw_data_buf = buf;
  }
  _capture.set_identity(_device.name, _device.name, _device.address);
  _capture.set_raw_queue(std::move(buf));

  // Passed by reference, so its value survives an exception thrown by the attempts.
  bool library_connected = false;
  std::exception_ptr failure;
  try {
    co_await _connect_attempts(*c, library_connected);
    co_await _start_first_notify(*c);
    _open_trace_store();
    log_bin_event("connect");
  } catch (...) {
    // co_await is not allowed inside a handler, so the failure is stored and the cleanup runs
    // after it.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // is_connected() also covers a link that came up although the connect call itself timed out or
  // threw.
  if (library_connected || c->is_connected()) {
    // Also a cancelled connect must see the link taken down, so this wait ignores the cancellation
    // that has already reached this coroutine.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr drop_failure;
    try {
      auto drop = _drop_orphaned_link(c, failure);
      co_await std::move(drop);
    } catch (...) {
      drop_failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    // A failed cleanup replaces the original error, since a link that may still be up matters more
    // to the caller.
    if (drop_failure) std::rethrow_exception(drop_failure);
  }
  std::rethrow_exception(failure);
}

// Attempts end in one of two errors. If the third connect throws, ConnectionError carries its
// text; if it returns but the link is gone after the settle time, the loop runs out and
// ConnectTimeoutError follows. An attempt that returns without a link goes straight to the next
// one, without the retry pause.
asio::awaitable<void> Kavrin::_connect_attempts(duver::Client& c, bool& library_connected) {
  const std::string& name = _device.name;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    _log.d(TAG, fmt::format("duver connect attempt {}/{}: {}", attempt, kConnectAttempts, name));
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      co_await with_timeout(c.connect(), _timings.link);
      library_connected = true;
      const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
      _log.d(TAG, fmt::format("duver connect attempt {}/{} returned in {}ms, is_connected={}: {}", attempt, kConnectAttempts,
                     std::llround(elapsed.count()), py_bool(c.is_connected()), name));
      // The link is judged only after this pause, so one that drops right after connecting counts
      // as a failed attempt.
      co_await sleep_for(_timings.settle);
      if (c.is_connected()) break;
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    // A caller's cancellation must end the loop here, or it would be logged as a failed attempt
    // and retried.
    if (cancelled_by_caller(failure, co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    const std::string text = failure_text(failure);
    _log.w(TAG, fmt::format("duver connect attempt {}/{} failed: {}: {}: {}", attempt, kConnectAttempts,
                   failure_type_name(failure), text, name));
    // Thrown before the pause, so with three attempts only the first and second are followed by
    // one.
    if (attempt == kConnectAttempts) throw ConnectionError(fmt::format("Connect {} fail: {}", name, text));
    co_await sleep_for(_timings.retry_pause);
  }
  if (!c.is_connected()) throw ConnectTimeoutError(fmt::format("Connect timeout: {}", name));
}

asio::awaitable<void> Kavrin::_start_first_notify(duver::Client& c) {
  // The handler is handed to the client, which this object owns; a shared pointer in it could form
  // a cycle that keeps both alive. Once the object is gone, notifications are ignored.
  const std::weak_ptr<Kavrin> weak = weak_from_this();
  duver::NotifyHandler handler;
  if (_is_universal_stream) {
    handler = [weak](std::span<const std::uint8_t> bs) {
      if (auto self = weak.lock()) self->_on_universal_response(bs);
    };
  } else {
    handler = [weak](std::span<const std::uint8_t> bs) {
      if (auto self = weak.lock()) self->_on_cmd_response(bs);
    };
  }
  std::exception_ptr failure;
  try {
    // A universal stream carries replies and data on data_char; the other families enable only
    // cmd_char here and their data in start_streaming.
    auto start = c.start_notify(_is_universal_stream ? data_char : cmd_char, std::move(handler));
    co_await with_timeout(std::move(start), _timings.link);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string& name = _device.name;
  if (failure) {
    if (cancelled_by_caller(failure, co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    _log.w(TAG, fmt::format("start_notify failed, disconnecting: {}: {}: {}", failure_type_name(failure), failure_text(failure),
                   name));
    // The link is not taken down here: the exception makes _do_connect do it.
    throw ConnectionError(fmt::format("Connect {} fail: {}", name, failure_text(failure)));
  }
  _log.d(TAG, fmt::format("notify enabled ({}), connect sequence done: {}", _is_universal_stream ? "universal data" : "cmd",
                 name));
}

asio::awaitable<void> Kavrin::_drop_orphaned_link(std::shared_ptr<duver::Client> c, std::exception_ptr failure) {
  // The client is a by-value parameter, not a capture: parameters are copied into the coroutine
  // frame, while captures would die with the lambda, which the detached operation can outlive.
  auto bounded_disconnect = [](std::shared_ptr<duver::Client> client, Duration bound) -> asio::awaitable<void> {
    co_await with_timeout(client->disconnect(), bound);
  };
  std::exception_ptr disconnect_failure;
  try {
    auto op = kept_alive(shared_from_this(), bounded_disconnect(c, _timings.link));
    co_await _run_detached_in_kavrin_loop(std::move(op));
  } catch (...) {
    disconnect_failure = std::current_exception();
  }
  // If only the wait was cancelled, nothing is thrown and _do_connect rethrows the original
  // failure.
  if (!disconnect_failure || is_cancellation(disconnect_failure)) co_return;
  const std::string text = failure_text(disconnect_failure);
  _log.w(TAG, fmt::format("disconnect after a failed connect failed: {}: {}: {}", failure_type_name(disconnect_failure), text,
                 _device.name));
  // The caller learns that the link may still be up, unless it cancelled and waits for nothing.
  if (!is_cancellation(failure)) throw DisconnectError(fmt::format("Disconnect {} fail: {}", _device.name, text));
}

// ---- disconnect ----

asio::awaitable<void> Kavrin::disconnect() {
  // Set before the operation is scheduled, so a disconnect callback fired while the link goes down
  // already sees it.
  _disconnect_requested.store(true);
  auto op = kept_alive(shared_from_this(), _do_disconnect());
  co_await _run_detached_in_kavrin_loop(std::move(op));
}

// Without a client there is no link to drop, yet the event is still recorded. A failed disconnect
// throws first and leaves no event.
asio::awaitable<void> Kavrin::_do_disconnect() {
  if (auto c = client()) {
    std::exception_ptr failure;
    try {
      co_await with_timeout(c->disconnect(), _timings.link);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw DisconnectError(fmt::format("Disconnect {} fail: {}", _device.name, failure_text(failure)));
  }
  log_bin_event("disconnect");
}

}  // namespace sensor::kavrin
