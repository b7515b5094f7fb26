#include "sensor/decode_state/decode_pipeline.hpp"

#include <asio/this_coro.hpp>

#include <limits>

namespace sensor {
namespace {

// The queue outlives the parse loop, which may end by cancellation while armed.
struct DisarmOnExit {
  RawQueue& queue;
  ~DisarmOnExit() { queue.disarm(); }
};

}  // namespace

DecodePipeline::DecodePipeline(const std::string& device_mac, bool universal_stream,
                               DeviceDecoder::ResponseCallback on_response, std::size_t parsed_queue_capacity,
                               SupervisionClock clock)
    : state_(std::move(clock)),
      parsed_queue_(parsed_queue_capacity),
      pool_(FRAME_POOL_SLOTS, CHANNEL_POOL_SLOTS, BUFFER_POOL_SLOTS, BUFFER_SIZE),
      delivery_(device_mac, state_, parsed_queue_, pool_),
      emitter_(device_mac, state_, parsed_queue_, delivery_),
      decoder_(device_mac, universal_stream, state_, emitter_, std::move(on_response)) {}

void DecodePipeline::handle_notification(std::span<const std::uint8_t> notification) {
  decoder_.on_notification(notification);
  if (delivering()) delivery_._drain_parsed_one();
}

std::size_t DecodePipeline::deliver_queued() {
  std::size_t delivered = 0;
  while (delivering() && delivery_._drain_parsed_one()) ++delivered;
  return delivered;
}

void DecodePipeline::configure_slot(SignalFrameType type, FrameConfig config) {
  decoder_.configure_slot(type, std::move(config));
  wake_for_emitted();
}

void DecodePipeline::reconfigure_slots(const SlotConfigs& slots) {
  for (const auto& [type, config] : slots) {
    if (decoder_.slot(type).config != config) configure_slot(type, config);
  }
}

void DecodePipeline::schedule_slots(std::uint64_t position, SlotConfigs slots) {
  {
    std::lock_guard lock(scheduled_mutex_);
    scheduled_.push_back(ScheduledSlots{position, std::move(slots)});
  }
  // Before the packet after `position` is put: the parse loop that takes it sees the schedule.
  slots_scheduled_.store(true, std::memory_order_release);
  wake_.wake();
}

void DecodePipeline::apply_scheduled_slots() { apply_slots_after(std::numeric_limits<std::uint64_t>::max()); }

void DecodePipeline::apply_slots_after(std::uint64_t taken) {
  if (!slots_scheduled()) return;
  bool applied = false;
  for (;;) {
    std::optional<ScheduledSlots> due;
    {
      std::lock_guard lock(scheduled_mutex_);
      if (!scheduled_.empty() && scheduled_.front().position <= taken) {
        due = std::move(scheduled_.front());
        scheduled_.pop_front();
      }
      slots_scheduled_.store(!scheduled_.empty(), std::memory_order_release);
    }
    if (!due) break;
    reconfigure_slots(due->slots);
    applied = true;
  }
  if (applied) slots_applied_.wake_all();
}

void DecodePipeline::end_of_stream() {
  decoder_.end_of_stream();
  wake_for_emitted();
}

void DecodePipeline::wake_for_emitted() {
  if (parsed_queue_.size() > 0) idle_.store(false);  // what was emitted is handed on at the loop's next turn
  wake_.wake();
}

void DecodePipeline::on_stream_start() {
  parsed_queue_.clear();
  decoder_.clear_frames();
}

asio::awaitable<void> DecodePipeline::run(RawQueue& raw_queue, DataCallback on_data,
                                          DeviceDecoder::ErrorCallback on_error) {
  set_data_callback(std::move(on_data), ParsedForm::frames);
  decoder_.set_error_callback(std::move(on_error));
  WakeSignal::Watch watch(co_await asio::this_coro::executor, wake_);
  const DisarmOnExit armed{raw_queue};
  idle_.store(false);
  while (state_._is_running.load()) {
    if (step(raw_queue)) continue;
    auto sleeping = sleep(raw_queue, watch);
    co_await std::move(sleeping);
  }
}

asio::awaitable<void> DecodePipeline::run_publishing(RawQueue& raw_queue, BatchPublisher publish,
                                                     DeviceDecoder::ErrorCallback on_error) {
  set_data_callback({});
  decoder_.set_error_callback(std::move(on_error));
  WakeSignal::Watch watch(co_await asio::this_coro::executor, wake_);
  const DisarmOnExit armed{raw_queue};
  idle_.store(false);
  while (state_._is_running.load()) {
    bool worked = decode_one(raw_queue);
    while (delivering()) {
      auto batch = parsed_queue_.try_pop();
      if (!batch) break;
      emitter_.encode_frames(*batch);
      if (auto waiting = publish(*batch, state_.time_base())) co_await std::move(*waiting);
      delivery_.recycle(std::move(*batch));
      worked = true;
    }
    if (worked) continue;
    auto sleeping = sleep(raw_queue, watch);
    co_await std::move(sleeping);
  }
}

bool DecodePipeline::holding() const {
  return state_.first_delay.holding() && (!decoder_.universal_stream() || decoder_.data_held());
}

bool DecodePipeline::decode_one(RawQueue& raw_queue) {
  if (holding()) return false;
  if (decoder_.data_held()) {
    decoder_.scan_held();
    return true;
  }
  auto notification = raw_queue.try_pop();
  if (!notification) {
    if (slots_scheduled()) apply_slots_after(raw_queue.items_taken());
    return false;
  }
  if (slots_scheduled()) apply_slots_after(raw_queue.items_taken() - 1);  // the packets before this one
  decoder_.on_notification(*notification);
  raw_queue.recycle(std::move(*notification));
  return true;
}

asio::awaitable<void> DecodePipeline::sleep(RawQueue& raw_queue, WakeSignal::Watch& watch) {
  // Idle only from here to the wake-up, so the loop's work per packet and per batch leaves the flag alone;
  // held data is still in hand.
  const bool idle = !decoder_.data_held();
  idle_.store(idle);
  if (QueueWaker* waker = idle_waker_.load(); idle && waker) waker->wake();
  // Not armed: a notification came meanwhile, or the queue is closed and only stop() is left.
  if (holding() || raw_queue.arm(wake_) || raw_queue.closed()) {
    // A hold ends at its deadline also while the stream sends nothing.
    FirstDelayHold& hold = state_.first_delay;
    const auto deadline = hold.holding() ? hold.deadline() : FirstDelayHold::Clock::time_point::max();
    if (deadline == FirstDelayHold::Clock::time_point::max()) {
      // wait()'s loop in place: a wake then takes two coroutine frames, this one and the descriptor
      // wait's, which Asio's per-thread frame cache keeps, so a steady stream allocates none.
      while (!watch.take_wake()) co_await watch.readable();
    } else {
      co_await watch.wait_until(deadline);
      hold.expire(FirstDelayHold::Clock::now());
    }
  }
  idle_.store(false);
}

bool DecodePipeline::step(RawQueue& raw_queue) {
  if (decode_one(raw_queue)) {
    if (delivering()) delivery_._drain_parsed_one();
    return true;
  }
  return delivering() && delivery_._drain_parsed_one();
}

void DecodePipeline::stop() {
  state_._is_running.store(false);
  wake_.wake();
}

}  // namespace sensor
