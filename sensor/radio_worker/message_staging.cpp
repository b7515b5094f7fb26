/*
 * Holds two first-in, first-out lanes under one mutex, with a condition variable for each lane's
 * taker and one for blocked data producers. Coroutine producers register wakers instead of
 * blocking. Shutdown goes in stages: exiting lifts the data bound, closed lets takers leave once
 * their lane is empty, and given up makes them leave at once.
 */
#include "sensor/radio_worker/message_staging.hpp"

#include <algorithm>

namespace sensor {

Lane lane_of(const WireRecord& message) {
  return record_type(message) == "signal_frame" ? Lane::data : Lane::result;
}

bool droppable_result(const WireRecord& message) {
  const std::string_view type = record_type(message);
  if (type == "devices" || type == "scan_once_result") return true;
  return type == "error" && !message.contains("device_mac");
}

StageOutcome StagingQueue::stage_result(WireRecord message) {
  // Decided before the call, since the message is moved into it.
  const bool droppable = droppable_result(message);
  return stage_result(std::move(message), droppable);
}

StageOutcome StagingQueue::stage_result(WireRecord message, bool droppable) {
  {
    std::lock_guard lock(mutex_);
    // With a bound of 2000, the 2001st message still goes in. With 2001 held, a droppable one is
    // refused, while another replaces the oldest droppable, or grows the lane if there is none.
    if (results_.size() > bound_) {
      if (droppable) return StageOutcome::dropped;
      evict_oldest_droppable();
    }
    if (droppable) ++droppable_results_;
    results_.push_back({std::move(message), droppable});
  }
  result_ready_.notify_one();
  return StageOutcome::staged;
}

void StagingQueue::evict_oldest_droppable() {
  // The count spares a scan of a long lane that has nothing to drop. The caller holds the mutex.
  if (droppable_results_ == 0) return;
  const auto it = std::find_if(results_.begin(), results_.end(), [](const Taken& t) { return t.droppable; });
  if (it == results_.end()) return;
  results_.erase(it);
  --droppable_results_;
}

bool StagingQueue::try_stage_data(WireRecord& message) {
  {
    std::lock_guard lock(mutex_);
    if (data_.size() > bound_ && !exiting_) return false;
    data_.push_back(std::move(message));
  }
  data_ready_.notify_one();
  return true;
}

void StagingQueue::stage_data(WireRecord message) {
  {
    std::unique_lock lock(mutex_);
    data_room_.wait(lock, [&] { return data_.size() <= bound_ || exiting_; });
    data_.push_back(std::move(message));
  }
  data_ready_.notify_one();
}

bool StagingQueue::arm_data_room(QueueWaker& waker) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that take() holds when it wakes, so no wake can fall between this test
  // and the registration.
  if (data_.size() <= bound_ || exiting_) return false;
  // A producer whose sleep timed out is still registered and must not be added twice.
  if (std::find(room_wakers_.begin(), room_wakers_.end(), &waker) == room_wakers_.end()) room_wakers_.push_back(&waker);
  return true;
}

void StagingQueue::disarm_data_room(QueueWaker& waker) {
  std::lock_guard lock(mutex_);
  std::erase(room_wakers_, &waker);
}

void StagingQueue::wake_data_room_locked() {
  // Called with the mutex held, so disarm_data_room() cannot return, and its waker cannot go away,
  // during this loop.
  for (QueueWaker* waker : room_wakers_) waker->wake();
  room_wakers_.clear();
}

bool StagingQueue::data_lane_idle() const {
  std::lock_guard lock(mutex_);
  // An empty lane is not enough: the batch last taken may still be waiting for the sink, and a
  // direct put would overtake it.
  return data_.empty() && !delivering_data_ && !exiting_;
}

void StagingQueue::delivered_data() {
  std::lock_guard lock(mutex_);
  delivering_data_ = false;
}

std::optional<StagingQueue::Taken> StagingQueue::take(Lane l) {
  std::unique_lock lock(mutex_);
  if (l == Lane::result) {
    result_ready_.wait(lock, [&] { return !results_.empty() || closed_; });
    // After close() the messages still staged are handed out first; only give_up() leaves them
    // behind.
    if (results_.empty() || given_up_) return std::nullopt;
    Taken taken = std::move(results_.front());
    results_.pop_front();
    if (taken.droppable) --droppable_results_;
    return taken;
  }
  data_ready_.wait(lock, [&] { return !data_.empty() || closed_; });
  if (data_.empty() || given_up_) return std::nullopt;
  Taken taken{data_.pop_front()};
  delivering_data_ = true;
  if (data_.size() <= bound_) {
    data_room_.notify_all();
    wake_data_room_locked();
  }
  return taken;
}

void StagingQueue::set_exiting() {
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    wake_data_room_locked();
  }
  data_room_.notify_all();
}

bool StagingQueue::exiting() const {
  std::lock_guard lock(mutex_);
  return exiting_;
}

void StagingQueue::close() {
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    closed_ = true;
    wake_data_room_locked();
  }
  data_room_.notify_all();
  result_ready_.notify_all();
  data_ready_.notify_all();
}

void StagingQueue::give_up() {
  {
    std::lock_guard lock(mutex_);
    // Set before close() wakes the takers, so that none of them takes one more message.
    given_up_ = true;
  }
  close();
}

std::size_t StagingQueue::size(Lane l) const {
  std::lock_guard lock(mutex_);
  return l == Lane::data ? data_.size() : results_.size();
}

}  // namespace sensor
