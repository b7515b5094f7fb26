/*
 * Exercises the bridges that carry coroutines onto the kit loop: sync_call blocks a plain thread
 * for the result, async_call awaits it from another coroutine, and async_exec waits for nothing.
 * The loop is absent until it is first needed; then either a thread named "DeviceHub event" is
 * started or the loop the caller already runs on is adopted. Failed, timed-out and cancelled calls
 * come back as an empty optional, so the cases tell them apart by journal text, elapsed time and
 * running_tasks. Loop, task registry and _terminated flag are process-wide state that a case
 * leaves changed.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sensor/toolbox/bridges.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/waiting.hpp"

// Each test runs in a process of its own (CTest runs the cases one by one), so the kit loop starts fresh.

namespace sensor {
namespace {

using namespace std::chrono_literals;
using sensor::test::eventually;
using sensor::test::run_blocking;

asio::awaitable<int> value_after(Duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// Fails after its first suspension, as a coroutine (a body without co_await would throw at the call).
asio::awaitable<int> failing_op(std::string text) {
  // Even a zero wait is awaited, so the throw below happens when the coroutine is resumed.
  co_await sleep_for(Duration::zero());
  throw std::runtime_error(text);
}


// Counts exact name matches among the process's threads: 0 means the kit has no thread of its own,
// 1 that it runs its own loop.
long threads_named(const std::string& name) { return std::ranges::count(test::thread_names(), name); }


// Compares whole lines, so a prefix ending in "failed: " matches only a failure with empty text,
// not "failed: boom".
std::size_t lines_equal(const test::JournalCapture& capture, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : capture.lines()) n += l.text == text;
  return n;
}

TEST(Bridges, SettingsAtLoad) {
  EXPECT_EQ(TIMEOUT, 10s);
  EXPECT_EQ(DUVER_RESULT_QUEUE_MAXSIZE, 2000u);
  EXPECT_EQ(DUVER_DATA_QUEUE_MAXSIZE, 2000u);
  EXPECT_EQ(_ble_backend_name.get(), "duver");
  EXPECT_FALSE(_terminated.load());
  // Loading the kit creates neither loop nor thread; the first bridge call does.
  EXPECT_EQ(kit_loop(), nullptr);
  EXPECT_EQ(threads_named("DeviceHub event"), 0);
}

TEST(Bridges, SyncCallRunsOnTheKitLoop) {
  auto where = []() -> asio::awaitable<std::string> { co_return current_thread_name(); };
  EXPECT_EQ(sync_call(where()), "DeviceHub event");
  // Polled, because the task's entry may outlast the return of sync_call.
  EXPECT_TRUE(eventually([] { return running_tasks.size() == 0; }));
}

TEST(Bridges, SyncCallTimeoutIsLoggedEmptyAndCancelsOnTheLoop) {
  test::JournalCapture capture;
  std::promise<bool> cancelled_on_loop;
  // The captures live in this closure, not in the coroutine frame, so the closure must outlive the
  // coroutine.
  auto slow = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(30s);
    } catch (const std::system_error&) {
      cancelled_on_loop.set_value(current_thread_name() == "DeviceHub event");
      // Rethrown so that the operation ends as cancelled instead of going on to return 1.
      throw;
    }
    co_return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sync_call(slow(), 100ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The loop-side time-out fires before the caller gives up: the operation is already cancelled.
  auto seen = cancelled_on_loop.get_future();
  // Checked before get(), which would block forever if the promise were never set.
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_EQ(lines_equal(capture, "[toolbox] sync_call failed: "), 1u);
  EXPECT_TRUE(eventually([] { return running_tasks.size() == 0; }));
}

TEST(Bridges, SyncCallFailureCarriesItsText) {
  test::JournalCapture capture;
  EXPECT_EQ(sync_call(failing_op("boom")), std::nullopt);
  EXPECT_EQ(lines_equal(capture, "[toolbox] sync_call failed: boom"), 1u);
}

TEST(Bridges, SyncCallOnItsOwnLoopIsRefusedAtOnce) {
  // Called from the test thread, this starts the kit's own loop, on which outer then runs.
  checkRunLoop();
  test::JournalCapture capture;
  std::promise<std::optional<int>> result;
  auto inner = []() -> asio::awaitable<int> { co_return 1; };
  auto outer = [&]() -> asio::awaitable<void> {
    // Blocks the very thread that would have to run inner, so waiting could never produce the
    // result.
    result.set_value(sync_call(inner(), 5s));
    co_return;
  };
  const auto start = std::chrono::steady_clock::now();
  async_exec(outer());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  // The 3s bound lies below the 5s time-out passed above, so a call that merely waited out its
  // time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(capture.count_containing("[toolbox] sync_call failed: "), 1u);
}

TEST(Bridges, AsyncCallYieldsTheResultOrLogsTheFailure) {
  LoopThread app("app");
  test::JournalCapture capture;
  // The app loop runs through start_loop, so the first bridge call from it adopts it.
  EXPECT_EQ(run_blocking(app.loop(), async_call(value_after(10ms, 7))), 7);
  EXPECT_EQ(kit_loop(), app.loop().presence());
  EXPECT_EQ(threads_named("DeviceHub event"), 0);
  EXPECT_EQ(run_blocking(app.loop(), async_call(failing_op("bad"))), std::nullopt);
  // The operation needs 10s but gets 50ms; this time-out accounts for the journal line with empty
  // text checked below.
  EXPECT_EQ(run_blocking(app.loop(), async_call(value_after(10s, 1), 50ms)), std::nullopt);
  EXPECT_EQ(lines_equal(capture, "[toolbox] async_call result failed: bad"), 1u);
  EXPECT_EQ(lines_equal(capture, "[toolbox] async_call result failed: "), 1u);
  // Terminate leaves an adopted loop running.
  Terminate();
  EXPECT_TRUE(_terminated.load());
  EXPECT_TRUE(app.loop().running());
}

// The application ends the loop the kit adopted and frees it: the next call finds that loop not
// running and makes the kit's own.
TEST(Bridges, AnAdoptedLoopItsApplicationEndedIsReplaced) {
  auto app = std::make_unique<LoopThread>("app");
  EXPECT_EQ(run_blocking(app->loop(), async_call(value_after(1ms, 1))), 1);
  EXPECT_EQ(threads_named("DeviceHub event"), 0);  // adopted
  app.reset();
  auto where = []() -> asio::awaitable<std::string> { co_return current_thread_name(); };
  EXPECT_EQ(sync_call(where()), "DeviceHub event");
  EXPECT_EQ(threads_named("DeviceHub event"), 1);
}

// Waits without a bound: the deadline stays at the clock's end instead of wrapping into the past.
TEST(Bridges, UnboundedCallsYieldTheirResult) {
  LoopThread app("app");
  checkRunLoop();  // the kit's own loop: async_call from app waits on another thread
  EXPECT_EQ(sync_call(value_after(1ms, 4), Duration::max()), 4);
  EXPECT_EQ(run_blocking(app.loop(), async_call(value_after(1ms, 5), Duration::max())), 5);
}

TEST(Bridges, TerminateCancelsPendingWork) {
  LoopThread app("app");
  checkRunLoop();  // from the test thread: the kit's own loop
  ASSERT_EQ(threads_named("DeviceHub event"), 1);
  test::JournalCapture capture;
  // Spawned rather than run to completion, since both calls must be pending together when
  // Terminate comes.
  auto async_result = asio::co_spawn(app.loop().context(), async_call(value_after(60s, 1), 60s),
                                     asio::use_future);
  auto sync_result = std::async(std::launch::async, [] { return sync_call(value_after(60s, 2), 60s); });
  // One entry for each pending call; waiting for both ensures that Terminate finds them
  // registered.
  EXPECT_TRUE(eventually([] { return running_tasks.size() == 2; }));
  Terminate();
  ASSERT_EQ(async_result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(async_result.get(), std::nullopt);
  ASSERT_EQ(sync_result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sync_result.get(), std::nullopt);
  // Cancelled by Terminate, async_call stays silent, while sync_call logs one line with empty
  // text.
  EXPECT_EQ(capture.count_containing("async_call"), 0u);
  EXPECT_EQ(lines_equal(capture, "[toolbox] sync_call failed: "), 1u);
  // The stopped loop's presence can still be reached through kit_loop(), which is not reset to
  // null by Terminate.
  EXPECT_FALSE(kit_loop()->running());
  EXPECT_TRUE(eventually([] { return threads_named("DeviceHub event") == 0; }));
  // A later call starts a new kit loop; the kit stays terminated.
  EXPECT_EQ(sync_call(value_after(1ms, 3)), 3);
  EXPECT_TRUE(_terminated.load());
}

TEST(Bridges, AsyncCallAfterTerminationOnItsOwnLoopEndsAtOnce) {
  LoopThread app("app");
  std::promise<void> cancelled;
  auto forever = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(60s);
    } catch (const std::system_error&) {
      cancelled.set_value();
      throw;
    }
    co_return 1;
  };
  // Sets only the flag, without Terminate, so no cancellation pass runs and async_call has to
  // notice the state itself.
  _terminated.store(true);
  const auto start = std::chrono::steady_clock::now();
  // The target is the loop the caller already runs on, and the 60s time-out is far above the 5s
  // bound below.
  EXPECT_EQ(run_blocking(app.loop(), async_call(forever(), 60s, &app.loop())), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Shows that the operation was really cancelled, not just abandoned by its caller.
  EXPECT_EQ(cancelled.get_future().wait_for(20s), std::future_status::ready);
}

TEST(Bridges, FiftyConcurrentFirstCallsMakeOneLoop) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Each caller expects its own number back, so a mixed-up or empty result adds 0 and the total
  // stays below 50.
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&, i] { ok += sync_call(value_after(1ms, i)) == i; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(threads_named("DeviceHub event"), 1);
}

TEST(Bridges, AsyncExecDropsTheOutcomeAndLeavesNoEntry) {
  test::JournalCapture capture;
  std::promise<void> ran;
  auto failing = [&]() -> asio::awaitable<void> {
    ran.set_value();
    co_await failing_op("dropped");
  };
  async_exec(failing());
  // The promise is set before the failure, so the end of the task still has to be polled for
  // afterwards.
  ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([] { return running_tasks.size() == 0; }));
  EXPECT_EQ(capture.count_containing("dropped"), 0u);
}

TEST(Bridges, AsyncExecOnAClosedLoopIsLogged) {
  test::JournalCapture capture;
  EventLoop closed("closed");
  closed.stop();
  // The lambda captures nothing, so its coroutine can outlive the temporary closure.
  async_exec([]() -> asio::awaitable<void> { co_return; }(), &closed);
  EXPECT_EQ(capture.count_containing("[toolbox] async_exec failed: event loop closed: closed"), 1u);
}

TEST(Bridges, CheckSetupDongleForwardsToTheRegisteredCheck) {
  // Must precede the registration: without a registered check the call throws.
  EXPECT_THROW(checkSetupDongle(), std::runtime_error);
  register_setup_dongle_check([] { return std::string("OK: 2"); });
  EXPECT_EQ(checkSetupDongle(), "OK: 2");
}

}  // namespace
}  // namespace sensor
