#pragma once
// A bounded first-in-first-out queue between threads. Every wait has a time-out; close() wakes all
// waiters, refuses later puts and lets gets drain what is left. A refused put leaves its argument
// untouched, so the caller still owns the value. A consumer on an event loop, which must not block
// its thread, arms a QueueWaker instead and sleeps until the next put or close wakes it; a producer on
// one arms its own to sleep until takes bring the queue down to a size (room for a put, or empty).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "sensor/toolbox/ring.hpp"

namespace sensor {

// Wakes a thread sleeping on a queue. A consumer's waker (arm) is woken after the put or close has let
// go of the queue's lock, so that the consumer finds the lock free; a producer's (arm_taken) with the
// lock held, so it must be quick and never touch the queue.
class QueueWaker {
 public:
  virtual void wake() noexcept = 0;

 protected:
  ~QueueWaker() = default;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : items_(capacity) {}

  std::size_t capacity() const { return items_.capacity(); }

  bool try_push(const T& value) { return push_within(value, std::chrono::nanoseconds::zero()); }
  bool try_push(T&& value) { return push_within(std::move(value), std::chrono::nanoseconds::zero()); }
  bool push_for(const T& value, std::chrono::nanoseconds timeout) { return push_within(value, timeout); }
  bool push_for(T&& value, std::chrono::nanoseconds timeout) { return push_within(std::move(value), timeout); }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  std::optional<T> pop_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    wait_locked(not_empty_, sleeping_gets_, lock, timeout, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

  // How many items were ever put, and how many taken (a clear takes what it empties): the position of an
  // item in the queue's whole traffic.
  std::uint64_t items_put() const {
    std::lock_guard lock(mutex_);
    return put_;
  }
  std::uint64_t items_taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    taken_ += items_.size();
    items_.clear();
    not_full_.notify_all();
    wake_taken_locked();
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    if (taken_waker_) std::exchange(taken_waker_, nullptr)->wake();
    wake_consumer_unlocking(lock);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Threads asleep in pop_for for an item, and in push_for for room.
  std::size_t sleeping_gets() const {
    std::lock_guard lock(mutex_);
    return sleeping_gets_;
  }

  std::size_t sleeping_puts() const {
    std::lock_guard lock(mutex_);
    return sleeping_puts_;
  }

  // Has the next put or close wake `waker`, once. False, arming nothing, when an item is already
  // there or the queue is closed. One waker at a time: disarm() before it goes away, which returns
  // once no put or close is still waking it.
  bool arm(QueueWaker& waker) {
    std::lock_guard lock(mutex_);
    if (closed_ || !items_.empty()) return false;
    waker_ = &waker;
    return true;
  }

  void disarm() {
    {
      std::lock_guard lock(mutex_);
      waker_ = nullptr;
    }
    for (int waking; (waking = wakes_in_flight_.load(std::memory_order_acquire)) > 0;) wakes_in_flight_.wait(waking);
  }

  // Has the first take or clear that leaves at most `size` items, or a close, wake `waker`, once: 0 to
  // wait until the queue is empty, capacity() - 1 until a put fits. False, arming nothing, when the
  // queue holds at most `size` already or is closed. One such waker at a time, apart from the
  // consumer's: disarm_taken() before it goes away.
  bool arm_taken(QueueWaker& waker, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() <= size) return false;
    taken_waker_ = &waker;
    taken_size_ = size;
    return true;
  }

  void disarm_taken() {
    std::lock_guard lock(mutex_);
    taken_waker_ = nullptr;
  }

 private:
  // Moves from `value` only when it is taken.
  template <class U>
  bool push_within(U&& value, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wait_locked(not_full_, sleeping_puts_, lock, timeout, [&] { return closed_ || !items_.full(); })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::forward<U>(value));
    ++put_;
    if (sleeping_gets_ > 0) not_empty_.notify_one();
    wake_consumer_unlocking(lock);
    return true;
  }

  // Waits up to `timeout` for `ready`. A condition that already holds, as it nearly always does for a try,
  // returns at once: the timed wait would read the clock first, once per item on the data path. A
  // sleeper is counted under the lock, so a put or take with nobody to wake skips the notification.
  template <class Ready>
  static bool wait_locked(std::condition_variable& cv, std::size_t& sleepers, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds timeout, Ready ready) {
    if (ready()) return true;
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    ++sleepers;
    const bool met = cv.wait_for(lock, timeout, ready);
    --sleepers;
    return met;
  }

  // Lets go of `lock`, then wakes the armed consumer, if any: woken while the lock was still held, its
  // first take would sleep on it and need waking once more. disarm() waits for the wake to end.
  void wake_consumer_unlocking(std::unique_lock<std::mutex>& lock) {
    QueueWaker* const waker = std::exchange(waker_, nullptr);
    if (waker != nullptr) wakes_in_flight_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (waker == nullptr) return;
    waker->wake();
    if (wakes_in_flight_.fetch_sub(1, std::memory_order_release) == 1) wakes_in_flight_.notify_all();
  }

  void wake_taken_locked() {
    if (taken_waker_ && items_.size() <= taken_size_) std::exchange(taken_waker_, nullptr)->wake();
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));  // moved once, straight into the result
    items_.drop_front();
    ++taken_;
    if (sleeping_puts_ > 0) not_full_.notify_one();
    wake_taken_locked();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  Ring<T> items_;  // its storage is made once: passing items through allocates nothing
  bool closed_ = false;
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t sleeping_gets_ = 0;  // threads in not_empty_'s wait
  std::size_t sleeping_puts_ = 0;  // threads in not_full_'s wait
  QueueWaker* waker_ = nullptr;        // armed by a sleeping consumer
  std::atomic<int> wakes_in_flight_{0};  // puts and closes waking the consumer's waker after letting go of the lock
  QueueWaker* taken_waker_ = nullptr;  // armed by a producer sleeping until takes bring the size down
  std::size_t taken_size_ = 0;         // to this many items
};

}  // namespace sensor
