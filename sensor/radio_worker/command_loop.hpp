#pragma once
// The worker's only reader of the command queue. A reader thread ("RadioWorker commands") wakes
// as soon as a command arrives and hands it to the main loop, where it becomes a task of its own,
// so a long operation never holds up the commands behind it. At most `in_flight` commands wait for
// the main loop at a time: a stalled main loop leaves the rest in the bounded command queue. On the
// main loop a heartbeat reports an iteration that took longer than `stall_threshold` (the loop was
// blocked).

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sensor/radio_worker/command_dispatcher.hpp"
#include "sensor/radio_worker/worker_channels.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

// "main loop stalled 1.0s between iterations" for a gap above the threshold; nothing otherwise.
std::optional<std::string> stall_warning(std::chrono::duration<double> gap, std::chrono::duration<double> threshold);

struct CommandLoopTimings {
  std::chrono::milliseconds heartbeat{50};        // the main loop's iteration when idle
  std::chrono::milliseconds stall_threshold{1000};
  std::chrono::milliseconds read_step{50};        // the reader re-checks its stop flag
  std::size_t in_flight = 50;                     // commands handed over and not yet started
};

class CommandLoop {
 public:
  using Timings = CommandLoopTimings;

  // `on_source_closed` runs on the main loop when the application has closed the command queue.
  CommandLoop(CommandSource& commands, CommandDispatcher& dispatcher, const std::atomic<bool>& should_exit,
              std::function<void()> on_source_closed, Timings timings = {});

  // On `main`, until the exit flag is seen; commands become tasks of `main`. The reader thread
  // lives exactly as long as this call.
  asio::awaitable<void> run(EventLoop& main);

 private:
  class Reader;
  // Main loop: logs the command and spawns its task.
  void start_task(EventLoop& main, WireRecord cmd);

  CommandSource& commands_;
  CommandDispatcher& dispatcher_;
  const std::atomic<bool>& should_exit_;
  std::function<void()> on_source_closed_;
  const Timings timings_;
};

}  // namespace sensor
