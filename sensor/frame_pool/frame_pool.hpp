#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

// 预分配固定数量的 SignalFrame 与 Sample 对象，支持借用/归还。
//
// Keeps reset frames for the decoding path so that a batch reuses a frame and
// its channel vector's storage instead of allocating them anew. Samples are
// plain values inside the frames' channel vectors and need no pool of their
// own. A taken frame belongs to the taker; giving it back passes it to the
// pool. Frames circulate first in, first out; an empty pool makes a new frame,
// a full one drops what it is given.
//
// Not thread-safe: each data context owns one pool and uses it only on its
// data loop.
class FramePool {
 public:
  explicit FramePool(std::size_t signal_frame_slots = 32);

  // The frame at the front, or a new one when the pool is empty; either way
  // holding its defaults with no channels.
  std::unique_ptr<SignalFrame> acquire_signal_frame();

  // Resets the frame and keeps it at the back while fewer than
  // signal_frame_slots frames wait; otherwise drops it. Null is ignored.
  void release_signal_frame(std::unique_ptr<SignalFrame> frame);

  // Frames waiting to be taken.
  std::size_t size() const { return _signal_frame_pool.size(); }

 private:
  std::size_t _signal_frame_slots;
  std::deque<std::unique_ptr<SignalFrame>> _signal_frame_pool;
};

}  // namespace sensor
