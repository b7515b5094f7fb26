#pragma once
// The worker's event loops besides its main loop, each run by a thread of its own: the protocol
// loop "kavrin_event" and a few more beside it ("kavrin_event_<n>") that the protocol objects share,
// the scan loop "scan_event", and per device a command loop "<mac>_event" and a data loop
// "<mac>_data_event", with the device's clean-up lock and its battery-poll task beside them. A device
// keeps one protocol loop, given in turn as devices first get loops, so that a burst of every sensor's
// notifications is taken in by several threads instead of queueing behind one. Loops are made when
// first needed; a device's loops outlive its connection and are stopped only when the worker ends.
// Thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

class WorkerLoops {
 public:
  explicit WorkerLoops(std::chrono::milliseconds join_limit = std::chrono::seconds(2)) : join_limit_(join_limit) {}
  ~WorkerLoops();  // stops every loop still running (bounded)
  WorkerLoops(const WorkerLoops&) = delete;
  WorkerLoops& operator=(const WorkerLoops&) = delete;

  static constexpr std::size_t PROTOCOL_LOOPS = 4;

  // The shared loops, made on first use. kavrin_loop() is the first protocol loop.
  std::shared_ptr<EventLoop> kavrin_loop();
  std::shared_ptr<EventLoop> scan_loop();
  // The protocol loop of the device's links; made on first use. Null when the device has no loops.
  std::shared_ptr<EventLoop> protocol_loop(const std::string& mac);

  // Makes the device's command and data loops and clean-up lock unless both loops are there and
  // open (an existing lock then stays); makes the first protocol loop too.
  void ensure_device_loops(const std::string& mac);
  // Null when the device has none.
  std::shared_ptr<EventLoop> command_loop(const std::string& mac) const;
  std::shared_ptr<EventLoop> data_loop(const std::string& mac) const;
  std::shared_ptr<AsyncMutex> cleanup_lock(const std::string& mac) const;
  // The MACs that have loops, in MAC order.
  std::vector<std::string> device_macs() const;

  // The device's battery poll, a task of its command loop; the old one is returned (not cancelled).
  TaskHandle replace_battery_task(const std::string& mac, TaskHandle task);
  TaskHandle take_battery_task(const std::string& mac);

  // Cancels the battery poll, stops the data loop and then the command loop, waiting for each thread
  // at most the join limit, and forgets the device's loops and lock. Nothing for an unknown MAC.
  // True when both threads ended in time.
  bool stop_device_loops(const std::string& mac);
  // Stops the protocol loops and waits for their threads (each bounded).
  bool stop_kavrin_loop();
  // Stops every loop still running: each device's, the protocol loops, the scan loop. True when
  // every thread ended in time; one that did not keeps running detached.
  bool stop_all();

 private:
  struct Device {
    std::unique_ptr<LoopThread> command;
    std::unique_ptr<LoopThread> data;
    std::shared_ptr<AsyncMutex> cleanup_lock;
    std::size_t protocol = 0;  // which of protocol_
  };
  std::shared_ptr<EventLoop> ensure_shared(std::unique_ptr<LoopThread>& slot, const std::string& name);
  std::shared_ptr<EventLoop> ensure_protocol(std::size_t index);  // with mutex_ held
  bool stop_loop(std::unique_ptr<LoopThread> loop);

  const std::chrono::milliseconds join_limit_;
  mutable std::mutex mutex_;
  std::array<std::unique_ptr<LoopThread>, PROTOCOL_LOOPS> protocol_;
  std::size_t next_protocol_ = 0;  // the protocol loop of the next device given loops
  std::unique_ptr<LoopThread> scan_;
  std::map<std::string, Device> devices_;
  std::map<std::string, TaskHandle> battery_tasks_;
};

}  // namespace sensor
