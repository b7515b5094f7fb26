#include "sensor/trace_store/append_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace sensor::trace_store {
namespace {

// One thread takes the lock far more often than the others, so it holds the bias for most of its turns,
// while another appending thread and a flush-thread-like holder take it in between: each takes the value
// it guards, lets a moment pass and writes it back one higher, so any two holders at once lose a count.
TEST(AppendLock, NoTwoHoldersAtOnceWhileOneThreadHasTheBias) {
  AppendLock lock;
  std::uint64_t guarded = 0;  // plain on purpose: the lock alone keeps it whole
  const auto add_one = [&](int pauses) {
    const std::uint64_t seen = guarded;
    for (int pause = 0; pause < pauses; ++pause) std::atomic_signal_fence(std::memory_order_seq_cst);
    guarded = seen + 1;
    lock.unlock();
  };
  constexpr int kOwnerTurns = 200000;
  constexpr int kOtherTurns = 2000;
  std::atomic<int> biased_turns{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kOwnerTurns; ++i) {
        lock.lock_for_append();
        if (lock.held_with_bias()) biased_turns.fetch_add(1, std::memory_order_relaxed);
        add_one(10);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kOtherTurns; ++i) {
        lock.lock_for_append();
        add_one(1000);
        std::this_thread::yield();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kOtherTurns; ++i) {
        lock.lock();
        add_one(1000);
        std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(guarded, static_cast<std::uint64_t>(kOwnerTurns + 2 * kOtherTurns));
  if (AppendLock::bias_available()) {
    EXPECT_GT(biased_turns.load(), 0) << "the busy thread never got the bias";
  } else {
    EXPECT_EQ(biased_turns.load(), 0);
  }
}

// Threads that take turns appending never keep the bias, and the bias comes back to a thread once it
// appends alone again.
TEST(AppendLock, BiasGoesToAThreadThatAppendsAloneAndLeavesItWhenOthersAppend) {
  if (!AppendLock::bias_available()) GTEST_SKIP() << "no process-wide barrier here";
  AppendLock lock;
  const auto append_in_thread = [&] {
    bool biased = false;
    std::jthread([&] {
      lock.lock_for_append();
      biased = lock.held_with_bias();
      lock.unlock();
    }).join();
    return biased;
  };
  const auto append_here = [&] {
    lock.lock_for_append();
    const bool biased = lock.held_with_bias();
    lock.unlock();
    return biased;
  };
  for (std::uint32_t i = 0; i < AppendLock::BIAS_AFTER; ++i) EXPECT_FALSE(append_here()) << i;
  EXPECT_TRUE(append_here());
  EXPECT_FALSE(append_in_thread());
  EXPECT_FALSE(append_here()) << "another thread's append took the bias away";
  lock.lock();  // a holder that does not append leaves the bias where it is
  lock.unlock();
  for (std::uint32_t i = 1; i < AppendLock::BIAS_AFTER; ++i) EXPECT_FALSE(append_here()) << i;
  EXPECT_TRUE(append_here());
}

}  // namespace
}  // namespace sensor::trace_store
