#include "duver/sync_write_gate.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "sensor/journal/journal.hpp"

namespace duver {

namespace {
constexpr std::string_view kTag = "HciAdapter";
}

struct SyncWriteGate::Waiter {
  Waiter(const asio::any_io_executor& ex, std::chrono::milliseconds timeout) : executor(ex), timer(ex, timeout) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
};

SyncWriteGate::SyncWriteGate(int parties, std::chrono::milliseconds timeout) : parties_(parties), timeout_(timeout) {}

bool SyncWriteGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

asio::awaitable<bool> SyncWriteGate::arrive_and_wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, timeout_);
  {
    std::lock_guard lock(mutex_);
    ++arrived_;
    if (!open_ && arrived_ >= parties_) {
      open_ = true;
      // Each parked party is woken on its own executor: timers are not thread-safe.
      for (auto& w : waiters_) asio::post(w->executor, [w] { w->timer.cancel(); });
      waiters_.clear();
    }
    if (open_) co_return true;
    waiters_.push_back(waiter);
  }

  std::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  int arrived = 0;
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return true;
    std::erase(waiters_, waiter);
    arrived = arrived_;
  }
  // Not opened: either our own wait was cancelled, or the time-out passed.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  sensor::Journal::w(kTag, fmt::format("SyncWriteGate: released on timeout ({}/{} arrived)", arrived, parties_));
  co_return false;
}

}  // namespace duver
