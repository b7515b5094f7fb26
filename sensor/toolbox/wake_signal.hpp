#pragma once
// Lets a coroutine on an event loop sleep until another thread wakes it, without polling and without
// allocating per wake: an eventfd that the loop's reactor watches. Armed on a BoundedQueue, it wakes
// the loop's consumer when an item arrives.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "sensor/toolbox/bounded_queue.hpp"

namespace sensor {

class WakeSignal final : public QueueWaker {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread.
  void wake() noexcept override;

  // The signal as one event loop sees it. Lives in the waiting coroutine, so it never outlives the
  // loop; the signal must outlive it.
  class Watch {
   public:
    Watch(const asio::any_io_executor& executor, WakeSignal& signal);
    // Returns once a wake came since the last wait returned (at once if one came meanwhile).
    // One wait at a time; cancellable.
    asio::awaitable<void> wait();

   private:
    WakeSignal& signal_;
    asio::posix::stream_descriptor descriptor_;
  };

 private:
  bool take_wakes();

  int fd_;
};

}  // namespace sensor
