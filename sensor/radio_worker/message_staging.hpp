#pragma once
// The staging queue between the worker's producers (any thread) and its publisher: two lanes, one
// for sample batches ("signal_frame", bound for the data queue) and one for every other message
// (bound for the result queue), so a full data queue never holds up a command result.
//
// Each lane has a soft bound (2000); a lane holding more than that is above it. Then:
// - a sample batch is never dropped: its producer waits until the data lane is back at its bound
//   (or the worker exits, when it is staged all the same);
// - a droppable result ("devices", "scan_once_result", an "error" that names no device, or one
//   its producer stages as droppable: a device's per-packet error) is dropped;
// - any other result is staged; to make room the oldest droppable result, if any, is dropped.
// Nothing else is ever dropped or reordered: each lane leaves in the order it was staged. A batch its
// producer puts on the data queue itself (data_lane_idle) was never staged and goes out only while
// the lane is idle, so nothing staged before it is overtaken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/bounded_queue.hpp"
#include "sensor/toolbox/ring.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

enum class Lane { result, data };

enum class StageOutcome { staged, dropped };

// The lane a message travels in.
Lane lane_of(const WireRecord& message);
// A result-lane message that may give way under back-pressure. Device errors (a reconnect given
// up, an unplugged dongle) are kept: they come once and nothing repeats them.
bool droppable_result(const WireRecord& message);

class StagingQueue {
 public:
  explicit StagingQueue(std::size_t bound = DUVER_RESULT_QUEUE_MAXSIZE) : bound_(bound) {}

  // Stages a result-lane message by the rules above; never waits. `droppable` overrides what its
  // kind decides.
  StageOutcome stage_result(WireRecord message);
  StageOutcome stage_result(WireRecord message, bool droppable);
  // Stages a sample batch when its lane has room or the queue is exiting; false (message left
  // untouched) otherwise.
  bool try_stage_data(WireRecord& message);
  // Stages a sample batch, blocking the calling thread while its lane is above the bound. Not for
  // event-loop threads: a coroutine waits through try_stage_data and arm_data_room.
  void stage_data(WireRecord message);
  // Has the next take that brings the data lane back to its bound, or set_exiting(), wake `waker`,
  // once. False, arming nothing, when a batch would be staged now. Any number of producers may be
  // armed; each disarms before its waker goes away.
  bool arm_data_room(QueueWaker& waker);
  void disarm_data_room(QueueWaker& waker);

  // The data lane holds nothing, the publisher delivers nothing and the queue is not exiting: a
  // producer may put a batch on the data queue itself, overtaking nothing of its own device.
  bool data_lane_idle() const;

  // A message taken, and whether it may give way when its queue is full.
  struct Taken {
    WireRecord message;
    bool droppable = false;
  };
  // The oldest message of the lane; waits until there is one. Empty once the queue is closed and
  // the lane is empty. A data message taken counts as being delivered until delivered_data().
  std::optional<Taken> take(Lane lane);
  void delivered_data();

  // Producers stop waiting from now on.
  void set_exiting();
  bool exiting() const;
  // set_exiting(), and takers return empty once their lane is drained.
  void close();
  // close(), and takers return empty at once: what is still staged is not delivered.
  void give_up();

  std::size_t size(Lane lane) const;
  std::size_t bound() const { return bound_; }

 private:
  void evict_oldest_droppable();
  void wake_data_room_locked();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable result_ready_;
  std::condition_variable data_ready_;
  std::condition_variable data_room_;
  std::deque<Taken> results_;
  // Batches circulate through it without allocating once it has grown; unbounded, as exiting stages all.
  Ring<WireRecord> data_{std::numeric_limits<std::size_t>::max()};
  std::vector<QueueWaker*> room_wakers_;  // coroutine producers sleeping until the data lane has room
  std::size_t droppable_results_ = 0;  // how many of results_ may be dropped
  bool delivering_data_ = false;       // the publisher holds a data message it took
  bool exiting_ = false;
  bool closed_ = false;
  bool given_up_ = false;
};

}  // namespace sensor
