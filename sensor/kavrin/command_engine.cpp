// The command/response engine: one request per command byte at a time, a bounded write, and a
// bounded wait for the reply that carries the same command byte.

#include <asio/this_coro.hpp>

#include <chrono>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sensor::kavrin {

namespace {

double wall_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Wraps the exchange in kept_alive, so this object lives until the work ends even if the caller
// has stopped waiting, and runs it through _run_in_kavrin_loop. Without a reply_bound from the
// caller, the wait for the reply is bounded by _timings.reply.
asio::awaitable<std::optional<Bytes>> Kavrin::_send_request(Request req, std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                            bool mark_stream_start, std::optional<Duration> reply_bound) {
  _log.d(TAG, fmt::format("_send_request dispatched to kavrin loop: {}", name_of(req.cmd)));
  auto op = kept_alive(shared_from_this(), _send_request_on_kavrin_loop(std::move(req), std::move(sync_gate),
                                                                        mark_stream_start,
                                                                        reply_bound.value_or(_timings.reply)));
  co_return co_await _run_in_kavrin_loop(std::move(op));
}

asio::awaitable<std::optional<Bytes>> Kavrin::_send_request_on_kavrin_loop(Request req,
                                                                          std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                                          bool mark_stream_start, Duration reply_bound) {
  _log.d(TAG, fmt::format("_send_request started on kavrin loop: {}", name_of(req.cmd)));
  auto& lock_slot = _cmd_locks[req.cmd];
  // One mutex per command byte, made on first use. Replies are matched by command byte alone, so
  // two overlapping requests with the same command could not tell their replies apart; requests
  // with different commands may overlap.
  if (!lock_slot) lock_slot = std::make_unique<AsyncMutex>();
  auto guard = co_await lock_slot->lock();
  co_return co_await _send_request_locked(std::move(req), std::move(sync_gate), mark_stream_start, reply_bound);
}

// Must run with the command's mutex held. It ends in one of three ways: the reply data; nullopt,
// when the write failed or the request expects no reply; or an exception, for a reply that did not
// come in time, a cancelled caller or a gate with no client to arm.
asio::awaitable<std::optional<Bytes>> Kavrin::_send_request_locked(Request req,
                                                                  std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                                  bool mark_stream_start, Duration reply_bound) {
  std::shared_ptr<ResponseChannel> channel;
  if (req.has_res) {
    // The channel has to exist before the write, or a quick reply would find nowhere to go.
    // Clearing it removes a reply left over from an earlier exchange, which would otherwise be
    // taken as the answer to this one.
    channel = _get_response_channel(req.cmd);
    channel->clear();
  }

  Bytes frame{value_of(req.cmd)};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  if (req.body) frame.insert(frame.end(), req.body->begin(), req.body->end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END

  auto c = client();
  Duration write_bound = _timings.write;
  if (sync_gate) {
    // This throw sits outside the try below, so it reaches the caller. Without a gate, a missing
    // client is handled as a failed write instead: recorded, then nullopt.
    if (!c) throw ConnectionError(fmt::format("no BLE client to arm the write gate for {}", name_of(req.cmd)));
    c->arm_sync_write_gate(sync_gate, duver::GateExpectation{"write", value_of(req.cmd)});
    // The gate may hold the write for its whole time-out before the write itself starts.
    write_bound += sync_gate->timeout();
  }

  // RFSTAR sensors take commands without response; the others are written with response.
  const bool with_response = _chip_type != BLEChipType::RFSTAR;
  std::exception_ptr write_failure;
  // Comes before the write and is paired on both outcomes: a failed write calls _end_start_window,
  // a successful one goes on to _note_stream_start_ts.
  if (mark_stream_start) _begin_start_arrivals();
  try {
    if (!c) throw ConnectionError("no BLE client");
    auto write = c->write_gatt_char(cmd_char, frame, with_response);
    co_await _run_in_kavrin_loop(std::move(write), write_bound);
  } catch (...) {
    // Only stored here, because a catch block may not contain co_await and the handling below
    // needs one to read the cancellation state.
    write_failure = std::current_exception();
  }
  if (write_failure) {
    if (mark_stream_start) _end_start_window();  // no mark follows
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    // Both conditions are needed. A write that was aborted while this coroutine itself was not
    // cancelled counts as an ordinary write failure; only a real cancellation of the caller is
    // passed on, and it is not recorded as a command failure.
    if (is_cancellation(write_failure) && cancel_state.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(write_failure);
    _record_write_failure(req, write_failure);
    co_return std::nullopt;
  }

  // The stamps are those the client took at its last write, or the present time if it has none.
  // The wall time comes back even when no capture is open, so the stream start mark below equals
  // the time given to the record.
  const std::int64_t ts =
      _write_bin_record(trace_store::BIN_RECORD_CMD_SEND, frame, _backend_perf_ns(PerfStamp::last_write), _backend_write_wall_ms());
  if (mark_stream_start) _note_stream_start_ts(ts);
  // A successful send without reply returns nullopt just as a failed one does; the
  // last_command_failure getters are what tells them apart.
  if (!req.has_res) co_return std::nullopt;

  if (auto reply = co_await channel->take_for(reply_bound)) co_return reply;

  // A reply that arrives after this point finds a null entry and is discarded, and the next
  // request gets a fresh channel.
  _drop_response_channel(req.cmd);
  const std::string text = fmt::format("_send_request wait response failed: {}", value_of(req.cmd));
  try {
    // Thrown and caught at once to have an exception in flight: throw_with_nested stores it as the
    // cause inside the ResponseTimeoutError.
    throw TimeoutError();
  } catch (...) {
    _log.exception(TAG, text);
    std::throw_with_nested(ResponseTimeoutError(text));
  }
}

void Kavrin::_record_write_failure(const Request& req, const std::exception_ptr& failure) {
  {
    std::lock_guard lock(_state_mutex);
    _last_command_failure = CommandFailure{wall_seconds_now(), req.cmd};
  }
  try {
    // Rethrown so that the failure is the current exception while the log call runs. The state
    // mutex is already released by then.
    std::rethrow_exception(failure);
  } catch (...) {
    _log.exception(TAG, fmt::format("_send_request write_gatt_char failed: {}", value_of(req.cmd)));
  }
  if (req.has_res) _drop_response_channel(req.cmd);
}

// The caller shares ownership, so a channel it is waiting on stays valid even if the map entry is
// dropped meanwhile.
std::shared_ptr<ResponseChannel> Kavrin::_get_response_channel(Command cmd) {
  std::lock_guard lock(_responses_mutex);
  auto& channel = responses[cmd];
  if (!channel) channel = std::make_shared<ResponseChannel>();
  return channel;
}

void Kavrin::_drop_response_channel(Command cmd) {
  std::lock_guard lock(_responses_mutex);
  // The entry stays in the map with a null pointer, so whoever reads it has to check for null, as
  // _get_response_channel and async_on_cmd_response do.
  responses[cmd] = nullptr;
}

std::optional<double> Kavrin::last_command_failure_time() const {
  std::lock_guard lock(_state_mutex);
  if (!_last_command_failure) return std::nullopt;
  return _last_command_failure->time;
}

std::optional<Command> Kavrin::last_command_failure_cmd() const {
  std::lock_guard lock(_state_mutex);
  if (!_last_command_failure) return std::nullopt;
  return _last_command_failure->cmd;
}

// ---- responses ----

void Kavrin::_on_cmd_response(std::span<const std::uint8_t> bs) {
  // Recorded before any parsing, so a capture also holds the frames that are later discarded as
  // malformed.
  _write_bin_record(trace_store::BIN_RECORD_CMD_RECV, bs, _backend_perf_ns(PerfStamp::last_notify));
  // Parsing and routing run on the device's command loop; a frame that does not parse ends there
  // unread, as nobody waits for it.
  auto route = [](std::shared_ptr<Kavrin> self, Bytes frame) -> asio::awaitable<void> {
    auto routing = self->async_on_cmd_response(std::move(frame));
    co_await std::move(routing);
  };
  // The bytes are copied because the span need not outlive this call. The object and the frame
  // travel as parameters, which the coroutine keeps, and not as lambda captures, which would die
  // with the lambda.
  event_loop.spawn(route(shared_from_this(), Bytes(bs.begin(), bs.end())));
}

asio::awaitable<void> Kavrin::async_on_cmd_response(Bytes bs) {
  // Checked ahead of _parse_response, so a short frame ends in a warning while an unknown code or
  // command ends in a ProtocolError.
  if (bs.size() < 2) {
    _log.w(TAG, fmt::format("Discarded a response frame of {} byte(s): too short to name its command", bs.size()));
    co_return;
  }
  Response res;
  try {
    res = _parse_response(bs);
  } catch (const std::exception& e) {
    throw ProtocolError(fmt::format("Failed to parse response: {}", e.what()));
  }
  if (res.code != ResponseCode::SUCCESS)
    _log.w(TAG, fmt::format("Response {} (0x{:02X}) to {}; its data is passed on", name_of(res.code), value_of(res.code),
                   name_of(res.cmd)));
  std::shared_ptr<ResponseChannel> channel;
  {
    // Only the pointer is copied under the lock; put runs after its release. Using find and not
    // operator[] keeps an unrequested reply from adding an entry.
    std::lock_guard lock(_responses_mutex);
    if (auto it = responses.find(res.cmd); it != responses.end()) channel = it->second;
  }
  if (channel) channel->put(std::move(res.data));
}

// Byte 0 is the response code, byte 1 the command, the rest data. A four-byte frame thus carries
// two data bytes, and a two-byte frame is valid with empty data.
Response Kavrin::_parse_response(std::span<const std::uint8_t> res) {
  if (res.size() < 2) throw ProtocolError(fmt::format("frame of {} byte(s) has no command byte", res.size()));
  const auto code = member_of<ResponseCode>(res[0]);
  if (!code) throw ProtocolError(fmt::format("{} is not a valid ResponseCode", res[0]));
  const auto cmd = member_of<Command>(res[1]);
  if (!cmd) throw ProtocolError(fmt::format("{} is not a valid Command", res[1]));
  return Response{*code, *cmd, Bytes(res.begin() + 2, res.end())};
}

std::optional<Bytes> Kavrin::_check_set_response(std::optional<Bytes> ret, std::string_view /*name*/) { return ret; }

}  // namespace sensor::kavrin
