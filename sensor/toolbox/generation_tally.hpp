#pragma once
// How many sample messages of each recent stream generation have gone by: the worker counts those it
// publishes, a handle those that reach it, and a stream's stop compares the two. Streams of one sensor
// follow each other in the order of their generations; the counts of the latest few are kept, so a late
// message of an ended stream still counts for it, and a stream older than those has gone by whole.
// Thread-safe; one thread counts, any may ask.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace sensor {

class GenerationTally {
 public:
  static constexpr std::uint64_t WHOLE = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t KEPT = 4;

  // One message of `generation` went by; 0, no generation named, is not counted, nor is a generation
  // older than those kept.
  void add(std::uint64_t generation) {
    if (generation == 0) return;
    std::lock_guard lock(mutex_);
    if (const auto at = index_of(generation); at < KEPT) {
      ++recent_[at].count;
      return;
    }
    const std::uint64_t oldest = recent_.back().generation;
    if (oldest != 0 && generation < oldest) return;
    // The oldest kept (or a free place) makes room; the newest stays first.
    recent_.back() = {generation, 1};
    std::sort(recent_.begin(), recent_.end(), [](const Kept& a, const Kept& b) { return a.generation > b.generation; });
  }
  // The messages of `generation` so far: 0 before its first, WHOLE once it is older than those kept.
  std::uint64_t of(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (const auto at = index_of(generation); at < KEPT) return recent_[at].count;
    const std::uint64_t oldest = recent_.back().generation;  // 0 while fewer than KEPT went by: all are kept
    return oldest == 0 || generation > oldest ? 0 : WHOLE;
  }
  // Generations are numbered anew (another worker).
  void reset() {
    std::lock_guard lock(mutex_);
    recent_ = {};
  }

 private:
  struct Kept {
    std::uint64_t generation = 0;  // 0: none yet
    std::uint64_t count = 0;
  };
  // Where `generation` is kept, KEPT when it is not.
  std::size_t index_of(std::uint64_t generation) const {
    if (generation == 0) return KEPT;
    const auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Kept& k) { return k.generation == generation; });
    return static_cast<std::size_t>(it - recent_.begin());
  }

  mutable std::mutex mutex_;
  std::array<Kept, KEPT> recent_{};  // guarded by mutex_; the newest first
};

}  // namespace sensor
