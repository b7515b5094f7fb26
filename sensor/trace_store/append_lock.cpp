#include "sensor/trace_store/append_lock.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#if defined(__SANITIZE_THREAD__)
#define APPEND_LOCK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define APPEND_LOCK_UNDER_TSAN 1
#endif
#endif

namespace sensor::trace_store {

namespace {

static_assert(std::atomic<std::thread::id>::is_always_lock_free);

long membarrier(int command) { return ::syscall(__NR_membarrier, command, 0, 0); }

// Registered once per process; false where the kernel lacks the command or a sandbox refuses it.
bool process_barrier_ready() {
#ifdef APPEND_LOCK_UNDER_TSAN
  return false;
#else
  static const bool ready = [] {
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return ready;
#endif
}

}  // namespace

bool AppendLock::bias_available() { return process_barrier_ready(); }

void AppendLock::lock_for_append() {
  const auto me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    owner_inside_.store(true, std::memory_order_relaxed);
    // The revoking thread's barrier orders this store before the load below, as a fence here would.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The owner is read again: a thread that dropped the bias cleared it before it let go of `revoked_`.
    if (!revoked_.load(std::memory_order_acquire) && owner_.load(std::memory_order_relaxed) == me) {
      held_by_owner_ = true;
      return;
    }
    owner_inside_.store(false, std::memory_order_release);
  }
  lock_slow(true);
}

void AppendLock::lock() { lock_slow(false); }

void AppendLock::unlock() {
  if (held_by_owner_) {
    held_by_owner_ = false;
    owner_inside_.store(false, std::memory_order_release);
    return;
  }
  if (revoking_) {
    revoking_ = false;
    revoked_.store(false, std::memory_order_release);
  }
  mutex_.unlock();
}

void AppendLock::lock_slow(bool appending) {
  mutex_.lock();
  const auto me = std::this_thread::get_id();
  const auto owner = owner_.load(std::memory_order_relaxed);
  if (owner != std::thread::id{} && owner != me) {
    revoke_bias();
    if (appending) owner_.store(std::thread::id{}, std::memory_order_relaxed);
  }
  if (!appending) return;
  if (streak_thread_ != me) {
    streak_thread_ = me;
    streak_ = 0;
  }
  if (++streak_ >= BIAS_AFTER && process_barrier_ready()) owner_.store(me, std::memory_order_relaxed);
}

void AppendLock::revoke_bias() {
  revoked_.store(true, std::memory_order_relaxed);
  // Registered, so it cannot fail: it returns once every running thread of the process has passed a
  // full memory barrier.
  membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  // The owner is inside for one append at most, but may have been preempted there: on one CPU a thread
  // of higher priority has to sleep for it to go on.
  for (int turn = 0; owner_inside_.load(std::memory_order_acquire); ++turn) {
    if (turn < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  revoking_ = true;
}

}  // namespace sensor::trace_store
