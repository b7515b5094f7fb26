/*
 * Runs queued jobs on named threads that are started as work needs them. submit and submit_waiting
 * push a job under the state's mutex and wake one thread; serve loops on each thread, taking jobs
 * from the front and running them unlocked. The queue, the closed flag and the condition variables
 * live in a State shared by the pool and its threads, so a thread can finish after the pool is
 * gone. Shutdown sets closed and wakes the sleepers: submissions are then refused while the
 * threads drain what is left.
 */
#include "sensor/device_handle/callback_pool.hpp"

#include <chrono>
#include <utility>

namespace sensor::detail {

CallbackPool::CallbackPool(std::string thread_name, std::size_t threads, std::size_t capacity)
    : thread_name_(std::move(thread_name)),
      max_threads_(threads == 0 ? 1 : threads),
      capacity_(capacity),
      state_(std::make_shared<State>()) {}

CallbackPool::~CallbackPool() { shutdown_and_join(std::chrono::nanoseconds::zero()); }

CallbackPool::Submitted CallbackPool::submit(std::function<void()> job) {
  const auto state = state_;  // the job may end the pool before the notification below
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return Submitted::closed;
    if (capacity_ != 0 && state->jobs.size() >= capacity_) return Submitted::full;
    queue_locked(std::move(job));
  }
  state->cv.notify_one();
  return Submitted::queued;
}

CallbackPool::Submitted CallbackPool::submit_waiting(std::function<void()> job, const std::function<bool()>& keep_waiting) {
  const auto state = state_;
  {
    std::unique_lock lock(state->mutex);
    ++state->waiting_for_room;
    // keep_waiting is asked last, so only while the pool is open and full. It runs with the mutex
    // held and must not call back into the pool.
    state->room.wait(lock, [&] {
      return state->closed || capacity_ == 0 || state->jobs.size() < capacity_ || !keep_waiting();
    });
    --state->waiting_for_room;
    if (state->closed) return Submitted::closed;
    if (capacity_ != 0 && state->jobs.size() >= capacity_) return Submitted::full;
    queue_locked(std::move(job));
  }
  state->cv.notify_one();
  return Submitted::queued;
}

void CallbackPool::wake_waiting() {
  { std::lock_guard lock(state_->mutex); }  // a wait between its check and its sleep finishes it first
  state_->room.notify_all();
}

void CallbackPool::queue_locked(std::function<void()> job) {
  state_->jobs.push_back(std::move(job));
  // idle still counts threads that were notified but have not woken, so it is compared with the
  // whole queue: with one idle thread and two jobs waiting, 1 < 2 starts another if the pool's
  // size allows.
  if (state_->idle < state_->jobs.size() && threads_.size() < max_threads_) start_thread_locked();
}

void CallbackPool::start_threads() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  while (threads_.size() < max_threads_) start_thread_locked();
}

void CallbackPool::start_thread_locked() {
  threads_.emplace_back(thread_name_, [state = state_] { serve(state); });
}

void CallbackPool::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
  state_->room.notify_all();
}

bool CallbackPool::shutdown_and_join(std::chrono::nanoseconds limit) {
  shutdown();
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock but joined without it, because ending threads need the mutex
    // themselves.
    threads.swap(threads_);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  for (auto& thread : threads) {
    // The joins share one deadline: with a limit of 100 ms, a first join that takes 70 ms leaves
    // 30 ms for the second.
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // timed_join stands before && so that it is still called for the remaining threads after one
    // has failed to end.
    all_ended = thread.timed_join(left) && all_ended;
  }
  return all_ended;
}

std::size_t CallbackPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

std::size_t CallbackPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

void CallbackPool::serve(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->cv.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
    --state->idle;
    if (state->jobs.empty()) return;  // closed and drained
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    if (state->waiting_for_room > 0) state->room.notify_all();
    lock.unlock();
    job();  // jobs catch their own failures
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

}  // namespace sensor::detail
