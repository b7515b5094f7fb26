#pragma once
// Test support: what callbacks reported, in order, and a bounded wait for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace sensor::test {

// Values the callbacks reported, in the order they arrived.
template <class T>
class Recorder {
 public:
  // Notifies under the lock: a test that saw the value may destroy the recorder at once.
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const { return values().size(); }
  bool wait_size(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return values_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace sensor::test
