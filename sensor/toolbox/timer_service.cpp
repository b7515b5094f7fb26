/*
 * Runs delayed callbacks one at a time on a single thread. schedule files each under its due time
 * and wakes run, which sleeps until the earliest is due, removes it and calls it. All of this
 * state sits behind one mutex.
 */
#include "sensor/toolbox/timer_service.hpp"

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

TimerService::TimerService(std::string thread_name)
    : state_(std::make_shared<State>()), thread_(std::move(thread_name), [s = state_] { run(s); }) {}

TimerService::~TimerService() { stop(); }

TimerService::Id TimerService::schedule(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return 0;
  const Id id = state_->next_id++;
  state_->timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(fn)));
  // The new timer may be due before the one run is sleeping for, so run must wake and look again.
  state_->cv.notify_all();
  return id;
}

bool TimerService::cancel(Id id) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
    if (it->second.first == id) {
      state_->timers.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t TimerService::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

void TimerService::stop(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping && !thread_.joinable()) return;
    state_->stopping = true;
    state_->timers.clear();
    state_->cv.notify_all();
  }
  // Joined with the mutex released, since run needs it to see `stopping`. From inside a callback
  // this detaches the thread instead, and run ends once that callback returns.
  thread_.timed_join(limit);
}

void TimerService::run(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  while (!s->stopping) {
    if (s->timers.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto first = s->timers.begin();
    // A copy: the entry may be cancelled while the lock is released in the wait.
    if (const Clock::time_point due = first->first; Clock::now() < due) {
      // Whatever ends the wait, the loop starts over and rereads `stopping` and the earliest
      // timer.
      s->cv.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(first->second.second);
    // Erased before the call, so cancel returns false once a callback has begun; the unlock lets
    // the callback itself use schedule or cancel without deadlock.
    s->timers.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      Journal::exception(TOOLBOX_TAG, "timer callback failed");
    }
    lock.lock();
  }
}

}  // namespace sensor
