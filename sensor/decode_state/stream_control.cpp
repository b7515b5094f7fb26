// Stream start and stop with the per-stream bookkeeping around the sensor-side switch, and the stream
// time base that the protocol object reports.

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor {

namespace {

// Unique across the process's data contexts, so a reconnect's new context never repeats a number.
std::uint64_t next_stream_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// A switch whose answer did not come, or that was cancelled on its way, may have reached the sensor.
bool switch_may_have_been_made(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return true;
  } catch (const kavrin::MissingDataError&) {
    return true;
  } catch (...) {
    return is_cancellation(failure);
  }
}

}  // namespace

asio::awaitable<void> KavrinStreamControl::start_streaming(std::uint32_t subscription,
                                                           std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  if (kavrin_->is_universal_stream()) {
    if (!kavrin_->capture_path()) kavrin_->_open_trace_store();
    auto write = kavrin_->switch_subscription(static_cast<std::uint64_t>(subscription), std::move(sync_gate), true);
    const auto answer = co_await std::move(write);
    kavrin::require_subscription_answer(answer);
  } else {
    auto start = kavrin_->start_streaming(raw_queue_, std::move(sync_gate));
    co_await std::move(start);
  }
}

asio::awaitable<void> KavrinStreamControl::stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  if (kavrin_->is_universal_stream()) {
    // Unanswered, the empty mask may never have reached the sensor, which then streams on.
    auto write = kavrin_->switch_subscription(std::uint64_t{0}, std::move(sync_gate));
    const auto answer = co_await std::move(write);
    kavrin::require_subscription_answer(answer);
  } else {
    auto stop = kavrin_->stop_streaming(std::move(sync_gate));
    co_await std::move(stop);
  }
}

StreamControl& DeviceHandleDataCtx::stream_control() {
  if (!stream_) throw std::logic_error("no stream control: the context has no connected device");
  return *stream_;
}

asio::awaitable<void> DeviceHandleDataCtx::write_capture_config() {
  if (!link_) co_return;
  try {
    auto dump = dump_replay_config();
    const auto config = co_await std::move(dump);
    link_->write_bin_config(config);
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    _log.exception(TAG, std::string("Write bin replay config failed: ") + e.what());
  }
}

asio::awaitable<bool> DeviceHandleDataCtx::stop_ended() {
  if (!stopping_.load()) co_return true;
  // Registered before the flag is looked at again, so an end after the look still wakes the wait.
  WakeBroadcast::Listener ended(stop_ended_, co_await asio::this_coro::executor,
                                std::chrono::steady_clock::now() + timings_.stop_wait);
  while (stopping_.load()) {
    if (ended.expired()) co_return false;
    auto wait = ended.wait();
    co_await std::move(wait);
  }
  co_return true;
}

asio::awaitable<bool> DeviceHandleDataCtx::start_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  // A stop keeps the stream on until its drain ends: a start that did not wait for it would find the stream
  // on, send nothing, and leave it off.
  auto stopped = stop_ended();
  if (!co_await std::move(stopped))
    throw std::runtime_error(fmt::format("Start stream {} fail: the stream's stop did not end within {} ms",
                                         device_name_or_unknown(), timings_.stop_wait.count()));
  auto& streaming = state()._is_data_transfering;
  // After a failed stop the sensor may have stopped or streamed on: the start is sent either way.
  const bool unsure = stop_failed_.exchange(false);
  if (streaming.load() && !unsure) co_return true;
  _half_dead_disconnecting.store(false);
  try {
    // A stream nobody saw start is switched off first: this one begins afresh, numbered and timed from its start.
    if (stream_unseen_.load()) {
      auto off = switch_off_unseen({});
      co_await std::move(off);
    }
    // What recovery set aside for the raw queue is of the streams before; one it is putting back lands before
    // the reset below empties the queue.
    if (link_) {
      link_->give_up_parked_packets();
      auto unparked = link_->parked_packets_queued(std::chrono::steady_clock::now() + timings_.drain_limit);
      co_await std::move(unparked);
    }
    // Nothing of the previous stream may reach the new one: frames, parked packages, queued batches. A rate
    // set while that stream ran takes effect with this one, before its configuration is recorded. The stream
    // is on from this step: set before it, the flag would have the parse loop decode what is still queued of
    // a stream the kit gave up (a refused start's) as this one's.
    auto reset = on_data_loop([this] {
      clear_on_data_loop();
      label_stream_start();
      pipeline_.on_stream_start();
      pipeline_.prepare_stream();
      state().stream_generation.store(next_stream_generation());
      // The protocol object reports the stream's time base; without one nothing would resume decoding.
      if (kavrin_) state().first_delay.begin();
      state()._is_data_transfering.store(true);
    });
    co_await std::move(reset);
    _log.d(TAG, "start_streaming: sending start command to device");
    auto start = stream_control().start_streaming(notifyDataFlag(), std::move(sync_gate));
    co_await std::move(start);
    // Closed meanwhile, the context ended the capture before the start opened its own, which nothing else ends.
    if (!state()._is_running.load())
      throw std::runtime_error(fmt::format("Start stream {} fail: the connection was closed during the start",
                                           device_name_or_unknown()));
    // A stream whose first packet does not come (every data kind switched off, say) is decoded without
    // its delay from then on.
    state().first_delay.bound(std::chrono::steady_clock::now() + timings_.first_packet_wait);
    pipeline_.wake();
  } catch (...) {
    refuse_start(std::current_exception(), unsure);
    throw;
  }
  if (hasInit()) {
    auto record = write_capture_config();
    co_await std::move(record);
  }
  co_return true;
}

void DeviceHandleDataCtx::refuse_start(const std::exception_ptr& failure, bool after_failed_stop) {
  // Left set, the flag would turn the next start into a no-op that sends nothing.
  state()._is_data_transfering.store(false);
  resume_decoding();
  // A stream a failed stop left on is still the sensor's until a switch-off is answered.
  if (after_failed_stop || switch_may_have_been_made(failure)) {
    stream_unseen_.store(true);
    _log.w(TAG, "start_streaming: the sensor may stream unseen; the next stop or start switches it off first");
  }
  // What the capture holds since the start was never delivered. Only a stream a failed stop left on, which
  // was, is kept.
  if (after_failed_stop) {
    _finalize_bin_export();
  } else if (link_) {
    try {
      link_->finalize_capture(std::nullopt);
    } catch (const std::exception& e) {
      _log.exception(TAG, std::string("discarding the capture of a refused start failed: ") + e.what());
    }
  }
}

asio::awaitable<void> DeviceHandleDataCtx::switch_off_unseen(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  _log.i(TAG, "switching off the stream a start the sensor did not answer may have turned on");
  auto off = stream_control().stop_streaming(std::move(sync_gate));
  co_await std::move(off);
  stream_unseen_.store(false);
}

asio::awaitable<void> DeviceHandleDataCtx::drain_lost_stream() {
  // A stop under way drains the stream itself: one drain at a time.
  auto stopped = stop_ended();
  co_await std::move(stopped);
  if (!isDataTransfering()) co_return;
  _log.i(TAG, fmt::format("link lost while streaming: decoding the {} packet(s) that arrived", _rawDataBuffer->size()));
  resume_decoding();  // a start still waiting for its first packet's delay: what came is decoded all the same
  auto drain = drain_stream();
  co_await std::move(drain);
}

asio::awaitable<void> DeviceHandleDataCtx::begin_captured_stream() {
  auto reset = on_data_loop([this] {
    clear_on_data_loop();
    pipeline_.on_stream_start();
    state().stream_generation.store(next_stream_generation());
    state()._is_data_transfering.store(true);
  });
  co_await std::move(reset);
}

asio::awaitable<void> DeviceHandleDataCtx::end_captured_stream() {
  auto end = on_data_loop([this] { pipeline_.end_of_stream(); });
  co_await std::move(end);
}

asio::awaitable<bool> DeviceHandleDataCtx::parse_loop_drained(std::chrono::steady_clock::time_point deadline) {
  WakeSignal::Watch watch(co_await asio::this_coro::executor, drain_wake_);
  struct DisarmOnExit {
    RawQueue& queue;
    ~DisarmOnExit() { queue.disarm_taken(); }
  } const armed{*_rawDataBuffer};
  while (state()._is_running.load()) {  // close() wakes the wait
    // Armed before the look, so the take of the last packet wakes the wait even when it falls between the
    // look and the wait; the parse loop wakes it as it runs out of work.
    _rawDataBuffer->arm_taken(drain_wake_, 0);
    // Asked on the data loop, between the parse loop's steps: a packet taken is then decoded and handed on.
    auto idle = on_data_loop([this] { return _rawDataBuffer->size() == 0 && parse_idle(); });
    if (co_await std::move(idle)) co_return true;
    auto woken = watch.wait_until(deadline);
    co_await std::move(woken);
    if (std::chrono::steady_clock::now() >= deadline) {
      _log.w(TAG, fmt::format("stop_streaming: raw buffer drain timed out, {} packet(s) left", _rawDataBuffer->size()));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> DeviceHandleDataCtx::drain_stream() {
  const auto deadline = std::chrono::steady_clock::now() + timings_.drain_limit;
  auto drained = parse_loop_drained(deadline);
  if (!co_await std::move(drained) || !state()._is_running.load()) co_return;
  // No more bytes follow: what the decoder holds behind a false frame start, for missing packages or toward
  // a batch not yet full goes out.
  auto end = on_data_loop([this] { pipeline_.end_of_stream(); });
  co_await std::move(end);
  auto handed_on = parse_loop_drained(deadline);
  co_await std::move(handed_on);
}

asio::awaitable<bool> DeviceHandleDataCtx::stop_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate, bool abandoned,
                                                     AsyncMutex::Guard turn) {
  // A stop under way decides what is left: nothing once it succeeded, the stream still when it failed.
  auto previous = stop_ended();
  if (!co_await std::move(previous))
    throw StreamStopError(fmt::format("Stop stream {} fail: the stream's previous stop did not end within {} ms",
                                      device_name_or_unknown(), timings_.stop_wait.count()));
  auto& streaming = state()._is_data_transfering;
  if (!streaming.load()) {
    if (!stream_unseen_.load()) co_return true;
    try {
      auto off = switch_off_unseen(std::move(sync_gate));
      co_await std::move(off);
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      throw StreamStopError(fmt::format("Stop stream {} fail: {}", device_name_or_unknown(), e.what()));
    }
    co_return true;
  }
  stopping_.store(true);  // the stream commands all run on the command loop: none came in between
  turn.release();         // from here on a start waits for this stop's end, within its own bound
  // The stream stays on until what came before the stop is decoded and handed on. A stop that does not get
  // there, a cancelled one included, leaves it on: the sensor may stream on, as the handle still counts it.
  bool stopped = false;
  struct StopEnds {
    DeviceHandleDataCtx& ctx;
    const bool& stopped;
    ~StopEnds() {
      ctx.stop_failed_.store(!stopped);
      ctx.stopping_.store(false);
      ctx.stop_ended_.wake_all();
    }
  } const stop_ends{*this, stopped};
  if (abandoned && link_) link_->mark_stream_abandoned();
  _log.d(TAG, "stop_streaming: sending stop command to device");
  try {
    auto stop = stream_control().stop_streaming(std::move(sync_gate));
    co_await std::move(stop);
    // A first packet sent before the switch-off came before its answer and gave the stream its delay, as
    // the capture gives it to a replay; what the stream queued is drained now.
    resume_decoding();
    auto drain = drain_stream();
    co_await std::move(drain);
  } catch (const std::exception& e) {
    // The capture stays open, recording what the sensor may still send; the stream goes on in it.
    if (is_cancellation(std::current_exception())) throw;
    throw StreamStopError(fmt::format("Stop stream {} fail: {}", device_name_or_unknown(), e.what()));
  }
  stopped = true;
  streaming.store(false);
  streams_stopped_.fetch_add(1);
  auto end = end_capture();
  co_await std::move(end);
  _log.d(TAG, "stop_streaming: done");
  co_return true;
}

asio::awaitable<void> DeviceHandleDataCtx::end_capture() {
  // The protocol loop records a packet right after handing it to the parse loop, and may be held between
  // the two: every packet the stream delivered is recorded before the capture ends.
  if (!link_) co_return;
  try {
    auto recorded = link_->arrivals_recorded();
    co_await std::move(recorded);
  } catch (const std::exception&) {
    // Cancelled, the capture stays open and ends with the next stop or the context's close.
    if (is_cancellation(std::current_exception())) throw;
    _log.exception(TAG, "stop_streaming: the capture ends before the packets handed on are known to be recorded");
  }
  _finalize_bin_export();
}

bool DeviceHandleDataCtx::stream_to_restart() const { return isDataTransfering() && !stopping_.load(); }

asio::awaitable<bool> DeviceHandleDataCtx::stop_for_restart(std::uint64_t user_commands_seen) {
  const auto self = shared_from_this();
  auto order = stream_order_.lock();
  auto turn = co_await std::move(order);
  if (user_stream_commands_.load() != user_commands_seen || !stream_to_restart()) co_return false;
  auto stop = stop_stream({}, false, std::move(turn));
  co_return co_await std::move(stop);
}

asio::awaitable<bool> DeviceHandleDataCtx::start_after_restart(std::uint64_t user_commands_seen) {
  const auto self = shared_from_this();
  auto order = stream_order_.lock();
  const auto turn = co_await std::move(order);
  if (user_stream_commands_.load() != user_commands_seen) co_return false;
  auto start = start_stream({});
  co_return co_await std::move(start);
}

asio::awaitable<bool> DeviceHandleDataCtx::start_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  const auto self = shared_from_this();
  auto order = stream_order_.lock();
  const auto turn = co_await std::move(order);
  user_stream_commands_.fetch_add(1);
  auto start = start_stream(std::move(sync_gate));
  co_return co_await std::move(start);
}

asio::awaitable<bool> DeviceHandleDataCtx::stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  return user_stop(std::move(sync_gate), false);
}

asio::awaitable<bool> DeviceHandleDataCtx::abandon_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) {
  return user_stop(std::move(sync_gate), true);
}

asio::awaitable<bool> DeviceHandleDataCtx::user_stop(std::shared_ptr<duver::SyncWriteGate> sync_gate, bool abandoned) {
  const auto self = shared_from_this();
  auto order = stream_order_.lock();
  auto turn = co_await std::move(order);
  user_stream_commands_.fetch_add(1);
  auto stop = stop_stream(std::move(sync_gate), abandoned, std::move(turn));
  co_return co_await std::move(stop);
}

// ---- stream time base ------------------------------------------------------------------------------------

void DeviceHandleDataCtx::_note_stream_start_ts(std::int64_t ts_ms, std::optional<std::int64_t> wall_ms) {
  auto& st = state();
  st._stream_start_ts_ms.store(ts_ms);
  // The 32-bit stamp alone would put every sample in January 1970: without a wall clock there is no anchor.
  st._stream_start_ts_sec.store(wall_ms && *wall_ms > 0 ? static_cast<double>(*wall_ms) / 1000.0 : 0.0);
  st.first_delay_known.store(false);
  st._stream_first_delay_ms.store(0);
  _log.d(TAG, fmt::format("stream start at ts {}", ts_ms));
}

void DeviceHandleDataCtx::_note_first_packet_delay(std::int64_t delay_ms) {
  // A 32-bit difference with bit 31 set means the packet came before the mark: weeks, not a delay.
  const bool plausible = delay_ms >= 0 && delay_ms <= std::numeric_limits<std::int32_t>::max();
  auto& st = state();
  if (st.first_delay.note(plausible ? delay_ms : 0, st._stream_first_delay_ms, st.first_delay_known)) pipeline_.wake();
}

void DeviceHandleDataCtx::resume_decoding() {
  if (state().first_delay.release()) pipeline_.wake();
}

}  // namespace sensor
