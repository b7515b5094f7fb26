#pragma once
// How many sample messages of the latest stream generation have gone by: the worker counts those it
// publishes, a handle those that reach it, and a stream's stop compares the two. Streams of one sensor
// follow each other in the order of their generations, so a later generation starts the count anew and
// an earlier one has gone by whole (a late message of it is not counted). Thread-safe; one thread
// counts, any may ask.

#include <cstdint>
#include <limits>
#include <mutex>

namespace sensor {

class GenerationTally {
 public:
  static constexpr std::uint64_t WHOLE = std::numeric_limits<std::uint64_t>::max();

  // One message of `generation` went by; 0, no generation named, is not counted.
  void add(std::uint64_t generation) {
    if (generation == 0) return;
    std::lock_guard lock(mutex_);
    if (generation < generation_) return;
    if (generation > generation_) {
      generation_ = generation;
      count_ = 0;
    }
    ++count_;
  }
  // The messages of `generation` so far: WHOLE once a later one has begun, 0 before it began.
  std::uint64_t of(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (generation == generation_) return count_;
    return generation < generation_ ? WHOLE : 0;
  }
  // Generations are numbered anew (another worker).
  void reset() {
    std::lock_guard lock(mutex_);
    generation_ = 0;
    count_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
  std::uint64_t count_ = 0;       // guarded by mutex_
};

}  // namespace sensor
