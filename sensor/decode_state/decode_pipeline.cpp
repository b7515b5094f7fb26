#include "sensor/decode_state/decode_pipeline.hpp"

namespace sensor {

DecodePipeline::DecodePipeline(const std::string& device_mac, bool universal_stream,
                               DeviceDecoder::Callbacks callbacks, std::size_t parsed_queue_capacity)
    : parsed_queue_(parsed_queue_capacity),
      pool_(FRAME_POOL_SLOTS),
      delivery_(device_mac, state_, parsed_queue_, pool_),
      emitter_(device_mac, state_, parsed_queue_, delivery_, pool_),
      decoder_(device_mac, universal_stream, state_, emitter_, std::move(callbacks)) {}

void DecodePipeline::handle_notification(std::span<const std::uint8_t> notification) {
  decoder_.on_notification(notification);
  if (delivering()) delivery_.drain_parsed_one();
}

std::size_t DecodePipeline::deliver_queued() {
  std::size_t delivered = 0;
  while (delivering() && delivery_.drain_parsed_one()) ++delivered;
  return delivered;
}

void DecodePipeline::on_stream_start() {
  parsed_queue_.clear();
  decoder_.clear_frames();
}

}  // namespace sensor
