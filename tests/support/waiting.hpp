#pragma once
// Test support: waiting from a test's own thread for work on an event loop, and for a condition.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "sensor/toolbox/event_loop.hpp"

namespace sensor::test {

// Runs op on `loop` and blocks for its outcome; a failure is rethrown, a time-out is a failure.
template <class T>
T run_blocking(EventLoop& loop, asio::awaitable<T> op, std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end in time");
  return future.get();
}

// The same on a loop reached through its presence; a loop that has closed is a failure.
inline void run_blocking(LoopPresence& loop, asio::awaitable<void> op,
                         std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!loop.spawn(std::move(op), [done](std::exception_ptr e) { e ? done->set_exception(e) : done->set_value(); }))
    throw std::runtime_error("event loop closed: " + loop.name());
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end in time");
  future.get();
}

// Polls `cond` until it holds or the (generous) limit passes; the last look decides.
inline bool eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace sensor::test
