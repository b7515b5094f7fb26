#pragma once
// A named source of records with a level threshold and the sinks its records go to.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/journal/log_record.hpp"

namespace sensor {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called with the channel's lock held: must not wait and must not log. The record is the sink's to keep.
  virtual void emit(LogRecord&& record) = 0;
};

class LogChannel {
 public:
  static constexpr int THRESHOLD = 10;  // DEBUG: lower numbers are dropped

  explicit LogChannel(std::string name) : name_(std::move(name)) {}
  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

  const std::string& name() const { return name_; }

  // Stamps a record with the current time and this channel's name and passes it on.
  void log(int level, std::string text, std::string exception = {});
  // Passes a record made elsewhere on; it keeps its own time and channel name.
  void pass(LogRecord record);

  void attach(LogSink* sink);
  // Once this returns no thread is inside the sink's emit, so the sink may be closed.
  void detach(LogSink* sink);

 private:
  const std::string name_;
  std::mutex mutex_;
  std::vector<LogSink*> sinks_;
};

// Observers see every record that passes any channel (the test capture uses this).
std::size_t add_channel_observer(std::function<void(const LogRecord&)> observer);
void remove_channel_observer(std::size_t id);

}  // namespace sensor
