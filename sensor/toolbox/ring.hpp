#pragma once
// A first-in first-out queue of at most `capacity` objects, which also takes objects back at its front
// and shows them by position. Its storage grows by doubling as far as the most objects it has held at
// once (never past `capacity`) and is kept, so objects circulating through it allocate nothing once it
// has grown (a deque allocates each time a chunk fills or empties), and a large bound that is seldom
// reached costs no memory up front.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace sensor {

template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  // Storage for `n` objects (never past the capacity) made now, so that the first time that many are held
  // allocates nothing.
  void reserve(std::size_t n) {
    if (std::min(n, capacity_) > slots_.size()) resize_storage(std::min(n, capacity_));
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == capacity_; }

  // Only while not full.
  template <typename U>
  void push_back(U&& value) {
    if (count_ == slots_.size()) grow();
    slots_[wrap(head_ + count_)] = std::forward<U>(value);
    ++count_;
  }
  // Only while not full: the new oldest object.
  template <typename U>
  void push_front(U&& value) {
    if (count_ == slots_.size()) grow();
    head_ = head_ == 0 ? slots_.size() - 1 : head_ - 1;
    slots_[head_] = std::forward<U>(value);
    ++count_;
  }
  // Only while not empty.
  T pop_front() {
    T value = std::move(front());
    drop_front();
    return value;
  }
  // The oldest object, for a caller that moves it out in place and then drops it.
  T& front() { return slots_[head_]; }
  T& back() { return slots_[wrap(head_ + count_ - 1)]; }
  // The object `i` places behind the oldest; only for i < size().
  const T& operator[](std::size_t i) const { return slots_[wrap(head_ + i)]; }
  void drop_front() {
    head_ = wrap(head_ + 1);
    --count_;
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  static constexpr std::size_t FIRST_SLOTS = 4;

  // Only while full to its storage and not to its capacity; the objects keep their order.
  // An index past the end, by less than the storage's size, back to the front; no division, which costs
  // as much as the rest of a put or take.
  std::size_t wrap(std::size_t index) const { return index >= slots_.size() ? index - slots_.size() : index; }

  void grow() { resize_storage(std::min(capacity_, std::max(FIRST_SLOTS, 2 * slots_.size()))); }
  // To `n` slots, n >= count_; the objects keep their order.
  void resize_storage(std::size_t n) {
    std::vector<T> bigger(n);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[wrap(head_ + i)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::size_t capacity_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace sensor
