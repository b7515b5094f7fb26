#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/bounded_queue.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/process_exit.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/raw_queue.hpp"
#include "sensor/toolbox/ring.hpp"
#include "sensor/toolbox/timer_service.hpp"
#include "sensor/toolbox/wake_signal.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using sensor::test::eventually;
using sensor::test::run_blocking;


TEST(EventLoop, ClosedLoopRefusesWorkAtOnce) {
  LoopThread caller("caller");
  EventLoop target("target");
  target.stop();
  EXPECT_FALSE(target.post([] {}));
  EXPECT_FALSE(target.spawn([]() -> asio::awaitable<void> { co_return; }()));
  const auto start = std::chrono::steady_clock::now();
  auto op = []() -> asio::awaitable<int> { co_return 1; };
  EXPECT_THROW(run_blocking(caller.loop(), run_on(target, op(), 5s)), LoopClosedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(EventLoop, TasksLeftWaitingWhenTheLoopClosesEndAsCancelled) {
  LoopThread lt("closing");
  std::promise<bool> outcome;
  TaskHandle task = lt.loop().spawn(sleep_for(60s), [&](std::exception_ptr e) { outcome.set_value(e && is_cancellation(e)); });
  ASSERT_TRUE(task);
  auto before_start = lt.loop().spawn(sleep_for(60s));
  before_start.cancel();  // requested before the task ran: it never starts
  EXPECT_TRUE(lt.stop(10s));
  auto seen = outcome.get_future();
  ASSERT_EQ(seen.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(before_start.done());
  EXPECT_EQ(lt.loop().task_count(), 0u);
}

// A coroutine still waiting when its loop stops will never resume: its frame goes with the stop, also
// when it holds the loop itself (a cycle nothing else would break).
TEST(EventLoop, CoroutinesLeftWaitingWhenTheLoopStopsAreDestroyedEvenWhenTheyHoldTheLoop) {
  auto lt = std::make_unique<LoopThread>("holding");
  const std::weak_ptr<EventLoop> loop = lt->shared_loop();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> frame_holds = token;
  std::atomic<bool> waiting{false};
  auto waiter = [](std::shared_ptr<EventLoop>, std::shared_ptr<int>, std::atomic<bool>& w) -> asio::awaitable<void> {
    w = true;
    co_await sleep_for(60s);
  };
  ASSERT_TRUE(lt->loop().spawn(waiter(lt->shared_loop(), std::move(token), waiting)));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_TRUE(lt->stop(10s));
  EXPECT_TRUE(frame_holds.expired());
  lt.reset();
  EXPECT_TRUE(loop.expired());
}

TEST(RunOn, ResultAndFailureCrossLoops) {
  LoopThread caller("caller");
  LoopThread target("target");
  auto on_target = [&]() -> asio::awaitable<bool> { co_return target.loop().in_loop_thread(); };
  EXPECT_TRUE(run_blocking(caller.loop(), run_on(target.loop(), on_target(), 5s)));
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep_for(Duration::zero());
    throw std::logic_error("boom");
  };
  EXPECT_THROW(run_blocking(caller.loop(), run_on(target.loop(), failing(), 5s)), std::logic_error);
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  EXPECT_NO_THROW(run_blocking(caller.loop(), run_on(target.loop(), nothing(), 5s)));
  EXPECT_NO_THROW(run_blocking(caller.loop(), run_on(target.loop(), nothing(), Duration::max())));
}

TEST(RunOn, TimeoutCancelsTheOperationOnItsOwnLoop) {
  LoopThread caller("caller");
  LoopThread target("target");
  std::promise<bool> cancelled_on_target;
  auto slow = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(30s);
    } catch (const std::system_error&) {
      cancelled_on_target.set_value(target.loop().in_loop_thread());
      throw;
    }
    co_return 1;
  };
  EXPECT_THROW(run_blocking(caller.loop(), run_on(target.loop(), slow(), 50ms)), TimeoutError);
  auto seen = cancelled_on_target.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// The abandoned operation runs on, and may end after the caller's loop is gone.
TEST(RunOn, AbandonStopsOnlyTheWaiting) {
  LoopThread target("target");
  std::promise<void> finished;
  auto slow = [&]() -> asio::awaitable<int> {
    co_await sleep_for(200ms);
    finished.set_value();
    co_return 1;
  };
  {
    LoopThread caller("caller");
    EXPECT_THROW(run_blocking(caller.loop(), run_on(target.loop(), slow(), 20ms, OnTimeout::abandon)), TimeoutError);
  }
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

// Operations dispatched together run at once; a wait for one that already finished returns its outcome
// without waiting out its limit, and a wait that expires cancels only its own operation.
TEST(Dispatch, StartsEveryOperationBeforeAnyWaitAndReturnsFinishedOnesAtOnce) {
  LoopThread caller("caller");
  LoopThread first("first");
  LoopThread second("second");
  std::atomic<int> running{0};
  std::promise<void> both_running;
  auto meet = [&]() -> asio::awaitable<int> {
    if (running.fetch_add(1) == 1) both_running.set_value();
    co_return 7;
  };
  std::promise<bool> hang_cancelled;
  auto hang = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(30s);
    } catch (const std::system_error&) {
      hang_cancelled.set_value(true);
      throw;
    }
    co_return 0;
  };
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto a = co_await dispatch(first.loop(), meet());
    auto b = co_await dispatch(second.loop(), meet());
    auto c = co_await dispatch(second.loop(), hang());
    co_await sleep_for(50ms);  // both have finished before any wait begins
    std::vector<std::string> outcomes;
    const auto began = std::chrono::steady_clock::now();
    outcomes.push_back(std::to_string(co_await a.wait(10s)));
    outcomes.push_back(std::to_string(co_await b.wait(10s)));
    outcomes.push_back(std::chrono::steady_clock::now() - began < 5s ? "at once" : "waited");
    try {
      co_await c.wait(20ms);
    } catch (const TimeoutError&) {
      outcomes.push_back("timeout");
    }
    co_return outcomes;
  };
  const auto outcomes = run_blocking(caller.loop(), scenario());
  EXPECT_EQ(both_running.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"7", "7", "at once", "timeout"}));
  EXPECT_EQ(hang_cancelled.get_future().wait_for(10s), std::future_status::ready);
  first.stop();
  auto to_closed = [&]() -> asio::awaitable<void> { co_await dispatch(first.loop(), meet()); };
  EXPECT_THROW(run_blocking(caller.loop(), to_closed()), LoopClosedError);
}

TEST(RunOn, InlineOnTheTargetLoop) {
  LoopThread loop("only");
  auto op = [&]() -> asio::awaitable<bool> { co_return loop.loop().in_loop_thread(); };
  auto outer = [&]() -> asio::awaitable<bool> { co_return co_await run_on(loop.loop(), op(), 1s); };
  EXPECT_TRUE(run_blocking(loop.loop(), outer()));
}

// Handlers run in order on a loop: once a no-op posted now has run, everything queued before it ran up
// to its first wait.
void run_pending(EventLoop& loop) { run_blocking(loop, []() -> asio::awaitable<void> { co_return; }()); }

struct FifoProbe {
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> wrong_loop{0};
};

asio::awaitable<void> queue_for_lock(FifoProbe& probe, EventLoop& own, int i) {
  auto guard = co_await probe.mutex.lock();
  probe.wrong_loop += !own.in_loop_thread();
  std::lock_guard lock(probe.order_mutex);
  probe.order.push_back(i);
}

TEST(AsyncMutex, FifoAcrossExecutors) {
  LoopThread a("a");
  LoopThread b("b");
  FifoProbe probe;
  ASSERT_TRUE(probe.mutex.try_lock());
  EXPECT_TRUE(probe.mutex.is_locked());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    EventLoop& own = (i % 2) ? a.loop() : b.loop();
    done.push_back(asio::co_spawn(own.context(), queue_for_lock(probe, own, i), asio::use_future));
    // Queue the waiters one after the other so their order is known.
    run_pending(own);
  }
  probe.mutex.unlock();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(probe.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(probe.wrong_loop.load(), 0);
  EXPECT_FALSE(probe.mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  LoopThread loop("loop");
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  auto waiter = [&]() -> asio::awaitable<void> { co_await with_timeout(mutex.lock(), 20ms); };
  EXPECT_THROW(run_blocking(loop.loop(), waiter()), TimeoutError);
  mutex.unlock();
  EXPECT_FALSE(mutex.is_locked());
}

// A waiter parked on `loop` that reports when it got the lock and lets it go at once.
std::future<void> park_on(EventLoop& loop, AsyncMutex& mutex) {
  auto waiter = [](AsyncMutex& m) -> asio::awaitable<void> { auto guard = co_await m.lock(); };
  auto got = asio::co_spawn(loop.context(), waiter(mutex), asio::use_future);
  run_pending(loop);
  return got;
}

TEST(AsyncMutex, WaiterWhoseLoopClosedOrDiedIsSkipped) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "loop destroyed" : "loop closed");
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    auto dead = std::make_unique<LoopThread>("dead");
    LoopThread live("live");
    park_on(dead->loop(), mutex);
    auto live_got = park_on(live.loop(), mutex);
    ASSERT_TRUE(dead->stop());
    if (destroy) dead.reset();
    mutex.unlock();
    ASSERT_EQ(live_got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
  }
}

TEST(AsyncMutex, GrantToAWaiterThatNeverResumesPassesOnWhenItsLoopDies) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  // A loop that is never run: its waiter is queued by hand and its wake-up never runs.
  auto never_run = std::make_unique<EventLoop>("never_run");
  auto waiter = [](AsyncMutex& m) -> asio::awaitable<void> { auto guard = co_await m.lock(); };
  asio::co_spawn(never_run->context(), waiter(mutex), asio::detached);
  never_run->context().poll();
  LoopThread live("live");
  auto live_got = park_on(live.loop(), mutex);
  mutex.unlock();      // granted to the waiter that will never resume
  never_run.reset();  // its frame ends unresumed and passes the lock on
  ASSERT_EQ(live_got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
}

TEST(BoundedQueue, BoundTimeoutsAndClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.push_for(3, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_TRUE(q.push_for(3, 50ms));

  std::thread consumer([&] { std::this_thread::sleep_for(20ms); q.try_pop(); });
  EXPECT_TRUE(q.push_for(4, 5s));  // woken by the consumer's pop
  consumer.join();

  q.clear();
  EXPECT_EQ(q.pop_for(10ms), std::nullopt);

  BoundedQueue<std::unique_ptr<int>> owners(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_TRUE(owners.try_push(std::move(first)));
  EXPECT_FALSE(owners.try_push(std::move(second)));
  EXPECT_FALSE(owners.push_for(std::move(second), 1ms));
  ASSERT_NE(second, nullptr);  // a refused put leaves the value with the caller
  EXPECT_EQ(*second, 2);
  q.try_push(7);
  std::thread closer([&] { std::this_thread::sleep_for(20ms); q.close(); });
  EXPECT_FALSE(q.push_for(8, 5s) && q.push_for(9, 5s));  // the second put waits until close
  closer.join();
  EXPECT_FALSE(q.try_push(10));
  EXPECT_EQ(q.pop_for(1s), 7);  // what is left drains after close
}

// Two gets asleep on an empty queue wake at the two puts, and two puts asleep on a full one at the two
// takes. Each side is seen asleep before the other acts, so a missed wake-up leaves a thread asleep past
// the check instead of passing by luck; close() then lets it go.
TEST(BoundedQueue, SleepingGetsAndPutsWakeAtThePutsAndTakes) {
  auto woke_in_time = [](auto& queue, auto& first, auto& second) {
    const bool woke = first.wait_for(20s) == std::future_status::ready &&
                      second.wait_for(20s) == std::future_status::ready;
    queue.close();
    return woke;
  };

  BoundedQueue<int> empty(2);
  auto get = [&] { return empty.pop_for(60s); };
  auto first_get = std::async(std::launch::async, get);
  auto second_get = std::async(std::launch::async, get);
  ASSERT_TRUE(eventually([&] { return empty.sleeping_gets() == 2; }));
  ASSERT_TRUE(empty.try_push(1));
  ASSERT_TRUE(empty.try_push(2));
  ASSERT_TRUE(woke_in_time(empty, first_get, second_get));
  const auto got_first = first_get.get();
  const auto got_second = second_get.get();
  ASSERT_TRUE(got_first && got_second);
  EXPECT_EQ(*got_first + *got_second, 3);
  EXPECT_EQ(empty.sleeping_gets(), 0u);

  BoundedQueue<int> full(2);
  ASSERT_TRUE(full.try_push(1));
  ASSERT_TRUE(full.try_push(2));
  auto first_put = std::async(std::launch::async, [&] { return full.push_for(3, 60s); });
  auto second_put = std::async(std::launch::async, [&] { return full.push_for(4, 60s); });
  ASSERT_TRUE(eventually([&] { return full.sleeping_puts() == 2; }));
  EXPECT_EQ(full.try_pop(), 1);
  EXPECT_EQ(full.try_pop(), 2);
  ASSERT_TRUE(woke_in_time(full, first_put, second_put));
  EXPECT_TRUE(first_put.get());
  EXPECT_TRUE(second_put.get());
  EXPECT_EQ(full.sleeping_puts(), 0u);
  const auto third = full.try_pop();
  const auto fourth = full.try_pop();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(*third + *fourth, 7);
}

// The storage grows while the ring is wrapped around its end; the order and the bound hold throughout.
TEST(Ring, KeepsOrderWhileItsStorageGrowsAroundTheWrap) {
  Ring<int> ring(10);
  int next_in = 0;
  int next_out = 0;
  for (int i = 0; i < 3; ++i) ring.push_back(next_in++);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ring.pop_front(), next_out++);
  while (!ring.full()) ring.push_back(next_in++);
  EXPECT_EQ(ring.size(), 10u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ring.pop_front(), next_out++);
  for (int i = 0; i < 5; ++i) ring.push_back(next_in++);
  while (!ring.empty()) EXPECT_EQ(ring.pop_front(), next_out++);
  EXPECT_EQ(next_out, next_in);
}

// Objects put back at the front come out first, in the order they are read by index, across the wrap
// and while the storage grows.
TEST(Ring, PushFrontBackAndIndexSeeTheSameOrder) {
  Ring<int> ring(100);
  for (int i = 0; i < 3; ++i) ring.push_back(i);
  EXPECT_EQ(ring.pop_front(), 0);
  ring.push_front(-1);  // into the first slot
  ring.push_front(-2);  // wraps to the storage's last slot, which fills it
  ring.push_front(-3);  // the storage grows, then wraps again
  ring.push_back(3);
  const std::vector<int> expected{-3, -2, -1, 1, 2, 3};
  ASSERT_EQ(ring.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ring[i], expected[i]) << i;
  EXPECT_EQ(ring.back(), 3);
  for (const int value : expected) EXPECT_EQ(ring.pop_front(), value);
}

struct CountingWaker final : QueueWaker {
  void wake() noexcept override { ++wakes; }
  int wakes = 0;
};

TEST(BoundedQueue, ArmedWakerFiresOnceOnTheNextPutOrClose) {
  BoundedQueue<int> q(4);
  CountingWaker waker;
  ASSERT_TRUE(q.arm(waker));
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_EQ(waker.wakes, 1);
  EXPECT_FALSE(q.arm(waker)) << "an item is there: nothing to sleep for";
  q.clear();
  ASSERT_TRUE(q.arm(waker));
  q.disarm();
  EXPECT_TRUE(q.try_push(3));
  EXPECT_EQ(waker.wakes, 1);
  q.clear();
  ASSERT_TRUE(q.arm(waker));
  q.close();
  EXPECT_EQ(waker.wakes, 2);
  EXPECT_FALSE(q.arm(waker));
}

// A put or close wakes the consumer after letting go of the queue's lock: the woken consumer's take finds
// it free (here the wake takes from the queue itself, which waited for the lock forever while it was held).
TEST(BoundedQueue, APutOrCloseWakesItsWakerWithTheQueuesLockFree) {
  BoundedQueue<int> q(4);
  struct TakingWaker final : QueueWaker {
    explicit TakingWaker(BoundedQueue<int>& target) : queue(target) {}
    void wake() noexcept override {
      taken = queue.try_pop();
      ++wakes;
    }
    BoundedQueue<int>& queue;
    std::optional<int> taken;
    int wakes = 0;
  } waker(q);
  ASSERT_TRUE(q.arm(waker));
  ASSERT_TRUE(q.try_push(7));
  EXPECT_EQ(waker.taken, 7);
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(q.arm(waker));
  q.close();
  EXPECT_EQ(waker.wakes, 2);
  EXPECT_EQ(waker.taken, std::nullopt);
}

// A consumer that disarms while a put is still waking its waker gets back only once that wake is over,
// so that the waker may go as soon as disarm() returns.
TEST(BoundedQueue, DisarmReturnsOnlyOnceAPutIsDoneWakingTheWaker) {
  BoundedQueue<int> q(4);
  struct HeldWaker final : QueueWaker {
    void wake() noexcept override {
      entered.set_value();
      release_seen.wait();
      done.store(true);
    }
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_seen = release.get_future().share();
    std::atomic<bool> done{false};
  } waker;
  ASSERT_TRUE(q.arm(waker));
  std::thread putter([&] { EXPECT_TRUE(q.try_push(1)); });
  waker.entered.get_future().wait();
  std::atomic<bool> returned{false};
  bool done_at_return = false;
  std::thread consumer([&] {
    q.disarm();
    done_at_return = waker.done.load();
    returned.store(true);
  });
  // Room for a disarm that does not wait to return early; the outcome does not depend on it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  waker.release.set_value();
  consumer.join();
  putter.join();
  EXPECT_TRUE(done_at_return);
}

TEST(BoundedQueue, TakenWakerFiresOnceTheSizeFallsToItsMarkOrOnClose) {
  BoundedQueue<int> q(4);
  CountingWaker waker;
  EXPECT_FALSE(q.arm_taken(waker, 0)) << "already empty";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.try_push(i));
  EXPECT_FALSE(q.arm_taken(waker, 4));
  ASSERT_TRUE(q.arm_taken(waker, 3));  // room for one put
  ASSERT_TRUE(q.try_pop());
  EXPECT_EQ(waker.wakes, 1);
  ASSERT_TRUE(q.arm_taken(waker, 0));  // empty
  ASSERT_TRUE(q.try_pop());
  ASSERT_TRUE(q.try_pop());
  EXPECT_EQ(waker.wakes, 1) << "one item is left";
  ASSERT_TRUE(q.try_pop());
  EXPECT_EQ(waker.wakes, 2);
  ASSERT_TRUE(q.try_push(1));
  EXPECT_EQ(waker.wakes, 2) << "fired once, not re-armed";

  ASSERT_TRUE(q.arm_taken(waker, 0));
  q.clear();
  EXPECT_EQ(waker.wakes, 3);
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.arm_taken(waker, 0));
  q.disarm_taken();
  ASSERT_TRUE(q.try_pop());
  EXPECT_EQ(waker.wakes, 3);
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.arm_taken(waker, 0));
  q.close();
  EXPECT_EQ(waker.wakes, 4);
  EXPECT_FALSE(q.arm_taken(waker, 0));
}

// A producer on an event loop sleeps until another thread empties the queue, and gives up at its
// deadline when nothing is taken.
TEST(WakeSignal, WaitTakenEndsWhenTheQueueEmptiesOrAtItsDeadline) {
  LoopThread lt("producer");
  BoundedQueue<int> q(8);
  WakeSignal signal;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.try_push(i));
  auto wait_empty = [](BoundedQueue<int>& queue, WakeSignal& s, Duration limit) -> asio::awaitable<bool> {
    WakeSignal::Watch watch(co_await asio::this_coro::executor, s);
    co_return co_await watch.wait_taken(queue, 0, std::chrono::steady_clock::now() + limit);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_blocking(lt.loop(), wait_empty(q, signal, 50ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  std::promise<bool> emptied;
  auto report = [](BoundedQueue<int>& queue, WakeSignal& s, std::promise<bool>& out) -> asio::awaitable<void> {
    WakeSignal::Watch watch(co_await asio::this_coro::executor, s);
    out.set_value(co_await watch.wait_taken(queue, 0, std::chrono::steady_clock::now() + 1h));
  };
  const TaskHandle task = lt.loop().spawn(report(q, signal, emptied));
  auto result = emptied.get_future();
  while (q.try_pop()) std::this_thread::sleep_for(2ms);  // the wait sleeps through the first takes
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the wait sleeps on past the queue's emptying";
  EXPECT_TRUE(result.get());
}

// A consumer on an event loop sleeps until another thread puts, and a wake that comes before its wait
// is not lost.
TEST(WakeSignal, WakesAConsumerOnItsLoopFromAnotherThread) {
  LoopThread lt("consumer");
  BoundedQueue<int> q(8);
  WakeSignal signal;
  std::atomic<int> sum{0};
  auto consume = [&]() -> asio::awaitable<void> {
    WakeSignal::Watch watch(co_await asio::this_coro::executor, signal);
    for (int taken = 0; taken < 3;) {
      if (auto item = q.try_pop()) {
        sum += *item;
        ++taken;
      } else if (q.arm(signal)) {
        co_await watch.wait();
      }
    }
    q.disarm();
  };
  const TaskHandle task = lt.loop().spawn(consume());
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(q.try_push(i));
  }
  EXPECT_TRUE(eventually([&] { return task.done(); }));
  EXPECT_EQ(sum.load(), 6);

  signal.wake();  // before the wait: the wait returns at once
  EXPECT_NO_THROW(run_blocking(lt.loop(), [&]() -> asio::awaitable<void> {
    WakeSignal::Watch watch(co_await asio::this_coro::executor, signal);
    co_await watch.wait();
  }()));
}

TEST(WakeSignal, AWaitIsCancellable) {
  LoopThread lt("consumer");
  WakeSignal signal;
  std::promise<bool> cancelled;
  // The signal is a parameter, not a capture: the lambda object ends before its coroutine does.
  auto wait_on = [](WakeSignal& s) -> asio::awaitable<void> {
    WakeSignal::Watch watch(co_await asio::this_coro::executor, s);
    co_await watch.wait();
  };
  const TaskHandle task = lt.loop().spawn(
      wait_on(signal),
      [&](std::exception_ptr e) { cancelled.set_value(e && is_cancellation(e)); });
  task.cancel();
  auto outcome = cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST(RawQueue, CopiesReuseRecycledBuffersUpToTheSpareBound) {
  RawQueue q(4);
  const std::vector<std::uint8_t> packet{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<RawQueue::Buffer> spent;
  std::vector<const std::uint8_t*> storage;
  for (std::size_t i = 0; i < RawQueue::SPARE_BUFFERS + 1; ++i) {
    spent.push_back(q.copy(packet));
    EXPECT_EQ(spent.back(), packet);
  }
  for (auto& buffer : spent) {
    storage.push_back(buffer.data());
    q.recycle(std::move(buffer));
  }
  // The last buffer found the pool full; the others come back, newest first.
  for (std::size_t i = RawQueue::SPARE_BUFFERS; i-- > 0;) {
    const auto copy = q.copy({packet.data(), 3});
    EXPECT_EQ(copy, std::vector<std::uint8_t>(packet.begin(), packet.begin() + 3));
    EXPECT_EQ(copy.data(), storage[i]);
  }
}

std::string os_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThread, LongNamesAreCutForTheOsAndKeptInFull) {
  std::string os_name, full;
  NamedThread t("WorkerLink result", [&] {
    os_name = os_thread_name();
    full = current_thread_name();
  });
  ASSERT_TRUE(t.timed_join(5s));
  EXPECT_EQ(os_name, "WorkerLink resu");
  EXPECT_EQ(full, "WorkerLink result");
}

TEST(NamedThread, TimedJoinDetachesABusyThread) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  NamedThread t("busy", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(t.timed_join(30ms));
  EXPECT_FALSE(t.joinable());
  release->store(true);
}

TEST(NamedThread, JoiningItselfDetaches) {
  std::promise<bool> result;
  auto self = std::make_shared<NamedThread>();
  std::promise<void> started;
  auto go = started.get_future().share();
  *self = NamedThread("self", [self, go, &result] {
    go.wait();
    result.set_value(self->timed_join(1s));
  });
  started.set_value();
  auto r = result.get_future();
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r.get());
  EXPECT_FALSE(self->joinable());
}

// A kit thread that ends by itself, or an application thread, tells nothing of the process's exit: the
// end of a handle's life after it still disconnects. (exit() called on a kit thread is the handle tests'.)
TEST(NamedThread, ItsEndOrAnotherThreadsTellsNothingOfTheProcessExiting) {
  NamedThread kit("kit thread", [] {});
  ASSERT_TRUE(kit.timed_join(std::chrono::seconds(20)));
  std::thread application([] { set_current_thread_name("app thread"); });
  application.join();
  EXPECT_FALSE(process_exiting());
}

TEST(TimerService, FiresInOrderAndCancels) {
  TimerService timers("timers");
  std::promise<void> second;
  std::atomic<int> fired{0};
  auto cancelled = timers.schedule(10ms, [&] { fired += 100; });
  timers.schedule(20ms, [&] { fired += 1; });
  timers.schedule(40ms, [&] { second.set_value(); });
  EXPECT_TRUE(timers.cancel(cancelled));
  ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fired.load(), 1);
  timers.stop();
  EXPECT_EQ(timers.schedule(1ms, [] {}), 0u);
}

}  // namespace
}  // namespace sensor
