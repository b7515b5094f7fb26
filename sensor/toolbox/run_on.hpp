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

// The longest wait taken from a caller or a file: beyond any real one, and short enough that a time
// point of the clock plus it (twice) is still representable.
inline constexpr Duration LONGEST_WAIT = std::chrono::hours(24 * 365 * 100);

// Seconds as a wait: NaN and negatives are none, anything longer is LONGEST_WAIT. Clamped before the
// conversion, which overflows beyond 292 years.
inline Duration wait_of(std::chrono::duration<double> seconds) {
  const double s = seconds.count();
  if (!(s > 0)) return Duration::zero();
  if (s >= std::chrono::duration<double>(LONGEST_WAIT).count()) return LONGEST_WAIT;
  return std::chrono::duration_cast<Duration>(seconds);
}

// The moment `d` from now, held at the clock's end where the sum would overflow (Duration::max():
// never).
inline std::chrono::steady_clock::time_point deadline_after(Duration d) {
  constexpr auto never = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  return d >= never - now ? never : now + d;
}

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

// Spawns op on target (an EventLoop or a LoopPresence); its outcome is handed to the caller, whose
// coroutine runs on `caller_ex` on the calling thread. Empty handle if closed.
template <class T, class Target>
TaskHandle spawn_reporting(Target& target, asio::awaitable<T> op, std::shared_ptr<CrossLoopWait<T>> wait,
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

// The caller's bound on an operation that its own loop cancels past `timeout`: a moment longer, so
// the loop's report comes first. Saturating: Duration::max() means "no bound".
inline Duration reported_bound(Duration timeout) {
  return timeout > Duration::max() - detail::kLoopReportGrace ? Duration::max() : timeout + detail::kLoopReportGrace;
}

// An operation started on another loop and awaited later from the loop that started it: dispatch()
// several of them before waiting on any, so they run at the same time.
template <class T>
class Dispatched {
 public:
  // Waits at most `limit` for the outcome (Duration::max(): no bound). Past it the operation is
  // cancelled on its loop (OnTimeout::cancel) or left to run (abandon), and TimeoutError is thrown; a
  // cancelled caller forwards its cancellation to the operation and throws
  // asio::system_error(operation_aborted). Otherwise the operation's value or failure. Once only, on
  // the loop that dispatched it.
  asio::awaitable<T> wait(Duration limit, OnTimeout mode = OnTimeout::cancel) {
    // An outcome that came before this wait began has already been delivered: no timer is armed for it.
    if (wait_->finished) co_return detail::take_outcome(*wait_);
    if (limit == Duration::max())
      wait_->wake.expires_at(asio::steady_timer::time_point::max());
    else
      wait_->wake.expires_after(limit);
    std::error_code ec;
    co_await wait_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!wait_->finished) {
      const bool timed_out = !ec;
      if (!timed_out || mode == OnTimeout::cancel) task_.cancel();
      if (timed_out) throw TimeoutError();
      throw std::system_error(asio::error::operation_aborted);
    }
    co_return detail::take_outcome(*wait_);
  }

  // Requests cancellation of the operation on its loop.
  void cancel() const { task_.cancel(); }
  // The operation's task, for a cancellation requested from elsewhere, from any thread.
  const TaskHandle& task() const { return task_; }

 private:
  template <class U>
  friend asio::awaitable<Dispatched<U>> dispatch(EventLoop& target, asio::awaitable<U> op);
  Dispatched(std::shared_ptr<detail::CrossLoopWait<T>> wait, TaskHandle task)
      : wait_(std::move(wait)), task_(std::move(task)) {}

  std::shared_ptr<detail::CrossLoopWait<T>> wait_;
  TaskHandle task_;
};

// Starts op on `target` now; its outcome is awaited through the result. Throws LoopClosedError when
// the target is closed.
template <class T>
asio::awaitable<Dispatched<T>> dispatch(EventLoop& target, asio::awaitable<T> op) {
  auto caller = co_await asio::this_coro::executor;
  auto wait = std::make_shared<detail::CrossLoopWait<T>>(caller);
  TaskHandle task = detail::spawn_reporting<T>(target, std::move(op), wait, caller);
  if (!task) throw LoopClosedError(target.name());
  co_return Dispatched<T>(std::move(wait), std::move(task));
}

// Awaits op run on `target`. Throws TimeoutError past the time-out, LoopClosedError when the target
// is closed, asio::system_error(operation_aborted) when the caller is cancelled (the cancellation is
// forwarded to the target), and whatever op throws. Inline when already on the target loop.
template <class T>
asio::awaitable<T> run_on(EventLoop& target, asio::awaitable<T> op, Duration timeout,
                          OnTimeout mode = OnTimeout::cancel) {
  if (target.closed()) throw LoopClosedError(target.name());
  if (mode == OnTimeout::cancel && target.in_loop_thread()) co_return co_await with_timeout(std::move(op), timeout);

  Duration caller_limit = timeout;
  if (mode == OnTimeout::cancel) {
    // The target side times the operation out itself; the caller allows it a moment to report.
    op = with_timeout(std::move(op), timeout);
    caller_limit = reported_bound(timeout);
  }
  auto started = dispatch(target, std::move(op));
  auto pending = co_await std::move(started);
  co_return co_await pending.wait(caller_limit, mode);
}

}  // namespace sensor
