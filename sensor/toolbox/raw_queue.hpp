#pragma once
// The raw notification queue: packets on their way from the notification handlers (or a replay) to a
// device's parser. The packets' buffers go round through a small pool, so a steady stream copies its
// notifications without allocating.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sensor/toolbox/bounded_queue.hpp"

namespace sensor {

class RawQueue : public BoundedQueue<std::vector<std::uint8_t>> {
 public:
  using Buffer = std::vector<std::uint8_t>;
  // Enough for the packets in flight between a steady stream's producer and its parser.
  static constexpr std::size_t SPARE_BUFFERS = 16;

  using BoundedQueue::BoundedQueue;

  // A buffer holding `bytes`: a spare one when there is one. Any thread.
  Buffer copy(std::span<const std::uint8_t> bytes) {
    Buffer buffer;
    {
      std::lock_guard lock(spare_mutex_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
  }

  // Keeps a spent buffer for a later copy while fewer than SPARE_BUFFERS wait. Any thread.
  void recycle(Buffer&& buffer) {
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() == SPARE_BUFFERS) return;
    if (spare_.capacity() == 0) spare_.reserve(SPARE_BUFFERS);
    spare_.push_back(std::move(buffer));
  }

 private:
  std::mutex spare_mutex_;
  std::vector<Buffer> spare_;
};

}  // namespace sensor
