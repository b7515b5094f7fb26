#pragma once
// Counts one user of something for as long as the object lives, however its scope ends.

#include <atomic>

namespace sensor {

class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~ScopedCount() { count_.fetch_sub(1); }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace sensor
