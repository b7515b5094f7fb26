// Switching a sensor's data stream on and off: the subscription command, and the notification
// switch of the data characteristic, each optionally held at a synchronised-write gate.

#include <fmt/format.h>

#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor::kavrin {

// Waits up to _timings.reply for the answer; switch_subscription sends the same request and
// differs only in its bound, _timings.stream_switch_reply.
asio::awaitable<std::optional<Bytes>> Kavrin::set_subscription(std::uint64_t subscription,
                                                               std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                               bool mark_stream_start) {
  co_return co_await _write_subscription(subscription, std::move(sync_gate), mark_stream_start, _timings.reply);
}

asio::awaitable<std::optional<Bytes>> Kavrin::switch_subscription(std::uint64_t subscription,
                                                                  std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                                  bool mark_stream_start) {
  co_return co_await _write_subscription(subscription, std::move(sync_gate), mark_stream_start,
                                         _timings.stream_switch_reply);
}

// Shared body of both public variants. Only a reply timeout is absorbed here, leaving an empty
// reply for _check_set_response to judge; other failures of the request reach the caller as
// exceptions.
asio::awaitable<std::optional<Bytes>> Kavrin::_write_subscription(std::uint64_t subscription,
                                                                  std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                                  bool mark_stream_start, Duration reply_bound) {
  Bytes body(4);
  // The low 32 bits go out least significant byte first: 0x00012345 becomes 45 23 01 00. Bits 32
  // and above have no place in the four-byte body and are not sent.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(subscription >> (8 * i));
  std::optional<Bytes> reply;
  try {
    auto send = _send_request(Request{Command::SET_DATA_NOTIF_SWITCH, true, std::move(body)}, std::move(sync_gate),
                              mark_stream_start, reply_bound);
    reply = co_await std::move(send);
  } catch (const ResponseTimeoutError&) {
    // Logged by the engine; a subscription without an answer is reported as no answer.
  }
  co_return _check_set_response(std::move(reply), "set_subscription");
}

// The result refers into the caller's optional, so that optional must outlive every use of the
// reference. An empty one becomes MissingDataError, for callers that cannot go on without an
// answer.
const Bytes& require_subscription_answer(const std::optional<Bytes>& reply) {
  if (!reply) throw MissingDataError("the sensor did not answer the subscription write (SET_DATA_NOTIF_SWITCH)");
  return *reply;
}

asio::awaitable<void> Kavrin::start_streaming(std::shared_ptr<RawQueue> q, std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  // Opening may wait for the previous capture's recovery thread, so it runs here on the caller's
  // loop and not on the protocol loop that carries every sensor's traffic.
  if (!capture_path()) _open_trace_store();
  // The operation uses this object's members while running on another loop, hence the shared
  // reference passed along with it. shared_from_this also requires that a shared_ptr already owns
  // the object.
  auto op = kept_alive(shared_from_this(), _do_start_streaming(std::move(q), std::move(sync_gate)));
  co_await _run_in_kavrin_loop(std::move(op));
}

asio::awaitable<void> Kavrin::_do_start_streaming(std::shared_ptr<RawQueue> q,
                                                  std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  auto c = client();
  if (!c) throw ConnectionError("no BLE client");
  // The gate is armed before the client call it names, and the arrival window opens before
  // notifications are switched on, because data can arrive before the await below returns.
  _arm_gate(*c, sync_gate, "start_notify");
  _begin_start_arrivals();
  // The handler stays with the client, so it holds this object weakly: notifications that arrive
  // after its destruction are dropped instead of prolonging its life. The queue is held strongly.
  const std::weak_ptr<Kavrin> weak = weak_from_this();
  duver::NotifyHandler handler = [weak, q](std::span<const std::uint8_t> bs) {
    if (auto self = weak.lock()) self->_on_data_response(q, bs);
  };
  auto start = c->start_notify(data_char, std::move(handler));
  // Covers a timeout and a cancellation as well as a link failure: in each case the window opened
  // above is closed and the original exception goes on unchanged.
  try {
    co_await with_timeout(std::move(start), _timings.link);
  } catch (...) {
    _end_start_window();  // no mark follows
    throw;
  }
  // Logged only once the start has succeeded. The timestamp that the log returns is also the one
  // noted as the stream's start, so both agree.
  const std::int64_t ts =
      log_bin_event("stream_start", _backend_perf_ns(PerfStamp::last_write), _backend_write_wall_ms());
  _note_stream_start_ts(ts);
}

asio::awaitable<void> Kavrin::stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  auto op = kept_alive(shared_from_this(), _do_stop_streaming(std::move(sync_gate)));
  co_await _run_in_kavrin_loop(std::move(op));
}

asio::awaitable<void> Kavrin::_do_stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  // The failure is carried out of the handler because deciding what to throw needs a co_await,
  // which C++ forbids inside a catch block.
  std::exception_ptr failure;
  try {
    auto c = client();
    if (!c) throw ConnectionError("no BLE client");
    _arm_gate(*c, sync_gate, "stop_notify");
    auto stop = c->stop_notify(data_char);
    co_await with_timeout(std::move(stop), _timings.link);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Both conditions count: a cancellation error is passed on unchanged only if this coroutine
    // was itself cancelled. An operation aborted for another reason is reported as StreamError
    // like other failures, with the device name and the cause.
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (is_cancellation(failure) && cancel_state.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
    throw StreamError(fmt::format("Stop streaming {} fail: {}", _device.name, failure_text(failure)));
  }
  log_bin_event("stream_stop", _backend_perf_ns(PerfStamp::last_write), _backend_write_wall_ms());
}

// A null gate means an unsynchronised switch, and nothing is armed. Otherwise the operation name
// must be that of the client call that follows.
void Kavrin::_arm_gate(duver::Client& c, const std::shared_ptr<duver::SyncWriteGate>& sync_gate,
                       std::string_view operation) {
  if (sync_gate) c.arm_sync_write_gate(sync_gate, duver::GateExpectation{std::string(operation), std::nullopt});
}

}  // namespace sensor::kavrin
