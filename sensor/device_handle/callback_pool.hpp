#pragma once
// A small pool of named threads that runs a handle's application callbacks, so that application code
// never runs on (or holds up) the kit's intake thread and loops. Threads start as work arrives, up to
// the pool's size, or all at once through start_threads(); a pool of one runs its jobs in submission
// order. After shutdown the pool refuses new work; what was queued before still runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/toolbox/named_thread.hpp"

namespace sensor::detail {

class CallbackPool {
 public:
  enum class Submitted { queued, full, closed };

  // `capacity` bounds the jobs waiting for a thread (0: no bound).
  CallbackPool(std::string thread_name, std::size_t threads, std::size_t capacity = 0);
  // Shuts down without waiting: threads still busy finish the queue on their own and then end.
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  Submitted submit(std::function<void()> job);
  // The same, except that a full pool is waited on until it has room, shuts down, or `keep_waiting` (asked
  // under the pool's lock whenever the wait is woken) says no, which answers full.
  Submitted submit_waiting(std::function<void()> job, const std::function<bool()>& keep_waiting);
  // Wakes the waits of submit_waiting to ask their keep_waiting again.
  void wake_waiting();
  // Starts the threads not running yet, up to the pool's size, so that work arriving later does not
  // wait while its submitter starts one. Nothing once shut down.
  void start_threads();
  void shutdown();
  // Shuts down and waits at most `limit` for every thread to end; true when all ended.
  bool shutdown_and_join(std::chrono::nanoseconds limit);

  std::size_t queued() const;
  std::size_t thread_count() const;

 private:
  // Shared with the threads, which may outlive the pool by the job they are running.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable room;  // a job was taken, for submit_waiting
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    std::size_t waiting_for_room = 0;
    bool closed = false;
  };
  static void serve(const std::shared_ptr<State>& state);
  void start_thread_locked();  // with state_->mutex held
  // Queues the job and starts a thread for it when needed, with state_->mutex held and room in the pool.
  void queue_locked(std::function<void()> job);

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::size_t capacity_;
  const std::shared_ptr<State> state_;
  std::vector<NamedThread> threads_;  // guarded by state_->mutex
};

}  // namespace sensor::detail
