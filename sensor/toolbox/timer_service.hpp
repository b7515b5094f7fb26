#pragma once
// One-shot timers served by one owned thread: the form of a timer thread per watchdog.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/toolbox/named_thread.hpp"

namespace sensor {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit TimerService(std::string thread_name);
  ~TimerService();  // stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn on the service's thread after delay; 0 when the service is stopped.
  Id schedule(Clock::duration delay, std::function<void()> fn);
  // True if the timer had not fired yet and never will.
  bool cancel(Id id);
  std::size_t pending() const;
  // Drops pending timers and joins the thread for at most `limit`.
  void stop(std::chrono::nanoseconds limit = std::chrono::seconds(2));

 private:
  // Shared with the thread, which may outlive the service when a callback overruns the stop bound.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> timers;
    Id next_id = 1;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  NamedThread thread_;
};

}  // namespace sensor
