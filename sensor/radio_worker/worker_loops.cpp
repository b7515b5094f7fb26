/*
 * Creates, hands out and stops the threads that run the worker's event loops. One mutex guards the
 * slots and maps; the ensure functions fill a slot on demand and replace a loop found closed,
 * while the plain getters return what is stored. Stopping first moves the loop threads out of the
 * shared state under the lock and joins them after releasing it, so a task that asks for a loop
 * meanwhile does not block on the joining thread. A loop requested after a stop is therefore made
 * anew.
 */
#include "sensor/radio_worker/worker_loops.hpp"

#include <fmt/format.h>

#include <utility>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"

namespace sensor {

WorkerLoops::~WorkerLoops() { stop_all(); }

// The caller holds mutex_, since `slot` is a member that other threads may be filling too.
std::shared_ptr<EventLoop> WorkerLoops::ensure_shared(std::unique_ptr<LoopThread>& slot, const std::string& name) {
  if (!slot || slot->loop().closed()) slot = std::make_unique<LoopThread>(name);
  return slot->shared_loop();
}

std::shared_ptr<EventLoop> WorkerLoops::ensure_protocol(std::size_t index) {
  // Index 0 gives "kavrin_event", index 2 gives "kavrin_event_2".
  return ensure_shared(protocol_[index], index == 0 ? "kavrin_event" : fmt::format("kavrin_event_{}", index));
}

std::shared_ptr<EventLoop> WorkerLoops::kavrin_loop() {
  std::lock_guard lock(mutex_);
  return ensure_protocol(0);
}

std::shared_ptr<EventLoop> WorkerLoops::protocol_loop(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  return it == devices_.end() ? nullptr : ensure_protocol(it->second.protocol);
}

std::shared_ptr<EventLoop> WorkerLoops::scan_loop() {
  std::lock_guard lock(mutex_);
  return ensure_shared(scan_, "scan_event");
}

void WorkerLoops::ensure_device_loops(const std::string& mac) {
  Device replaced;
  {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(mac);
    if (it != devices_.end() && !it->second.command->loop().closed() && !it->second.data->loop().closed()) return;
    Device device;
    device.command = std::make_unique<LoopThread>(mac + "_event");
    // Only the first protocol loop is made here; the others wait for protocol_loop(). The counter
    // modulo 4 gives the first five new devices the indexes 0, 1, 2, 3 and 0.
    ensure_protocol(0);
    // A device whose loops are made again keeps its protocol loop.
    device.protocol = it != devices_.end() ? it->second.protocol : next_protocol_++ % PROTOCOL_LOOPS;
    device.data = std::make_unique<LoopThread>(mac + "_data_event");
    device.cleanup_lock = std::make_shared<AsyncMutex>();
    // For a new MAC the map supplies an empty Device, so `replaced` holds null loops and the stops
    // below return at once.
    replaced = std::exchange(devices_[mac], std::move(device));
  }
  // A half-closed pair: its threads are joined outside the lock.
  stop_loop(std::move(replaced.data));
  stop_loop(std::move(replaced.command));
}

std::shared_ptr<EventLoop> WorkerLoops::command_loop(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  // No test for a closed loop here: the caller may get one that has stopped, and the shared
  // pointer keeps only the loop object alive, not its thread.
  return it == devices_.end() ? nullptr : it->second.command->shared_loop();
}

std::shared_ptr<EventLoop> WorkerLoops::data_loop(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  return it == devices_.end() ? nullptr : it->second.data->shared_loop();
}

std::shared_ptr<AsyncMutex> WorkerLoops::cleanup_lock(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  return it == devices_.end() ? nullptr : it->second.cleanup_lock;
}

std::vector<std::string> WorkerLoops::device_macs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> macs;
  for (const auto& [mac, device] : devices_) macs.push_back(mac);
  return macs;
}

TaskHandle WorkerLoops::replace_battery_task(const std::string& mac, TaskHandle task) {
  std::lock_guard lock(mutex_);
  // The first call for a MAC returns an empty handle. Cancelling the returned task is up to the
  // caller.
  return std::exchange(battery_tasks_[mac], std::move(task));
}

TaskHandle WorkerLoops::take_battery_task(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto node = battery_tasks_.extract(mac);
  return node ? node.mapped() : TaskHandle();
}

// A null loop counts as ended. Exceptions are logged and reported as false, because the destructor
// comes through here and one escaping it would end the process.
bool WorkerLoops::stop_loop(std::unique_ptr<LoopThread> loop) {
  if (!loop) return true;
  try {
    if (loop->stop(join_limit_)) return true;
    Journal::w(RADIO_WORKER_TAG, "loop thread did not end in time: " + loop->loop().name());
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Unexpected error");
  }
  return false;
}

bool WorkerLoops::stop_device_loops(const std::string& mac) {
  take_battery_task(mac).cancel();  // reaches the command loop before its stop request
  Device device;
  {
    std::lock_guard lock(mutex_);
    auto node = devices_.extract(mac);
    if (!node) return true;
    device = std::move(node.mapped());
  }
  // The result is kept in a variable so the command loop is stopped even when the data loop
  // overran its limit.
  const bool data_ended = stop_loop(std::move(device.data));
  return stop_loop(std::move(device.command)) && data_ended;
}

bool WorkerLoops::stop_kavrin_loop() {
  decltype(protocol_) loops;
  {
    std::lock_guard lock(mutex_);
    loops.swap(protocol_);
  }
  bool ended = true;
  // The stop stands left of `&&`, so one failure does not skip the remaining loops.
  for (auto& loop : loops) ended = stop_loop(std::move(loop)) && ended;
  return ended;
}

bool WorkerLoops::stop_all() {
  bool ended = true;
  // Works on a copy of the MACs, as each stop erases a map entry. Stops run one after another, so
  // the limits add up: two devices, four protocol loops and the scan loop are 9 threads, up to 18
  // s at the default 2 s each.
  for (const auto& mac : device_macs()) ended = stop_device_loops(mac) && ended;
  ended = stop_kavrin_loop() && ended;
  std::unique_ptr<LoopThread> scan;
  {
    std::lock_guard lock(mutex_);
    scan = std::move(scan_);
  }
  return stop_loop(std::move(scan)) && ended;
}

}  // namespace sensor
