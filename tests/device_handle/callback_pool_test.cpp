// The handle's callback pools: threads on demand, order with one thread, a bound, shut-down.

#include "sensor/device_handle/callback_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/device_handle/handle_fixture.hpp"

namespace sensor::test {
namespace {

using detail::CallbackPool;
using Submitted = CallbackPool::Submitted;

// The closed gate holds every job that starts, so the thread count can be read while work is
// pending: of five jobs two occupy the two threads and three wait in the queue, giving a count of
// 2, not 5. The order of the five results is left unchecked, since two threads may finish in
// either order.
TEST(CallbackPool, StartsThreadsOnlyAsWorkArrivesUpToItsSize) {
  Gate gate;
  Recorder<int> ran;
  CallbackPool pool("pool", 2);  // after what its jobs use
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pool.submit([&, i] {
      gate.pass();
      ran.add(i);
    }),
              Submitted::queued);
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  ASSERT_TRUE(ran.wait_size(5));
  EXPECT_TRUE(pool.shutdown_and_join(std::chrono::seconds(10)));
}

TEST(CallbackPool, StartThreadsStartsTheRestOfItsSizeAndLaterWorkStartsNone) {
  CallbackPool pool("started", 2);
  Recorder<int> ran;
  pool.submit([&] { ran.add(0); });
  ASSERT_TRUE(ran.wait_size(1));
  ASSERT_EQ(pool.thread_count(), 1u);
  pool.start_threads();
  EXPECT_EQ(pool.thread_count(), 2u);
  // With both threads already running, a repeated call must add none, and neither may the four
  // jobs after it.
  pool.start_threads();
  for (int i = 1; i <= 4; ++i) pool.submit([&, i] { ran.add(i); });
  ASSERT_TRUE(ran.wait_size(5));
  EXPECT_EQ(pool.thread_count(), 2u);

  CallbackPool closed("closed", 2);
  closed.shutdown();
  closed.start_threads();
  EXPECT_EQ(closed.thread_count(), 0u);
  EXPECT_TRUE(pool.shutdown_and_join(std::chrono::seconds(10)));
}

TEST(CallbackPool, OneThreadRunsJobsInSubmissionOrder) {
  Recorder<int> ran;
  CallbackPool pool("ordered", 1);
  for (int i = 0; i < 50; ++i) pool.submit([&, i] { ran.add(i); });
  ASSERT_TRUE(ran.wait_size(50));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(ran.values(), expected);
}

TEST(CallbackPool, ABoundedQueueRefusesWhatDoesNotFit) {
  Gate gate;
  std::atomic<bool> busy{false};
  CallbackPool pool("bounded", 1, 2);
  pool.submit([&] {
    busy = true;
    gate.pass();
  });
  // The bound of 2 counts waiting jobs, not the running one. Without this wait the first job might
  // still sit in the queue, and the second empty job would already be refused.
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  EXPECT_EQ(pool.submit([] {}), Submitted::queued);
  EXPECT_EQ(pool.submit([] {}), Submitted::queued);
  EXPECT_EQ(pool.submit([] {}), Submitted::full);
  gate.open();
  EXPECT_TRUE(pool.shutdown_and_join(std::chrono::seconds(10)));
}

TEST(CallbackPool, AfterShutdownQueuedJobsStillRunAndNewOnesAreRefused) {
  Gate gate;
  Recorder<int> ran;
  CallbackPool pool("closing", 1);
  pool.submit([&] {
    gate.pass();
    ran.add(1);
  });
  pool.submit([&] { ran.add(2); });
  // Job 2 is certainly still queued here, because the only thread cannot get past job 1 while the
  // gate is closed.
  pool.shutdown();
  EXPECT_EQ(pool.submit([&] { ran.add(3); }), Submitted::closed);
  gate.open();
  EXPECT_TRUE(pool.shutdown_and_join(std::chrono::seconds(10)));
  EXPECT_EQ(ran.values(), (std::vector<int>{1, 2}));
}

TEST(CallbackPool, APoolMayBeDestroyedByItsOwnJob) {
  auto pool = std::make_shared<CallbackPool>("self", 1);
  std::atomic<bool> done{false};
  // The capture below empties `pool`, so the submission goes through a plain pointer.
  auto* raw = pool.get();
  raw->submit([held = std::move(pool), &done]() mutable {
    // The pool's destructor runs inside this call and has to return for `done` to be set; one that
    // waited for its own thread to end would never get there.
    held.reset();  // the last owner lets go on the pool's own thread
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace sensor::test
