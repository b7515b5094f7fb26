/*
 * Splits a recorded gap into short sleeps on an injected clock, checking for a stop, the worker's
 * exit and a pause before each one.
 */
#include "sensor/radio_worker/replay_pacing.hpp"

#include <algorithm>

#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

class SteadyPaceClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  // Qualified, because the bare name would find this member and call itself without end.
  asio::awaitable<void> sleep_for(Duration d) override { co_await sensor::sleep_for(d); }
};

}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() { return std::make_shared<SteadyPaceClock>(); }

ReplayPacer::ReplayPacer(std::shared_ptr<PaceClock> clock, ReplayPaceTimings timings, std::function<bool()> exiting)
    : clock_(std::move(clock)), timings_(timings), exiting_(std::move(exiting)) {}

asio::awaitable<void> ReplayPacer::wait_gap(std::chrono::milliseconds gap, const ReplayControl& control) {
  PaceClock::Duration remaining = std::min(gap, timings_.gap_cap);
  while (remaining > PaceClock::Duration::zero()) {
    if (ending(control)) co_return;
    if (control.paused.load()) {
      co_await clock_->sleep_for(timings_.step);  // paused time does not count
      continue;
    }
    // The gap shrinks by the time really slept, not by the step asked for, so late timers do not
    // add up: with 250 ms left, a 100 ms step that takes 130 ms leaves 120 ms.
    const auto began = clock_->now();
    co_await clock_->sleep_for(std::min<PaceClock::Duration>(timings_.step, remaining));
    remaining -= clock_->now() - began;
  }
}

asio::awaitable<void> ReplayPacer::hold_while_paused(const ReplayControl& control) {
  while (control.paused.load() && !ending(control)) co_await clock_->sleep_for(timings_.step);
}

}  // namespace sensor
