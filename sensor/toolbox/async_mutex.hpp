#pragma once
// A lock for coroutines on different event loops. Waiters queue in FIFO order and each resumes on its
// own executor; a cancelled waiter leaves the queue. Waiters must run on single-threaded loops.

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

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
    std::shared_ptr<Waiter> me;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      me = std::make_shared<Waiter>(ex);
      waiters_.push_back(me);
    }
    me->wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await me->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      if (me->granted) co_return Guard(this);
      std::erase(waiters_, me);
    }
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

  // Hands the lock to the oldest waiter, or frees it.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;
    }
    asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool granted = false;  // guarded by the mutex
  };

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sensor
