#pragma once
// A small pool of named threads that runs a handle's application callbacks, so that application code
// never runs on (or holds up) the kit's intake thread and loops. Threads start as work arrives, up to
// the pool's size, or all at once through start_threads(); a pool of one runs its jobs in submission
// order. After shutdown the pool refuses new work; what was queued before still runs.
//
// A job is any callable value; the queue keeps its storage, so jobs that allocate nothing themselves
// (not a std::function with a large capture) circulate through the pool without allocating.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/ring.hpp"

namespace sensor::detail {

enum class Submitted { queued, full, closed };

template <class Job>
class JobPool {
 public:
  using Submitted = detail::Submitted;

  // `capacity` bounds the jobs waiting for a thread (0: no bound).
  JobPool(std::string thread_name, std::size_t threads, std::size_t capacity = 0)
      : thread_name_(std::move(thread_name)),
        max_threads_(threads == 0 ? 1 : threads),
        state_(std::make_shared<State>(capacity == 0 ? std::numeric_limits<std::size_t>::max() : capacity)) {}
  // Shuts down without waiting: threads still busy finish the queue on their own and then end.
  ~JobPool() { shutdown_and_join(std::chrono::nanoseconds::zero()); }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  Submitted submit(Job job) {
    const auto state = state_;  // the job may end the pool before the notification below
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) return Submitted::closed;
      if (state->jobs.full()) return Submitted::full;
      queue_locked(std::move(job));
    }
    state->cv.notify_one();
    return Submitted::queued;
  }
  // The same, except that a full pool is waited on until it has room, shuts down, or `keep_waiting` (asked
  // under the pool's lock whenever the wait is woken) says no, which answers full.
  template <class KeepWaiting>
  Submitted submit_waiting(Job job, const KeepWaiting& keep_waiting) {
    const auto state = state_;
    {
      std::unique_lock lock(state->mutex);
      ++state->waiting_for_room;
      state->room.wait(lock, [&] { return state->closed || !state->jobs.full() || !keep_waiting(); });
      --state->waiting_for_room;
      if (state->closed) return Submitted::closed;
      if (state->jobs.full()) return Submitted::full;
      queue_locked(std::move(job));
    }
    state->cv.notify_one();
    return Submitted::queued;
  }
  // Wakes the waits of submit_waiting to ask their keep_waiting again.
  void wake_waiting() {
    { std::lock_guard lock(state_->mutex); }  // a wait between its check and its sleep finishes it first
    state_->room.notify_all();
  }
  // Starts the threads not running yet, up to the pool's size, so that work arriving later does not
  // wait while its submitter starts one. Nothing once shut down.
  void start_threads() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    while (threads_.size() < max_threads_) start_thread_locked();
  }
  void shutdown() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_->room.notify_all();
  }
  // Shuts down and waits at most `limit` for every thread to end; true when all ended.
  bool shutdown_and_join(std::chrono::nanoseconds limit) {
    shutdown();
    std::vector<NamedThread> threads;
    {
      std::lock_guard lock(state_->mutex);
      threads.swap(threads_);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    bool all_ended = true;
    for (auto& thread : threads) {
      const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      all_ended = thread.timed_join(left) && all_ended;
    }
    return all_ended;
  }

  // Takes every job still waiting for a thread out of the pool, unrun, for the caller to dispose of.
  std::vector<Job> take_queued() {
    std::vector<Job> taken;
    {
      std::lock_guard lock(state_->mutex);
      taken.reserve(state_->jobs.size());
      while (!state_->jobs.empty()) taken.push_back(state_->jobs.pop_front());
    }
    state_->room.notify_all();
    return taken;
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs.size();
  }
  std::size_t thread_count() const {
    std::lock_guard lock(state_->mutex);
    return threads_.size();
  }

 private:
  // Shared with the threads, which may outlive the pool by the job they are running.
  struct State {
    explicit State(std::size_t capacity) : jobs(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable room;  // a job was taken, for submit_waiting
    Ring<Job> jobs;
    std::size_t idle = 0;
    std::size_t waiting_for_room = 0;
    bool closed = false;
  };

  static void serve(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      ++state->idle;
      state->cv.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
      --state->idle;
      if (state->jobs.empty()) return;  // closed and drained
      Job job = state->jobs.pop_front();
      if (state->waiting_for_room > 0) state->room.notify_all();
      lock.unlock();
      job();  // jobs catch their own failures
      job = Job{};  // what the job holds goes before the next wait
      lock.lock();
    }
  }
  void start_thread_locked() {  // with state_->mutex held
    threads_.emplace_back(thread_name_, [state = state_] { serve(state); });
  }
  // Queues the job and starts a thread for it when needed, with state_->mutex held and room in the pool.
  void queue_locked(Job job) {
    state_->jobs.push_back(std::move(job));
    if (state_->idle < state_->jobs.size() && threads_.size() < max_threads_) start_thread_locked();
  }

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::shared_ptr<State> state_;
  std::vector<NamedThread> threads_;  // guarded by state_->mutex
};

using CallbackPool = JobPool<std::function<void()>>;

}  // namespace sensor::detail
