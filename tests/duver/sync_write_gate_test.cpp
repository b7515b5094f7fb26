/*
 * Tests a gate that holds coroutines until a set number have arrived or a waiter's own timeout
 * runs out. Each Party runs one wait on its own loop thread and hands the ending over through a
 * promise, so the test thread blocks in outcome() before it reads the time stamps. Later cases
 * cancel a waiter or destroy loops with coroutines still parked, and check that the remaining
 * parties get through.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "duver/sync_write_gate.hpp"
#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "tests/support/journal_capture.hpp"

using namespace std::chrono_literals;

namespace {

// Each party waits on its own loop, as each dongle's writes do.
struct Party {
  explicit Party(const char* name) : thread(name) {}
  sensor::LoopThread thread;
  std::promise<int> result;  // 1 opened, 0 released by time-out, -1 cancelled
  std::chrono::steady_clock::time_point arrived;
  std::chrono::steady_clock::time_point resumed;
  sensor::TaskHandle task;

  void arrive(std::shared_ptr<duver::SyncWriteGate> gate) {
    // Takes its state as parameters, which the coroutine frame keeps; captures would die with this
    // closure when arrive() returns.
    auto body = [](Party* p, std::shared_ptr<duver::SyncWriteGate> g) -> asio::awaitable<void> {
      p->arrived = std::chrono::steady_clock::now();
      const bool opened = co_await g->arrive_and_wait();
      p->resumed = std::chrono::steady_clock::now();
      // Set last, so that a thread that has got the value also sees both time stamps.
      p->result.set_value(opened ? 1 : 0);
    };
    // Judged on the loop: the exception object stays on its thread.
    task = thread.loop().spawn(body(this, std::move(gate)), [this](std::exception_ptr e) {
      // A normal end has already set the result, and a second set would throw; -2 marks a failure
      // other than cancellation.
      if (e) result.set_value(sensor::is_cancellation(e) ? -1 : -2);
    });
  }
  int outcome() {
    // A promise gives out its future once, so call this once per party.
    auto f = result.get_future();
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("party never resumed");
    return f.get();
  }
};

}  // namespace

TEST(SyncWriteGate, LastArrivalReleasesEveryPartyWithoutWaitingForTheTimeout) {
  auto gate = std::make_shared<duver::SyncWriteGate>(3, 10s);
  Party a("gate_a"), b("gate_b"), c("gate_c");
  a.arrive(gate);
  b.arrive(gate);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(gate->is_open());
  c.arrive(gate);
  EXPECT_EQ(a.outcome(), 1);
  EXPECT_EQ(b.outcome(), 1);
  EXPECT_EQ(c.outcome(), 1);
  EXPECT_TRUE(gate->is_open());
  EXPECT_LT(a.resumed - a.arrived, 5s);  // far below the gate's 10 s
}

TEST(SyncWriteGate, MissingPartyReleasesTheOthersAfterTheirOwnTimeout) {
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 100ms);
  sensor::test::JournalCapture journal;
  Party a("gate_a");
  a.arrive(gate);
  EXPECT_EQ(a.outcome(), 0);
  EXPECT_EQ(journal.count_containing("[HciAdapter] SyncWriteGate: released on timeout (1/2 arrived)"), 1u);
  EXPECT_GE(a.resumed - a.arrived, 100ms);
  // A timeout releases the waiter but leaves the gate shut, with its arrival still counted: b then
  // makes 2 of 2.
  EXPECT_FALSE(gate->is_open());
  // The late party completes the count: the gate opens and it passes at once.
  Party b("gate_b");
  b.arrive(gate);
  EXPECT_EQ(b.outcome(), 1);
  EXPECT_TRUE(gate->is_open());
}

TEST(SyncWriteGate, SinglePartyAndNoPartiesOpenOnFirstArrival) {
  // With 0 and -1 the first arrival already exceeds the count, so an exact match would never come.
  for (int parties : {1, 0, -1}) {
    auto gate = std::make_shared<duver::SyncWriteGate>(parties, 10s);
    Party a("gate_a");
    a.arrive(gate);
    EXPECT_EQ(a.outcome(), 1) << parties;
    EXPECT_TRUE(gate->is_open());
  }
}

TEST(SyncWriteGate, CancelledWaiterStillCountsAsArrived) {
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 10s);
  Party a("gate_a");
  a.arrive(gate);
  // Lets the party reach the gate first; a cancel that came sooner could end it before it was
  // counted.
  std::this_thread::sleep_for(20ms);
  a.task.cancel();
  EXPECT_EQ(a.outcome(), -1);
  Party b("gate_b");
  b.arrive(gate);
  EXPECT_EQ(b.outcome(), 1);
}

TEST(SyncWriteGate, PartyWhoseLoopDiedIsSkippedWhenTheGateOpens) {
  auto gate = std::make_shared<duver::SyncWriteGate>(3, 10s);
  auto dead = std::make_unique<sensor::LoopThread>("gate_dead");
  auto park = [](std::shared_ptr<duver::SyncWriteGate> g) -> asio::awaitable<void> { co_await g->arrive_and_wait(); };
  asio::co_spawn(dead->loop().context(), park(gate), asio::detached);
  // Handlers run in order: once this one ran, the party has arrived and waits.
  auto probe = asio::co_spawn(dead->loop().context(), []() -> asio::awaitable<void> { co_return; }(), asio::use_future);
  ASSERT_EQ(probe.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(dead->stop());
  dead.reset();
  Party b("gate_b"), c("gate_c");
  b.arrive(gate);
  // The dead party's arrival still counts, so b and c bring the total to three.
  c.arrive(gate);
  EXPECT_EQ(b.outcome(), 1);
  EXPECT_EQ(c.outcome(), 1);
}

TEST(SyncWriteGate, LoopsDyingWhileContendingForAMutexAndAGateLeaveBothWorking) {
  sensor::AsyncMutex mutex;
  std::atomic<int> held{0};
  auto contend = [](sensor::AsyncMutex& m, std::atomic<int>& count, std::shared_ptr<duver::SyncWriteGate> g)
      -> asio::awaitable<void> {
    {
      // Scoped so that the lock is given up before the gate; a coroutine parked there would
      // otherwise keep the others from the mutex.
      auto guard = co_await m.lock();
      count.fetch_add(1);
      co_await sensor::sleep_for(1ms);
    }
    co_await g->arrive_and_wait();
  };
  for (int round = 0; round < 20; ++round) {
    auto gate = std::make_shared<duver::SyncWriteGate>(4, 20ms);
    std::vector<std::unique_ptr<sensor::LoopThread>> loops;
    for (int i = 0; i < 4; ++i) {
      loops.push_back(std::make_unique<sensor::LoopThread>("contend"));
      for (int k = 0; k < 3; ++k) loops.back()->loop().spawn(contend(mutex, held, gate));
    }
    // Loops die at staggered moments: holding the lock, queued for it, or parked at the gate.
    for (int i = 0; i < 4; ++i) {
      // The waits add up: in round 3 they are 900, 1100, 1300 and 1500 µs, so the last loop goes
      // about 4.8 ms in.
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5) + 200 * i));
      loops[i].reset();
    }
  }
  EXPECT_GT(held.load(), 0);
  // The mutex still works for a fresh loop, and ends free.
  sensor::LoopThread fresh("fresh");
  auto take = [](sensor::AsyncMutex& m) -> asio::awaitable<bool> {
    auto guard = co_await m.lock();
    co_return true;
  };
  auto got = asio::co_spawn(fresh.loop().context(), take(mutex), asio::use_future);
  // A lock left behind by a dead loop would show here as a timeout.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_FALSE(mutex.is_locked());
}
