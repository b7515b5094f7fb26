// Each device's data pump and battery poll, and the battery query.

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/radio_worker/command_dispatcher.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

// Counts a batch message of stream generation `generation` as published.
void count_published(DeviceHandleDataCtx& ctx, std::uint64_t generation) {
  ctx._published_signal_frame_msgs.fetch_add(1);
  ctx.published_of_generation.add(generation);
}

// Counts a batch message once its wait for room has staged it.
asio::awaitable<void> count_once_staged(asio::awaitable<void> staging, DeviceHandleDataCtx& ctx,
                                        std::uint64_t generation) {
  co_await std::move(staging);
  count_published(ctx, generation);
}

// The device's battery percent; -1 when it gave no reply data, an unanswered request included.
asio::awaitable<std::int64_t> read_battery_level(kavrin::Kavrin& kavrin) {
  try {
    co_return co_await kavrin.get_battery_level();
  } catch (const kavrin::ResponseTimeoutError&) {
    co_return -1;
  }
}

}  // namespace

WorkerStreams::WorkerStreams(RadioWorker& worker, Timings timings)
    : worker_(worker),
      timings_(timings),
      multi_([this](const std::string& mac) { return stream_target(mac); }, timings.multi),
      pacer_(timings.replay_clock, timings.replay_pace, [&worker] { return worker.should_exit(); }) {
  worker_.publisher().set_data_recycler(
      [messages = batch_messages_](WireRecord&& message) { messages->recycle(std::move(message)); });
}

void WorkerStreams::answer(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra) {
  worker_.publisher().publish("command_result", command_result_fields(cmd, success, std::move(result), extra));
}

// ---- data pump ------------------------------------------------------------------------------------------

void WorkerStreams::start_data_pump(const std::string& mac) {
  const auto device = worker_.devices().find(mac);
  if (!device || !device->data_ctx) return;
  const auto& ctx = device->data_ctx;
  // The loop the context decodes on: the one the connect sequence registered with it.
  const auto loop = device->data_loop ? device->data_loop : worker_.loops().data_loop(mac);
  if (!loop) {
    Journal::e(RADIO_WORKER_TAG, "data pump not started, the device has no data loop: " + mac, mac);
    return;
  }
  // A pump serves the context it started with; once a reconnect registers a new one, the old pump ends.
  auto still_registered = [&devices = worker_.devices(), mac, weak = std::weak_ptr(ctx)] {
    return devices.data_ctx(mac) == weak.lock();
  };
  const TaskHandle pump = loop->spawn(run_data_pump(mac, ctx, std::move(still_registered)),
                                      [mac](std::exception_ptr e) { report_detached_outcome("data pump " + mac, e); });
  if (!pump) Journal::e(RADIO_WORKER_TAG, "data pump not started, the device's data loop is closed: " + mac, mac);
}

asio::awaitable<void> WorkerStreams::run_data_pump(std::string mac, std::shared_ptr<DeviceHandleDataCtx> ctx,
                                                   std::function<bool()> still_wanted) {
  MessagePublisher& publisher = worker_.publisher();
  // The batch's encodings move into the message as they are; counted once the message is staged. Not a
  // coroutine: a batch staged at once costs no coroutine frame.
  BatchPublisher publish = [this, &publisher, mac, &ctx](ParsedBatch& batch,
                                                         StreamTimeBase time_base) -> std::optional<asio::awaitable<void>> {
    auto waiting = publisher.stage_data(batch_messages_->make(mac, batch, time_base));
    if (waiting) return count_once_staged(std::move(*waiting), *ctx, time_base.generation);
    count_published(*ctx, time_base.generation);
    return std::nullopt;
  };
  // One error per malformed packet: they give way when the application stops reading.
  auto on_error = [&publisher, mac](std::string_view message) {
    publisher.publish_droppable("error", {{"device_mac", mac}, {"message", message}});
  };
  while (!worker_.should_exit() && still_wanted()) {
    try {
      co_await ctx->run_publishing_loop(publish, on_error);
      co_return;
    } catch (...) {
      if (is_cancellation(std::current_exception())) {
        Journal::i(RADIO_WORKER_TAG, "Data loop cancelled: " + mac, mac);
        throw;
      }
      Journal::exception(RADIO_WORKER_TAG, "Error in data loop, restarting: " + mac, mac);
    }
    co_await sleep_for(timings_.pump_restart);
  }
}

// ---- battery --------------------------------------------------------------------------------------------

void WorkerStreams::start_battery_poll(const std::string& mac) {
  const auto loop = worker_.loops().command_loop(mac);
  if (!loop) return;
  const TaskHandle poll =
      loop->spawn(battery_loop(mac), [mac](std::exception_ptr e) { report_detached_outcome("battery poll " + mac, e); });
  worker_.loops().replace_battery_task(mac, poll).cancel();
}

asio::awaitable<void> WorkerStreams::battery_loop(std::string mac) {
  WorkerDevices& devices = worker_.devices();
  for (;;) {
    const std::int64_t interval_ms = devices.power_interval(mac);
    if (interval_ms <= 0 || !devices.kavrin(mac)) co_return;
    co_await sleep_for(std::chrono::milliseconds(interval_ms));
    // Skipped, not delayed: a synchronised start must not share the link with a battery request.
    if (multi_notification_active_.load() > 0) continue;
    const auto ctx = devices.data_ctx(mac);
    bool answered = false;
    try {
      const auto kavrin = devices.kavrin(mac);
      if (!kavrin) throw std::runtime_error("no protocol object for " + mac);
      const std::int64_t level = co_await read_battery_level(*kavrin);
      worker_.publisher().publish("power_changed", {{"device_mac", mac}, {"power", level}});
      answered = level >= 0;
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, "Battery refresh failed: " + mac, mac);
    }
    // The poll doubles as a probe of the command channel: requests unanswered while data flows.
    if (ctx) ctx->note_command_channel_result(answered);
  }
}

asio::awaitable<void> WorkerStreams::get_battery(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const auto kavrin = worker_.devices().kavrin(mac);
  if (!kavrin) {
    answer(cmd, false, -1);
    co_return;
  }
  std::int64_t level = -1;
  try {
    level = co_await read_battery_level(*kavrin);
  } catch (...) {
    const auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    Journal::exception(RADIO_WORKER_TAG, "_do_get_battery failed: " + detail::failure_text(failure), mac);
    answer(cmd, false, -1);
    co_return;
  }
  // The level first: the handle applies it before its waiter wakes.
  worker_.publisher().publish("power_changed", {{"device_mac", mac}, {"power", level}});
  answer(cmd, true, level);
}

}  // namespace sensor
