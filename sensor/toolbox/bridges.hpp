#pragma once
// The kit loop and the bridges that run coroutines on it (or on a named loop) from plain threads
// (sync_call), from coroutines (async_call) and fire-and-forget (async_exec).

#include <asio/redirect_error.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

// The operations the bridges have scheduled and not yet seen end.
class TaskRegistry {
 public:
  void insert(const std::shared_ptr<void>& token);
  void erase(const std::shared_ptr<void>& token);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<void>> tokens_;
};
// Never destroyed: loop threads may still finish work while the process exits.
extern TaskRegistry& running_tasks;

// Makes sure the kit loop exists and runs: adopts the EventLoop running on the calling thread, else
// starts the kit's own loop on the thread "DeviceHub event". Serialised: one loop, always.
void checkRunLoop();

// The kit loop as checkRunLoop left it (null before the first call). Held through its presence: an
// adopted loop belongs to the application, which may end it at any time.
std::shared_ptr<LoopPresence> kit_loop();

// Thread body of every event loop of the kit: runs `loop` on the calling thread until it stops.
void start_loop(EventLoop& loop);

// Marks the kit terminated and, if the kit made its own loop, cancels its tasks, stops it and joins
// its thread for at most 3 s. Never fails to its caller.
void Terminate();

// The USB dongle set-up check ("OK: N" or "Error: ..."), provided by the dongle module through
// register_setup_dongle_check. Throws std::runtime_error when no dongle module is registered.
std::string checkSetupDongle();
void register_setup_dongle_check(std::function<std::string()> check);

namespace detail {

inline constexpr Duration kAsyncCallPoll = std::chrono::milliseconds(100);

std::shared_ptr<LoopPresence> bridge_target(EventLoop* runloop);
std::string failure_text(const std::exception_ptr& e);
void log_bridge_failure(std::string_view prefix, const std::exception_ptr& e);

// Registers a scheduled operation in running_tasks until it ends.
struct RunningEntry {
  RunningEntry() : token(std::make_shared<int>(0)) { running_tasks.insert(token); }
  ~RunningEntry() { running_tasks.erase(token); }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  std::shared_ptr<void> token;
};

// The loop-side wrapper: a deadline fixed at scheduling, checked again when the wrapper first runs,
// so the operation never starts or goes on after its caller was told it timed out.
template <class T>
asio::awaitable<T> until_deadline(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<RunningEntry>) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) throw TimeoutError();
  co_return co_await with_timeout(std::move(op), left);
}

}  // namespace detail

// Runs op on the loop (the kit loop by default) and blocks the calling thread for its outcome.
// nullopt after any failure, time-out or cancellation, each logged "sync_call failed: " + text.
// Called on the target loop's own thread it would deadlock that loop: logged and refused at once.
template <class T>
std::optional<T> sync_call(asio::awaitable<T> op, Duration timeout = TIMEOUT, EventLoop* runloop = nullptr) {
  static_assert(!std::is_void_v<T>, "sync_call yields a value");
  checkRunLoop();
  try {
    const auto target = detail::bridge_target(runloop);
    if (target->in_loop_thread()) {
      Journal::e(TOOLBOX_TAG, "sync_call failed: called on the thread of its own target loop");
      return std::nullopt;
    }
    const auto deadline = deadline_after(timeout);
    // The loop-side deadline fires first; the grace only covers a loop too busy to report it.
    const auto caller_deadline = deadline_after(reported_bound(timeout));
    auto entry = std::make_shared<detail::RunningEntry>();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
      p->set_value(co_await std::move(inner));
    };
    TaskHandle task = target->spawn(body(detail::until_deadline(std::move(op), deadline, entry), promise),
                                    [promise](std::exception_ptr e) {
                                      if (e) promise->set_exception(e);
                                    });
    if (!task) throw LoopClosedError(target->name());
    if (future.wait_until(caller_deadline) != std::future_status::ready) {
      task.cancel();
      throw TimeoutError();
    }
    return future.get();
  } catch (...) {
    detail::log_bridge_failure("sync_call failed: ", std::current_exception());
    return std::nullopt;
  }
}

// Awaitable form: runs op on the loop (the kit loop by default) and suspends the caller until it ends,
// looking at the kit's terminated flag every 0.1 s. nullopt after a failure or time-out (logged
// "async_call result failed: " + text) or a cancellation (no log); after termination at once, with
// the operation cancelled.
template <class T>
asio::awaitable<std::optional<T>> async_call(asio::awaitable<T> op, Duration timeout = TIMEOUT,
                                             EventLoop* runloop = nullptr) {
  static_assert(!std::is_void_v<T>, "async_call yields a value");
  checkRunLoop();
  auto caller = co_await asio::this_coro::executor;
  auto wait = std::make_shared<detail::CrossLoopWait<T>>(caller);
  TaskHandle task;
  try {
    const auto target = detail::bridge_target(runloop);
    auto entry = std::make_shared<detail::RunningEntry>();
    task = detail::spawn_reporting<T>(
        *target, detail::until_deadline(std::move(op), deadline_after(timeout), entry), wait, caller);
    if (!task) throw LoopClosedError(target->name());
  } catch (...) {
    detail::log_bridge_failure("async_call failed: ", std::current_exception());
    co_return std::nullopt;
  }
  while (!wait->finished) {
    if (_terminated.load()) {
      task.cancel();
      co_return std::nullopt;
    }
    wait->wake.expires_after(detail::kAsyncCallPoll);
    std::error_code ec;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (!wait->finished && cancel_state.cancelled() != asio::cancellation_type::none) {
      task.cancel();
      co_return std::nullopt;
    }
  }
  if (wait->error && is_cancellation(wait->error)) co_return std::nullopt;
  try {
    co_return detail::take_outcome(*wait);
  } catch (...) {
    detail::log_bridge_failure("async_call result failed: ", std::current_exception());
    co_return std::nullopt;
  }
}

// Starts op on the loop (the kit loop by default) and returns at once; its outcome is dropped.
void async_exec(asio::awaitable<void> op, EventLoop* runloop = nullptr);

}  // namespace sensor
