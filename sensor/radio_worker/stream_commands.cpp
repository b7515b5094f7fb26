// One device's stream start and stop.

#include <fmt/format.h>

#include <exception>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

asio::awaitable<void> WorkerStreams::start_notification(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  // The replay check comes first, so a running replay is named as the reason even when the device
  // has no initialised context.
  if (replay_of(mac)) {
    answer(cmd, false, std::string(REPLAY_RUNNING));
    co_return;
  }
  const auto ctx = worker_.devices().data_ctx(mac);
  if (!ctx || !ctx->hasInit()) {
    answer(cmd, false, "Not initialized");
    co_return;
  }
  bool started = false;
  try {
    started = co_await ctx->start_streaming();
  } catch (...) {
    const auto failure = std::current_exception();
    // Cancellation is passed on without an answer; other failures become a negative answer with
    // their text.
    if (is_cancellation(failure)) throw;
    const std::string text = detail::failure_text(failure);
    Journal::exception(RADIO_WORKER_TAG, "_do_start_notification failed: " + text, mac);
    answer(cmd, false, text);
    co_return;
  }
  // Success says that the command ran; whether the stream started is the result value. The
  // generation is read after start_streaming has returned, so it reflects the state that the start
  // left.
  answer(cmd, true, started, {{"stream_generation", ctx->state().stream_generation.load()}});
}

asio::awaitable<void> WorkerStreams::stop_notification(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  if (replay_of(mac)) {
    answer(cmd, false, std::string(REPLAY_RUNNING));
    co_return;
  }
  const auto ctx = worker_.devices().data_ctx(mac);
  // Unlike a start, a stop needs only a context, not hasInit().
  if (!ctx) {
    answer(cmd, false, "Not initialized");
    co_return;
  }
  Journal::d(RADIO_WORKER_TAG, "stop_notification: stop_streaming start: " + mac, mac);
  // Counted at the stop's turn: a start still on its way when the stop came may yet be refused.
  const std::uint64_t stopped_before = ctx->streams_stopped();
  bool stopped = false;
  try {
    // With the default timings the wait ends after 8000 ms and is answered as "Timeout", apart
    // from other failures.
    stopped = co_await with_timeout(ctx->stop_streaming(), timings_.stop_stream);
  } catch (const TimeoutError&) {
    const std::string line = "stop_notification: stop_streaming timed out: " + mac;
    Journal::w(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
    answer(cmd, false, "Timeout");
    co_return;
  } catch (...) {
    const auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    const std::string text = detail::failure_text(failure);
    Journal::exception(RADIO_WORKER_TAG, "_do_stop_notification failed: " + text, mac);
    answer(cmd, false, text);
    co_return;
  }
  Journal::d(RADIO_WORKER_TAG, "stop_notification: stop_streaming done: " + mac, mac);
  // A changed counter, say 4 before and 5 now, shows that a stream ended during this stop, and the
  // answer then carries stream_end's keys; with an equal count it carries none.
  answer(cmd, true, stopped, ctx->streams_stopped() != stopped_before ? stream_end(*ctx) : WireRecord::object());
}

WireRecord WorkerStreams::stream_end(const DeviceHandleDataCtx& ctx) {
  // Read once, so that the generation and the message count in the answer refer to the same
  // stream.
  const std::uint64_t generation = ctx.state().stream_generation.load();
  return {{"stream_generation", generation}, {"published_data_msgs", ctx.published_of_generation.of(generation)}};
}

}  // namespace sensor
