#pragma once
// Running a coroutine on another event loop and awaiting it from the caller's loop, with a time-out,
// without blocking a thread. Cancellation always reaches the target loop by a post, never by linking
// the caller's cancellation slot into a coroutine of another io_context.

#include <asio/redirect_error.hpp>
#include <asio/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

using Duration = std::chrono::steady_clock::duration;

// A time-out; its text is empty, as the kit's log lines expect.
struct TimeoutError : std::runtime_error {
  TimeoutError() : std::runtime_error("") {}
};

// The target loop is closed.
struct LoopClosedError : std::runtime_error {
  explicit LoopClosedError(const std::string& loop) : std::runtime_error("event loop closed: " + loop) {}
};

enum class OnTimeout {
  cancel,   // the time-out cancels the operation on its loop
  abandon,  // the time-out only stops the waiting; the operation runs on
};

// Suspends the calling coroutine for `d` on its own loop; a cancellation ends the wait with
// asio::system_error(operation_aborted).
inline asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// True for the failure a cancelled operation ends with.
inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs op on the current loop; past `timeout` it is cancelled and TimeoutError is thrown. A failure
// of op is reported at once, not held until the time-out.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timer_error) throw TimeoutError();
    if (op_error) std::rethrow_exception(op_error);
  } else {
    auto [order, op_error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timer_error) throw TimeoutError();
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
}

namespace detail {

// The caller's side of a cross-loop wait: a timer on the caller's executor doubles as the wake-up.
template <class T>
struct CrossLoopWait {
  explicit CrossLoopWait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool finished = false;  // caller's thread only
  std::exception_ptr error;
  std::optional<ValueOf<T>> value;
};

// Spawns op on target; its outcome is handed to the caller, whose coroutine runs on `caller_ex` on the
// calling thread. Empty handle if closed.
template <class T>
TaskHandle spawn_reporting(EventLoop& target, asio::awaitable<T> op, std::shared_ptr<CrossLoopWait<T>> wait,
                           const asio::any_io_executor& caller_ex) {
  const ResumePoint caller = ResumePoint::here(caller_ex);
  auto value = std::make_shared<std::optional<ValueOf<T>>>();
  auto body = [](asio::awaitable<T> inner, std::shared_ptr<std::optional<ValueOf<T>>> out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out->emplace();
    } else {
      out->emplace(co_await std::move(inner));
    }
  };
  // The target side holds the wait only weakly: its timer belongs to the caller's loop and must end
  // there, not on the target thread after a caller that gave up has gone with its loop; and nothing
  // is posted to a caller's loop that closed or died.
  std::weak_ptr<CrossLoopWait<T>> weak = wait;
  return target.spawn(body(std::move(op), value), [weak, caller, value](std::exception_ptr e) {
    if (weak.expired()) return;  // the caller gave up and is gone
    caller.post([weak, e, value] {
      const auto w = weak.lock();
      if (!w) return;
      w->finished = true;
      w->error = e;
      w->value = std::move(*value);
      w->wake.cancel();
    });
  });
}

template <class T>
T take_outcome(CrossLoopWait<T>& wait) {
  if (wait.error) std::rethrow_exception(wait.error);
  if constexpr (!std::is_void_v<T>) return std::move(*wait.value);
}

// Grace given to a loop-side time-out to report back before the caller gives up on its own.
inline constexpr Duration kLoopReportGrace = std::chrono::milliseconds(500);

}  // namespace detail

// Awaits op run on `target`. Throws TimeoutError past the time-out, LoopClosedError when the target
// is closed, asio::system_error(operation_aborted) when the caller is cancelled (the cancellation is
// forwarded to the target), and whatever op throws. Inline when already on the target loop.
template <class T>
asio::awaitable<T> run_on(EventLoop& target, asio::awaitable<T> op, Duration timeout,
                          OnTimeout mode = OnTimeout::cancel) {
  if (target.closed()) throw LoopClosedError(target.name());
  if (mode == OnTimeout::cancel && target.in_loop_thread()) co_return co_await with_timeout(std::move(op), timeout);

  auto caller = co_await asio::this_coro::executor;
  auto wait = std::make_shared<detail::CrossLoopWait<T>>(caller);
  Duration caller_limit = timeout;
  if (mode == OnTimeout::cancel) {
    op = with_timeout(std::move(op), timeout);
    // Saturating: Duration::max() means "no bound".
    caller_limit = timeout > Duration::max() - detail::kLoopReportGrace ? Duration::max()
                                                                        : timeout + detail::kLoopReportGrace;
  }
  TaskHandle task = detail::spawn_reporting<T>(target, std::move(op), wait, caller);
  if (!task) throw LoopClosedError(target.name());

  if (caller_limit == Duration::max())
    wait->wake.expires_at(asio::steady_timer::time_point::max());
  else
    wait->wake.expires_after(caller_limit);
  std::error_code ec;
  co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!wait->finished) {
    const bool timed_out = !ec;
    if (!timed_out || mode == OnTimeout::cancel) task.cancel();
    if (timed_out) throw TimeoutError();
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return detail::take_outcome(*wait);
}

}  // namespace sensor
