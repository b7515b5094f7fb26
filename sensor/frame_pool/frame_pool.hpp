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
// a new object, a full one drops what it is given.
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

  // Keeps the frame's channel vectors (emptied) while fewer than channel_slots
  // wait, resets the frame and keeps it at the back while fewer than
  // signal_frame_slots frames wait; otherwise drops it. Null is ignored.
  void release_signal_frame(std::unique_ptr<SignalFrame> frame);

  // An empty channel vector, with the capacity it had when given back.
  SignalFrame::Channel acquire_channel() override;

  // An emptied buffer from the pool, or a new one of flatbuffer_size zero
  // bytes when the pool is empty (it starts empty).
  std::vector<std::uint8_t> acquire_flatbuffer();
  // Keeps the buffer, emptied, while fewer than flatbuffer_slots wait.
  void release_flatbuffer(std::vector<std::uint8_t> buf);

  // Frames waiting to be taken.
  std::size_t size() const { return _signal_frame_pool.size(); }

 private:
  std::size_t _flatbuffer_size;
  Ring<std::unique_ptr<SignalFrame>> _signal_frame_pool;
  Ring<SignalFrame::Channel> _channel_pool;
  Ring<std::vector<std::uint8_t>> _flatbuffer_pool;
};

}  // namespace sensor
