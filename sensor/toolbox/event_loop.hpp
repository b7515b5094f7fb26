#pragma once
// An event loop of the kit: an io_context kept alive by a work guard and run by one thread.
// Once stopped it is closed: post() and spawn() fail at once instead of queueing work that
// would never run.

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace sensor {

class EventLoop;

class TaskHandle;

// A loop's presence that outlives the loop: posting or spawning through it fails at once when the
// loop has closed or is gone, so a thread that does not own the loop never touches a dead one.
class LoopPresence {
 public:
  const std::string& name() const { return name_; }
  template <class F>
  bool post(F&& fn);
  // EventLoop::spawn while the loop is open; an empty handle once it closed or is gone.
  TaskHandle spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_done = {});
  // True once the loop closed or is gone.
  bool closed() const;
  // False once the loop closed or is gone.
  bool running() const;
  bool in_loop_thread() const;

 private:
  friend class EventLoop;
  LoopPresence(EventLoop* loop, std::string name) : name_(std::move(name)), loop_(loop) {}
  void detach();
  const std::string name_;
  mutable std::mutex mutex_;  // held while the loop is used: its closing waits for that use to end
  EventLoop* loop_;           // guarded by mutex_; null once the loop closed
};

// Handle of a coroutine spawned on an EventLoop: done(), cancel(), compared by identity.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit operator bool() const { return state_ != nullptr; }
  bool done() const { return !state_ || state_->done.load(std::memory_order_acquire); }
  // Requests cancellation; the request is emitted on the task's own loop.
  void cancel() const;
  friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

 private:
  friend class EventLoop;
  struct State {
    std::shared_ptr<LoopPresence> loop;  // a handle may outlive its loop
    std::atomic<bool> done{false};
    bool cancel_requested = false;     // loop's thread only: a request that came before the start
    asio::cancellation_signal signal;  // used on the loop's thread only
    std::function<void(std::exception_ptr)> on_done;  // called once, on the loop's thread
    void request_cancel() {
      cancel_requested = true;
      if (!done.load(std::memory_order_acquire)) signal.emit(asio::cancellation_type::terminal);
    }
  };
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class EventLoop {
 public:
  explicit EventLoop(std::string name);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const std::string& name() const { return name_; }
  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the loop on the calling thread until stop(); the thread's current loop meanwhile. On its way
  // out it destroys what still waits on the loop (suspended coroutines and their pending operations):
  // nothing will resume it, and a coroutine that holds the loop itself would otherwise keep it, and
  // everything it holds, alive for ever. Called once.
  void run();
  // Closes the loop and makes run() return once the handlers already ready have run; thread-safe,
  // idempotent.
  void stop();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire) && !closed(); }
  bool in_loop_thread() const { return current() == this; }

  // The loop the calling thread runs through run(), or null.
  static EventLoop* current();

  std::shared_ptr<LoopPresence> presence() const { return presence_; }

  // Queues fn on the loop; false when the loop is closed.
  template <class F>
  bool post(F&& fn) {
    std::lock_guard lock(post_mutex_);
    if (closed()) return false;
    asio::post(context_, std::forward<F>(fn));
    return true;
  }

  // Spawns a coroutine on the loop. `on_done` runs on the loop with the coroutine's exception
  // (null on success). Returns an empty handle when the loop is closed.
  TaskHandle spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_done = {});

  // Requests cancellation of every task spawned here that has not ended; runs on the loop.
  bool cancel_all();

  std::size_t task_count() const;

 private:
  friend class TaskHandle;
  // Ends a task once: leaves the registry, marks it done, reports its outcome.
  void complete(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr e);
  // The io_context with its shut-down callable before its destruction.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  std::string name_;
  std::shared_ptr<LoopPresence> presence_;
  Context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  std::mutex post_mutex_;
  mutable std::mutex tasks_mutex_;
  std::unordered_set<std::shared_ptr<TaskHandle::State>> tasks_;
};

template <class F>
bool LoopPresence::post(F&& fn) {
  std::lock_guard lock(mutex_);
  return loop_ && loop_->post(std::forward<F>(fn));
}

// Where a suspended coroutine resumes: its executor and, when it runs on an EventLoop, that loop's
// presence. A wake-up posted through it never reaches a loop that closed or was destroyed.
class ResumePoint {
 public:
  // The resume point of a coroutine running on `ex` on the calling thread.
  static ResumePoint here(const asio::any_io_executor& ex);

  // True when the coroutine runs on one of the kit's loops (posts then go through its presence).
  bool on_event_loop() const { return presence_ != nullptr; }

  // Queues fn where the coroutine resumes; false when its loop closed or is gone.
  template <class F>
  bool post(F&& fn) const {
    if (presence_) return presence_->post(std::forward<F>(fn));
    asio::post(executor_, std::forward<F>(fn));
    return true;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<LoopPresence> presence_;  // null on a plain io_context, whose lifetime its owner keeps
};

}  // namespace sensor

#include "sensor/toolbox/named_thread.hpp"

namespace sensor {

// An EventLoop together with the named thread that runs it; stop() closes the loop and joins the
// thread for at most the given bound.
class LoopThread {
 public:
  explicit LoopThread(std::string name)
      : loop_(std::make_shared<EventLoop>(name)), thread_(std::move(name), [l = loop_] { l->run(); }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return *loop_; }
  // The loop, for holders that may outlive this object.
  std::shared_ptr<EventLoop> shared_loop() const { return loop_; }
  // True when the thread ended within `limit`; a thread still busy is left to end by itself and
  // keeps its loop alive.
  bool stop(std::chrono::nanoseconds limit = std::chrono::seconds(2)) {
    loop_->stop();
    return thread_.timed_join(limit);
  }

 private:
  std::shared_ptr<EventLoop> loop_;
  NamedThread thread_;
};

}  // namespace sensor
