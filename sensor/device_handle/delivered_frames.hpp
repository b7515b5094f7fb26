#pragma once
// The frames a handle's data thread hands to onDataCallback, refilled for each sample message. Before a
// message is decoded, the frames and channel vectors the last one left go to spare lists, which the
// decoding takes them from again: a stream of messages, whatever their kinds and shapes, is delivered
// without allocating once the lists hold what the largest needs.

#include <cstddef>
#include <vector>

#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor::detail {

class DeliveredFrames final : public ChannelSource {
 public:
  // The message's batches decoded in order. Throws FrameCodecError for one that does not decode.
  std::vector<SignalFrame>& fill(const FrameTransferBatch& batch);
  SignalFrame::Channel acquire_channel() override;

 private:
  // More than the frames and channels of a message of every kind at once.
  static constexpr std::size_t SPARE_FRAMES_AT_MOST = 32;
  static constexpr std::size_t SPARE_CHANNELS_AT_MOST = 256;

  void keep_channels(SignalFrame& frame);

  // What the callback left of the last message's frames: whatever it kept or added, the vectors it holds
  // are reused.
  std::vector<SignalFrame> frames_;
  std::vector<SignalFrame> spare_frames_;  // with their MAC's storage
  std::vector<SignalFrame::Channel> spare_;
};

}  // namespace sensor::detail
