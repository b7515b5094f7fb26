// WorkerLink against the real worker executable, spawned as the application spawns it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/worker_link/worker_link.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/e2e/worker_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::kWorkerStartLimit;

// Runs a link and its spawned worker through start-up, request and answer, and shutdown, with a
// fresh pair for each test. The spawn hook keeps a raw pointer to the child, so a test can kill it
// or ask whether it is alive while the link owns it. The first backend_info message fulfils a
// promise, and tests that need a running worker wait on that before sending commands. Callbacks
// have to be in place before start, because that message can arrive as soon as the worker runs.
class RealWorkerLink : public ::testing::Test {
 protected:
  RealWorkerLink() {
    // Simulated sensors: a back end serves whatever the machine has.
    ::setenv("BIOLANE_SIM_SENSORS", SIM_SCENARIO, 1);  // before any thread of this test exists
    Journal::set_log_dir({}, false);  // the worker inherits it: no log files
    link = std::make_unique<WorkerLink>(WorkerLink::Options{
        {}, {}, {}, [this](const WorkerSettings& settings, WorkerQueueEnds ends) {
          auto child = spawn_worker()(settings, std::move(ends));
          worker = child.get();
          return child;
        }});
    // A promise takes one value: a second backend_info message would make set_value throw
    // std::future_error.
    link->on_backend_info = [this](const WireRecord& msg) { backend_info.set_value(msg); };
  }

  void start_and_wait_for_backend_info() {
    link->start();
    // Taking the future after start loses nothing, since the promise keeps a value set earlier. It
    // can be taken only once, so call this helper once per test.
    auto announced = backend_info.get_future();
    ASSERT_EQ(announced.wait_for(kWorkerStartLimit), std::future_status::ready);
    EXPECT_EQ(announced.get()["backend"], "duver");
  }

  test::JournalCapture journal;
  std::promise<WireRecord> backend_info;
  WorkerChild* worker = nullptr;
  // Declared last and so destroyed first, while the promise and the journal its callbacks may
  // reach still exist.
  std::unique_ptr<WorkerLink> link;
};

TEST_F(RealWorkerLink, TheFirstMessageReachesCallbacksInstalledBeforeStartAndStopEndsTheWorkerInOrder) {
  start_and_wait_for_backend_info();
  link->stop();
  EXPECT_FALSE(worker->alive());
  EXPECT_EQ(journal.count_containing("sending SIGTERM"), 0u);  // the worker ended on "terminate"
}

TEST_F(RealWorkerLink, CorrelatedRequestsRoundTrip) {
  start_and_wait_for_backend_info();
  // A named, non-const record, because the link writes the cmd_id it chose into it and the check
  // below compares that with the answer's.
  auto blocking = WireRecord{{"type", "get_battery"}, {"device_mac", "DE:AD:BE:EF:00:01"}};
  const auto answer = link->send_command_sync(blocking, kWorkerStartLimit);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["cmd_id"], blocking["cmd_id"]);
  EXPECT_EQ((*answer)["success"], false);
  EXPECT_EQ((*answer)["result"], "Device not connected");

  // Many in flight at once, each answered under its own id.
  constexpr int IN_FLIGHT = 20;
  std::vector<WireRecord> cmds;
  std::vector<std::future<std::optional<WireRecord>>> answers;
  // Each request gets its own address, from 00 for i = 0 to 13 (hex) for i = 19, so an answer
  // delivered to the wrong request shows up in device_mac too.
  for (int i = 0; i < IN_FLIGHT; ++i) cmds.push_back({{"type", "init"}, {"device_mac", fmt::format("DE:AD:BE:EF:00:{:02X}", i)}});
  for (auto& cmd : cmds) answers.push_back(link->send_command_async(cmd, kWorkerStartLimit, asio::use_future));
  for (int i = 0; i < IN_FLIGHT; ++i) {
    const auto a = answers[i].get();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ((*a)["cmd_id"], cmds[i]["cmd_id"]);
    EXPECT_EQ((*a)["device_mac"], cmds[i]["device_mac"]);
  }
  EXPECT_EQ(link->pending_count(), 0u);
}

TEST_F(RealWorkerLink, StopWithAKilledWorkerReturnsWithinItsBoundsAndEndsWaitingRequests) {
  start_and_wait_for_backend_info();
  // Held stopped, the worker cannot answer the request before it dies, however loaded the machine.
  ASSERT_TRUE(test::stop_every_thread(test::the_worker()));
  auto cmd = WireRecord{{"type", "get_battery"}, {"device_mac", "AA:00:00:00:00:01"}};
  auto answer = link->send_command_async(cmd, kWorkerStartLimit, asio::use_future);
  ASSERT_EQ(link->pending_count(), 1u);
  worker->kill();
  ASSERT_TRUE(worker->join_for(kWorkerStartLimit));
  // Wait until the link has noticed the dead worker, so that the time measured below is that of
  // stop alone.
  EXPECT_TRUE(test::eventually([&] { return journal.count_containing("[WorkerLink] result queue closed") == 1; }));
  const auto began = Clock::now();
  link->stop();
  EXPECT_LT(Clock::now() - began, 5s);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(RealWorkerLink, StopFromACallbackDoesNotDeadlock) {
  std::promise<void> stopped;
  // Replaces the fixture's callback, so backend_info stays unset and the start helper would time
  // out here. The promise is fulfilled only after stop has returned inside the callback; a stop
  // that waited for the callback to finish would leave it unset.
  link->on_backend_info = [&](const WireRecord&) {
    link->stop();
    stopped.set_value();
  };
  link->start();
  ASSERT_EQ(stopped.get_future().wait_for(kWorkerStartLimit), std::future_status::ready);
  EXPECT_FALSE(worker->alive());
  EXPECT_FALSE(link->started());
}

}  // namespace
}  // namespace sensor
