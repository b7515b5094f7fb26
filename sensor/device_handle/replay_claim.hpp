#pragma once
// One replay into a handle at a time, from the call that asks for it until its batches are delivered,
// and what a stop finds of it: one that comes before the replay's command went to the worker keeps the
// command from going; one after goes to the worker behind the command, so the worker meets the replay
// first. Thread-safe.

#include <functional>
#include <mutex>

namespace sensor {

class ReplayClaim {
 public:
  // False while another replay holds the handle.
  bool claim();
  // The replay has ended: the handle takes the next one.
  void release();
  // Runs `send`, which queues the replay's command, unless a stop came first; false then.
  bool send_unless_stopped(const std::function<void()>& send);

  enum class Stop {
    no_replay,        // none holds the handle
    before_command,   // the replay's command will not go
    to_worker,        // the command went: the worker stops the replay
  };
  Stop stop();

 private:
  std::mutex mutex_;
  bool claimed_ = false;
  bool sent_ = false;
  bool stop_asked_ = false;
};

}  // namespace sensor
