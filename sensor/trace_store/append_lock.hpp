#pragma once
// The capture writer's lock. An append under a mutex cost about as much as the rest of the append:
// every atomic read-modify-write drains the store buffer, 15 ns on a virtual machine. Appends mostly come
// from one thread, so that thread is given the lock's bias: once it has appended BIAS_AFTER records in
// a row, it takes the lock with plain stores. Any other thread takes the mutex and first revokes the
// bias with a process-wide memory barrier (membarrier), which makes the owner's plain stores and its own
// visible to each other; an appending thread that is not the owner drops the bias, so that threads that
// take turns pay the mutex, not a barrier each. Where the kernel has no such barrier, or under
// ThreadSanitizer, which cannot see it, no thread gets the bias and this is the mutex alone.
// Lockable: std::condition_variable_any waits on it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sensor::trace_store {

class AppendLock {
 public:
  // Appends by one thread in a row after which it gets the bias.
  static constexpr std::uint32_t BIAS_AFTER = 64;

  // For an append: the caller's thread may get, or lose, the bias.
  void lock_for_append();
  // For anything else (the flush thread, flush(), close()): the bias stays with its owner.
  void lock();
  void unlock();

  // Whether this process can give the bias at all.
  static bool bias_available();
  // Whether the caller, holding the lock, took it with the bias.
  bool held_with_bias() const noexcept { return held_by_owner_; }

 private:
  void lock_slow(bool appending);
  void revoke_bias();

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the biased thread, or none
  std::atomic<bool> owner_inside_{false};  // written by the owner alone
  std::atomic<bool> revoked_{false};       // while another thread holds the mutex
  // Written by the holder alone:
  bool held_by_owner_ = false;
  bool revoking_ = false;
  std::thread::id streak_thread_{};
  std::uint32_t streak_ = 0;
};

}  // namespace sensor::trace_store
