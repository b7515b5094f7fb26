#pragma once
// A bounded ring of records: appending to a full ring drops its oldest record, counted. Safe for many threads.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "sensor/journal/log_record.hpp"

namespace sensor {

class RecordRing {
 public:
  explicit RecordRing(std::size_t capacity) : capacity_(capacity) {}

  void push(LogRecord record) {
    std::lock_guard lock(mutex_);
    if (records_.size() >= capacity_) {
      records_.pop_front();
      ++dropped_;
    }
    records_.push_back(std::move(record));
  }

  // How many records push() dropped since the last call.
  std::size_t take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
  }

  std::optional<LogRecord> pop_oldest() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    LogRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
  }

  // Empties it, and its count of dropped records.
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    dropped_ = 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<LogRecord> records_;
  std::size_t dropped_ = 0;
};

}  // namespace sensor
