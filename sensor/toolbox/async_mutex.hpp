#pragma once
// A lock for coroutines on different event loops. Waiters queue in FIFO order and each resumes on its
// own executor; a cancelled waiter leaves the queue. A waiter whose loop closed or was destroyed is
// skipped: the lock passes to the next live waiter and nothing of the dead loop is touched. Waiters
// must run on single-threaded loops.

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Acquires the lock; throws asio::system_error(operation_aborted) if cancelled while waiting.
  asio::awaitable<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    // The wake-up timer belongs to the waiter's loop and lives only in this frame; the queue holds it
    // weakly, so it always ends with its loop.
    auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto me = std::make_shared<Waiter>(ResumePoint::here(ex), wake);
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(me);
    }
    // Ends the wait when this frame is destroyed unresumed (its loop died): the queue place is
    // given up, or a grant that came meanwhile is passed on.
    Ticket ticket(*this, me);
    std::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ticket.settle()) co_return Guard(this);
    throw std::system_error(asio::error::operation_aborted);
  }

  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

  // Hands the lock to the oldest live waiter, or frees it.
  void unlock() {
    for (;;) {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
          locked_ = false;
          return;
        }
        next = waiters_.front();
        waiters_.pop_front();
        next->state = State::granted;
      }
      if (next->resume.post([wake = next->wake] {
            if (auto timer = wake.lock()) timer->cancel();
          }))
        return;
      // Its loop closed or is gone: take the grant back, unless the waiter's end already passed it on.
      std::lock_guard lock(mutex_);
      if (next->state != State::granted) return;
      next->state = State::left;
    }
  }

 private:
  enum class State { waiting, granted, taken, left };

  // What the queue knows of a waiter: nothing of its loop but a way to post there.
  struct Waiter {
    Waiter(ResumePoint r, const std::shared_ptr<asio::steady_timer>& w) : resume(std::move(r)), wake(w) {}
    ResumePoint resume;
    std::weak_ptr<asio::steady_timer> wake;  // locked only on the waiter's loop
    State state = State::waiting;            // guarded by the mutex
  };

  // The waiting frame's side of a queue place.
  class Ticket {
   public:
    Ticket(AsyncMutex& m, std::shared_ptr<Waiter> w) : mutex_(m), waiter_(std::move(w)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // True when the lock was granted (it is now the caller's); otherwise the place is given up.
    bool settle() {
      std::lock_guard lock(mutex_.mutex_);
      return take_or_leave();
    }
    ~Ticket() {
      bool granted;
      {
        std::lock_guard lock(mutex_.mutex_);
        if (waiter_->state == State::taken || waiter_->state == State::left) return;
        granted = take_or_leave();
      }
      if (granted) mutex_.unlock();
    }

   private:
    bool take_or_leave() {
      if (waiter_->state == State::granted) {
        waiter_->state = State::taken;
        return true;
      }
      if (waiter_->state == State::waiting) std::erase(mutex_.waiters_, waiter_);
      waiter_->state = State::left;
      return false;
    }
    AsyncMutex& mutex_;
    std::shared_ptr<Waiter> waiter_;
  };

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sensor
