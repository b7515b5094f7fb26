#pragma once
// The pace of a capture replay: each recorded gap between two data packets is waited out in steps
// of unpaused time, at most a cap for any one gap, while the replay's control is watched at every
// step, so a pause freezes the wait and a stop ends it within one step.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "sensor/trace_store/capture_info.hpp"

namespace sensor {

// The running replay of one device, as "pause_replay_bin" and "stop_replay_bin" steer it.
struct ReplayControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> deadline_passed{false};  // the stop came from the sender's deadline, not a request

  // Sets `stop` and runs the replay's stop hook, so a wait of the replay ends at once; any thread.
  void request_stop() {
    stop = true;
    std::lock_guard lock(hook_mutex_);
    if (on_stop_) on_stop_();
  }
  // The hook request_stop() runs; empty: none. The replay clears it before what it reaches goes away.
  void set_stop_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    on_stop_ = std::move(hook);
  }

 private:
  std::mutex hook_mutex_;
  std::function<void()> on_stop_;
};

// Monotonic time and waits of the calling coroutine's loop; tests give a fake one.
class PaceClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~PaceClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual asio::awaitable<void> sleep_for(Duration d) = 0;
};

// The steady clock and a timer of the calling coroutine's loop.
std::shared_ptr<PaceClock> steady_pace_clock();

struct ReplayPaceTimings {
  std::chrono::milliseconds step{100};      // a wait's steps, and the pause's polls
  std::chrono::milliseconds gap_cap{trace_store::REPLAY_GAP_CAP};  // the longest wait for one recorded gap
};

class ReplayPacer {
 public:
  // `exiting`: the worker is ending; it ends waits as a stop does.
  ReplayPacer(std::shared_ptr<PaceClock> clock, ReplayPaceTimings timings, std::function<bool()> exiting);

  // Waits out a recorded gap (capped) in unpaused time; returns early on a stop or the worker's exit.
  asio::awaitable<void> wait_gap(std::chrono::milliseconds gap, const ReplayControl& control);
  // Holds while the replay is paused; returns on resume, stop or exit.
  asio::awaitable<void> hold_while_paused(const ReplayControl& control);
  // Gives the loop up for one turn, so a stop or pause sent meanwhile takes effect.
  asio::awaitable<void> give_way() { co_await clock_->sleep_for(PaceClock::Duration::zero()); }
  // A stop or the worker's exit ends the replay.
  bool ending(const ReplayControl& control) const { return control.stop.load() || exiting_(); }

 private:
  const std::shared_ptr<PaceClock> clock_;
  const ReplayPaceTimings timings_;
  const std::function<bool()> exiting_;
};

}  // namespace sensor
