#pragma once
// The bounded queue between logging threads and one log file's writer thread. Logging threads never
// wait (a full queue drops the newest record, and the writer's next batch says how many it dropped);
// replays wait a bounded time in a lane of their own; close() lets the writer take what is queued and then
// end. The writer takes what is queued in batches, so the records it is writing no longer count against
// the bound.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "sensor/journal/log_record.hpp"

namespace sensor {

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  bool try_push(LogRecord record) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      if (dropped_++ == 0) first_dropped_ = {record.time, record.channel};
      return false;
    }
    items_.push_back(std::move(record));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Replayed records were logged before anything queued since: they go into a lane of their own, of the
  // same capacity, that the writer takes first. So a replay never takes the room of the lines logged
  // meanwhile. Waits at most `limit` for room in that lane.
  bool push_replayed_for(LogRecord record, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    room_.wait_for(lock, limit, [&] { return closed_ || replayed_.size() < capacity_; });
    if (closed_ || replayed_.size() >= capacity_) return false;
    replayed_.push_back(std::move(record));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Blocks until records are there and swaps all of one lane's into `batch` (given empty), the replayed
  // lane's first; false once the queue is closed and drained. One lock a batch instead of one a record:
  // taken one at a time, the writer held the lock as often as the logging threads and made them wait on
  // it a line in every few.
  bool take(std::deque<LogRecord>& batch) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !replayed_.empty() || !items_.empty(); });
    std::deque<LogRecord>& lane = replayed_.empty() ? items_ : replayed_;
    if (lane.empty()) return false;
    batch.swap(lane);
    // What the full queue dropped was logged after every record this batch takes of it: one line a burst,
    // named and stamped as its first.
    if (&lane == &items_ && dropped_ > 0) {
      batch.push_back(dropped_lines_record(first_dropped_.time, first_dropped_.channel, dropped_,
                                           "the queue to the log file was full"));
      dropped_ = 0;
    }
    lock.unlock();
    room_.notify_all();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<LogRecord> replayed_;
  std::deque<LogRecord> items_;
  bool closed_ = false;
  std::size_t dropped_ = 0;  // since the writer last took `items_`
  struct {
    std::chrono::system_clock::time_point time;
    std::string_view channel;
  } first_dropped_;
};

}  // namespace sensor
