#pragma once
// Lets a coroutine on an event loop sleep until another thread wakes it, without polling and without
// allocating per wake: an eventfd that the loop's reactor watches. Armed on a BoundedQueue, it wakes
// the loop's consumer when an item arrives, or a producer when takes have emptied the queue or made room.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>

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
    // The same, giving up at `deadline`: false when no wake came by then.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
    // The two steps of wait(), for a coroutine that loops `while (!take_wake()) co_await readable();`
    // itself and so spares wait()'s own frame: whether a wake came since the last one taken (taking
    // it), and the wait until one may have come. readable() is no coroutine of its own.
    bool take_wake() { return signal_.take_wakes(); }
    asio::awaitable<void> readable();

    // Sleeps until takes bring `queue` down to at most `size` items or it closes (true), or until the
    // signal is woken for another reason or `deadline` passes (false: the caller checks why).
    template <class T>
    asio::awaitable<bool> wait_taken(BoundedQueue<T>& queue, std::size_t size,
                                     std::chrono::steady_clock::time_point deadline) {
      if (!queue.arm_taken(signal_, size)) co_return true;
      struct Disarm {
        BoundedQueue<T>& queue;
        ~Disarm() { queue.disarm_taken(); }
      } const armed{queue};
      co_await wait_until(deadline);
      co_return queue.size() <= size || queue.closed();
    }

   private:
    WakeSignal& signal_;
    asio::posix::stream_descriptor descriptor_;
  };

 private:
  bool take_wakes();

  int fd_;
};

}  // namespace sensor
