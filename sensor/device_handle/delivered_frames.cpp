/*
 * Decodes a batch into reused frames, first moving the previous frames' channels to a spare list
 * from which decoding can draw through acquire_channel.
 */
#include "sensor/device_handle/delivered_frames.hpp"

#include <utility>

namespace sensor::detail {

std::vector<SignalFrame>& DeliveredFrames::fill(const FrameTransferBatch& batch) {
  for (auto& frame : frames_) keep_channels(frame);
  // Shrinking from 5 frames to 3 sets two aside, and a later batch of 5 takes them back.
  while (frames_.size() > batch.size()) {
    if (spare_frames_.size() < SPARE_FRAMES_AT_MOST) spare_frames_.push_back(std::move(frames_.back()));
    frames_.pop_back();
  }
  while (frames_.size() < batch.size()) {
    if (spare_frames_.empty()) {
      frames_.emplace_back();
    } else {
      frames_.push_back(std::move(spare_frames_.back()));
      spare_frames_.pop_back();
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) decode_frame_transfer(batch[i], frames_[i], this);
  return frames_;
}

SignalFrame::Channel DeliveredFrames::acquire_channel() {
  if (spare_.empty()) return {};
  SignalFrame::Channel channel = std::move(spare_.back());
  spare_.pop_back();
  return channel;
}

void DeliveredFrames::keep_channels(SignalFrame& frame) {
  for (auto& channel : frame._channelSamples) {
    if (spare_.size() == SPARE_CHANNELS_AT_MOST) break;
    // clear() drops the samples but keeps the vector's capacity, which is what makes a spare worth
    // storing.
    channel.clear();
    spare_.push_back(std::move(channel));
  }
  frame._channelSamples.clear();
}

}  // namespace sensor::detail
