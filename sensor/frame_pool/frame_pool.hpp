#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/toolbox/ring.hpp"

namespace sensor {

// 预分配固定数量的 SignalFrame 与 Sample 对象，支持借用/归还。
//
// Keeps reset frames, their channel vectors and byte buffers for the decoding
// path so that a batch reuses storage instead of allocating it anew. Samples
// are plain values inside the channel vectors, so the vectors are what is
// pooled for them. A taken object belongs to the taker; giving it back passes
// it to the pool. Objects circulate first in, first out; an empty pool makes
// a new object, a full one drops what it is given. The exception: a frame
// given back with its channel vectors keeps them for the next batch of its
// shape; such frames are taken last given back first, so only as many of them
// hold vectors as were in use at once.
//
// Not thread-safe: each data context owns one pool and uses it only on its
// data loop.
class FramePool final : public ChannelSource {
 public:
  explicit FramePool(std::size_t signal_frame_slots = 32, std::size_t channel_slots = 256,
                     std::size_t flatbuffer_slots = 32, std::size_t flatbuffer_size = 4096);

  // The frame at the front, or a new one when the pool is empty; either way
  // holding its defaults with no channels.
  std::unique_ptr<SignalFrame> acquire_signal_frame();
  // A frame for a caller that sets every field and every sample itself,
  // holding `channels` channel vectors: the frame given back last with that
  // many, as its last taker left it; else one as above, with empty vectors
  // from the pool.
  std::unique_ptr<SignalFrame> acquire_signal_frame(std::size_t channels);

  // While fewer than signal_frame_slots frames wait: keeps the frame as it is,
  // with its channel vectors, when all of them may wait too (at most
  // channel_slots wait, in frames and on their own); otherwise keeps its
  // vectors on their own, emptied, as far as they may wait, resets the frame
  // and keeps it at the back. A frame beyond the bound is dropped, its
  // vectors kept as far as they may wait. Null is ignored.
  void release_signal_frame(std::unique_ptr<SignalFrame> frame);

  // An empty channel vector, with the capacity it had when given back: one
  // waiting on its own, else one a kept frame gives up, else a new one.
  SignalFrame::Channel acquire_channel() override;

  // An emptied buffer from the pool, or a new one of flatbuffer_size zero
  // bytes when the pool is empty (it starts empty).
  std::vector<std::uint8_t> acquire_flatbuffer();
  // Keeps the buffer, emptied, while fewer than flatbuffer_slots wait.
  void release_flatbuffer(std::vector<std::uint8_t> buf);

  // Frames waiting to be taken.
  std::size_t size() const { return _signal_frame_pool.size() + _shaped_frames.size(); }

 private:
  // How many more channel vectors may wait, in frames and on their own.
  std::size_t channel_room() const {
    return _channel_pool.capacity() - _channel_pool.size() - _channels_in_shaped_frames;
  }
  std::unique_ptr<SignalFrame> take_shaped_frame(std::size_t at);
  // Gives the frame's channel vectors past the first `keep` to the pool, as far as they may wait.
  void give_back_channels(SignalFrame& frame, std::size_t keep);

  std::size_t _flatbuffer_size;
  // Frames kept with their channel vectors, the one given back last at the back.
  std::vector<std::unique_ptr<SignalFrame>> _shaped_frames;
  std::size_t _channels_in_shaped_frames = 0;
  Ring<std::unique_ptr<SignalFrame>> _signal_frame_pool;
  Ring<SignalFrame::Channel> _channel_pool;
  Ring<std::vector<std::uint8_t>> _flatbuffer_pool;
};

}  // namespace sensor
