#pragma once
// Lets a client's callbacks run until the client is released: release() waits for a callback running
// on another thread, and is safe from inside a callback of the same gate (a client destroyed by its
// own callback).

#include <atomic>
#include <shared_mutex>

namespace duver {

class CallbackGate {
 public:
  // Runs fn unless the gate is released; false when it did not run.
  template <class F>
  bool run(F&& fn) {
    std::shared_lock lock(mutex_);
    if (released_.load(std::memory_order_acquire)) return false;
    Running mark(this);
    fn();
    return true;
  }
  // Nothing runs through the gate once this returns.
  void release();
  bool released() const { return released_.load(std::memory_order_acquire); }

 private:
  struct Running {
    explicit Running(const CallbackGate* gate);
    ~Running();
    const CallbackGate* outer;
  };

  std::shared_mutex mutex_;  // held shared while a callback runs, exclusively by release()
  std::atomic<bool> released_{false};
};

}  // namespace duver
