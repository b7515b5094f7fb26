#include "sensor/decode_state/decode_pipeline.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sensor {

DecodePipeline::DecodePipeline(const std::string& device_mac, bool universal_stream,
                               DeviceDecoder::ResponseCallback on_response, std::size_t parsed_queue_capacity,
                               ParseLoopTimings timings, SupervisionClock clock)
    : timings_(timings),
      state_(std::move(clock)),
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

void DecodePipeline::on_stream_start() {
  parsed_queue_.clear();
  decoder_.clear_frames();
}

asio::awaitable<void> DecodePipeline::run(RawQueue& raw_queue, DataCallback on_data,
                                          DeviceDecoder::ErrorCallback on_error) {
  set_data_callback(std::move(on_data));
  decoder_.set_error_callback(std::move(on_error));
  asio::steady_timer idle(co_await asio::this_coro::executor);
  while (state_._is_running.load()) {
    if (auto notification = raw_queue.try_pop()) {
      handle_notification(*notification);
      continue;
    }
    if (delivering() && delivery_._drain_parsed_one()) continue;
    idle.expires_after(timings_.idle_poll);
    co_await idle.async_wait(asio::use_awaitable);
  }
}

}  // namespace sensor
