#pragma once
// A first-in first-out queue of at most `capacity` objects in storage made once, so that objects
// circulating through it never allocate (a deque allocates each time a chunk fills or empties).

#include <cstddef>
#include <utility>
#include <vector>

namespace sensor {

template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}

  std::size_t capacity() const { return slots_.size(); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }

  // Only while not full.
  template <typename U>
  void push_back(U&& value) {
    slots_[(head_ + count_) % slots_.size()] = std::forward<U>(value);
    ++count_;
  }
  // Only while not empty.
  T pop_front() {
    T value = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return value;
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace sensor
