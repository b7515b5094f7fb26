#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "duver/sync_write_gate.hpp"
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
    auto body = [](Party* p, std::shared_ptr<duver::SyncWriteGate> g) -> asio::awaitable<void> {
      p->arrived = std::chrono::steady_clock::now();
      const bool opened = co_await g->arrive_and_wait();
      p->resumed = std::chrono::steady_clock::now();
      p->result.set_value(opened ? 1 : 0);
    };
    // Judged on the loop: the exception object stays on its thread.
    task = thread.loop().spawn(body(this, std::move(gate)), [this](std::exception_ptr e) {
      if (e) result.set_value(sensor::is_cancellation(e) ? -1 : -2);
    });
  }
  int outcome() {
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
  EXPECT_FALSE(gate->is_open());
  // The late party completes the count: the gate opens and it passes at once.
  Party b("gate_b");
  b.arrive(gate);
  EXPECT_EQ(b.outcome(), 1);
  EXPECT_TRUE(gate->is_open());
}

TEST(SyncWriteGate, SinglePartyAndNoPartiesOpenOnFirstArrival) {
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
  std::this_thread::sleep_for(20ms);
  a.task.cancel();
  EXPECT_EQ(a.outcome(), -1);
  Party b("gate_b");
  b.arrive(gate);
  EXPECT_EQ(b.outcome(), 1);
}
