#pragma once
// Wakes every coroutine waiting for a change that any thread may make, each on its own loop, without
// polling. A waiter registers before it looks at the state it waits on, so a change made after the
// look always reaches its wait: the wake is posted to the waiter's loop, which runs it only once the
// waiter is suspended. Waiters must run on single-threaded loops.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

class WakeBroadcast {
 public:
  // One waiter's registration, made on its loop and ended there; the broadcast must outlive it.
  class Listener {
   public:
    Listener(WakeBroadcast& broadcast, const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
        : broadcast_(broadcast), timer_(std::make_shared<asio::steady_timer>(executor, deadline)) {
      std::lock_guard lock(broadcast_.mutex_);
      id_ = ++broadcast_.last_id_;
      broadcast_.listeners_.emplace(id_, Entry{ResumePoint::here(executor), timer_});
    }
    ~Listener() {
      std::lock_guard lock(broadcast_.mutex_);
      broadcast_.listeners_.erase(id_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Returns at the next wake since the registration or the last return, or at the deadline.
    // A cancellation of the caller ends it with asio::system_error(operation_aborted).
    asio::awaitable<void> wait() {
      std::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw std::system_error(ec);
    }
    bool expired() const { return std::chrono::steady_clock::now() >= timer_->expiry(); }

   private:
    WakeBroadcast& broadcast_;
    const std::shared_ptr<asio::steady_timer> timer_;
    std::uint64_t id_ = 0;
  };

  // Any thread.
  void wake_all() {
    std::vector<Entry> listeners;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, entry] : listeners_) listeners.push_back(entry);
    }
    for (const auto& entry : listeners) {
      entry.resume.post([timer = entry.timer] {
        if (const auto t = timer.lock()) t->cancel();
      });
    }
  }

 private:
  struct Entry {
    ResumePoint resume;
    std::weak_ptr<asio::steady_timer> timer;  // locked only on the waiter's loop
  };

  std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Entry> listeners_;
};

}  // namespace sensor
