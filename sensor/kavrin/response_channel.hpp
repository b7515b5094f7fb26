#pragma once
// The response channel of one command byte: an unbounded FIFO of reply data that any thread fills
// without waiting, and one waiter on an event loop takes from, woken by a post to its own loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor::kavrin {

class ResponseChannel {
 public:
  // Any thread; never waits.
  void put(Bytes data) {
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(data));
      if (waiter_ && !waiter_->notified) {
        waiter_->notified = true;
        wake = waiter_;
      }
    }
    if (wake) asio::post(wake->timer.get_executor(), [wake] { wake->timer.cancel(); });
  }

  // Drops everything queued (replies that came late or unasked).
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

  // The next item, or nothing after `timeout`. One waiter at a time (the command's lock sees to it).
  // A cancelled wait throws operation_aborted and leaves queued items for the next request to drop.
  asio::awaitable<std::optional<Bytes>> take_for(Duration timeout) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (auto item = pop_locked()) co_return item;
      waiter_ = waiter;
    }
    waiter->timer.expires_after(timeout);
    std::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    if (waiter_ == waiter) waiter_.reset();
    if (ec == asio::error::operation_aborted && !waiter->notified)
      throw std::system_error(asio::error::operation_aborted);
    co_return pop_locked();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // touched on the waiter's loop only
    bool notified = false;     // guarded by mutex_
  };

  std::optional<Bytes> pop_locked() {
    if (items_.empty()) return std::nullopt;
    Bytes item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::deque<Bytes> items_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace sensor::kavrin
