// The synchronised start and stop of several devices over their data contexts.

#include <map>
#include <memory>
#include <string>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/scoped_count.hpp"

namespace sensor {

namespace {

// Presents one device to the multi-device commands. It shares ownership of the context and the
// loop, so both outlive a command that is suspended while the worker lets go of the device.
// Neither pointer is checked here: stream_target() builds a target only when both exist.
class DataCtxTarget final : public StreamTarget {
 public:
  DataCtxTarget(std::string mac, std::shared_ptr<DeviceHandleDataCtx> ctx, std::shared_ptr<EventLoop> loop)
      : mac_(std::move(mac)), ctx_(std::move(ctx)), loop_(std::move(loop)) {}

  const std::string& mac() const override { return mac_; }
  EventLoop& command_loop() override { return *loop_; }
  bool streaming() const override { return ctx_->sensor_may_stream(); }
  asio::awaitable<void> start(std::shared_ptr<duver::SyncWriteGate> gate) override {
    co_await ctx_->start_streaming(std::move(gate));
  }
  asio::awaitable<void> stop(std::shared_ptr<duver::SyncWriteGate> gate) override {
    co_await ctx_->stop_streaming(std::move(gate));
  }
  asio::awaitable<void> abandon(std::shared_ptr<duver::SyncWriteGate> gate) override {
    co_await ctx_->abandon_streaming(std::move(gate));
  }
  std::optional<std::int64_t> first_packet_delay_ms() const override { return ctx_->state().first_packet_delay_ms(); }

 private:
  const std::string mac_;
  const std::shared_ptr<DeviceHandleDataCtx> ctx_;
  const std::shared_ptr<EventLoop> loop_;
};

}  // namespace

// Returns either a target or the text that says why the device cannot take part. The checks run
// from the context to the loop to a running replay, and the first that fails gives the reason.
TargetOrReason WorkerStreams::stream_target(const std::string& mac) {
  const auto ctx = worker_.devices().data_ctx(mac);
  if (!ctx || !ctx->hasInit()) return std::string("Not initialized");
  const auto loop = worker_.loops().command_loop(mac);
  if (!loop || loop->closed()) return std::string("Device not connected");
  if (replay_of(mac)) return std::string(REPLAY_RUNNING);
  return std::make_shared<DataCtxTarget>(mac, ctx, loop);
}

asio::awaitable<void> WorkerStreams::multi_start_notification(WireRecord cmd) {
  const ScopedCount active(multi_notification_active_);  // for its whole run, however it ends
  WireRecord result = co_await multi_.start(cmd);
  // Read only after the start has returned, and before `result` is moved into the answer.
  WireRecord generations = started_generations(result);
  answer_multi(cmd, "multi_start_notification", std::move(result), {{"stream_generations", std::move(generations)}});
}

asio::awaitable<void> WorkerStreams::multi_stop_notification(WireRecord cmd) {
  const ScopedCount active(multi_notification_active_);  // for its whole run, however it ends
  // Each context with the streams its stops had turned off before this one.
  std::map<std::string, std::pair<std::shared_ptr<DeviceHandleDataCtx>, std::uint64_t>> contexts;
  // Without an array of device_macs nothing is noted here, but the stop below still runs and
  // answers.
  if (const auto macs = cmd.find("device_macs"); macs != cmd.end() && macs->is_array()) {
    for (const auto& mac : *macs) {
      if (!mac.is_string()) continue;
      // The count has to be read before the stop, as it is the only way to tell later whether this
      // command ended a stream. Holding the context keeps it readable across the wait. A mac
      // listed twice keeps its first entry.
      if (auto ctx = worker_.devices().data_ctx(mac.get<std::string>()))
        contexts.emplace(mac.get<std::string>(), std::pair{ctx, ctx->streams_stopped()});
    }
  }
  WireRecord result = co_await multi_.stop(cmd);
  // The streams it ended: their generations, and how many sample messages each published.
  WireRecord generations = WireRecord::object();
  WireRecord published = WireRecord::object();
  for (const auto& [mac, counted] : contexts) {
    const auto& [ctx, stopped_before] = counted;
    const auto it = result.find(mac);
    // Success alone is not enough, as a device may answer true with no stream to end. A count that
    // goes from 3 to 4 is reported; one that stays at 3 is left out, and so is a device whose
    // result is anything but true.
    if (it == result.end() || *it != true || ctx->streams_stopped() == stopped_before) continue;
    // Uses the context noted before the stop, not a new lookup, so the figures belong to the
    // object whose count was compared.
    const WireRecord end = stream_end(*ctx);
    generations[mac] = end["stream_generation"];
    published[mac] = end["published_data_msgs"];
  }
  answer_multi(cmd, "multi_stop_notification", std::move(result),
               {{"stream_generations", std::move(generations)},
                {"published_data_msgs_per_device", std::move(published)}});
}

void WorkerStreams::answer_multi(const WireRecord& cmd, std::string_view name, WireRecord result,
                                 const WireRecord& extra) {
  Journal::controller(RADIO_WORKER_TAG, std::string(name) + " done: " + py_repr(result));
  // Worked out in a statement of its own: inside the call below, `result` might already have been
  // moved from, as the order in which arguments are evaluated is not fixed.
  const bool success = all_true(result);
  worker_.publisher().publish("command_result", multi_device_result_fields(cmd, success, std::move(result), extra));
}

WireRecord WorkerStreams::started_generations(const WireRecord& result) const {
  // The streams of the successful attempt: the application drops the batches of any earlier one.
  WireRecord generations = WireRecord::object();
  for (const auto& [mac, value] : result.items()) {
    // A device that failed carries some other value than true and gets no generation.
    if (value != true) continue;
    // A device whose context is gone by now is left out of the generations, though its result
    // still says true.
    if (const auto ctx = worker_.devices().data_ctx(mac)) generations[mac] = ctx->state().stream_generation.load();
  }
  return generations;
}

}  // namespace sensor
