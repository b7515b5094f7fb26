#pragma once
// One open log file with its record queue and its writer thread, the only thread that writes the file.
// Each line goes out in one write(2) on an O_APPEND descriptor, so processes that append to the same
// file never tear each other's lines.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "sensor/journal/log_channel.hpp"
#include "sensor/journal/record_queue.hpp"

namespace sensor {

class LogFile : public LogSink {
 public:
  // Opens `path` for appending, creating it if missing, and starts the writer thread.
  // Throws std::system_error when the file cannot be opened.
  LogFile(const std::string& path, std::size_t queue_capacity);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Queues without waiting; a full queue drops the record.
  void emit(LogRecord&& record) override;
  // Queues a record replayed from a buffer ahead of those emitted, without taking their room; waits at
  // most `limit` for room; false if the record was not taken.
  bool replay_for(LogRecord record, std::chrono::nanoseconds limit);
  // Writes every queued record, ends the writer thread and closes the file. Later calls do nothing.
  void close();

 private:
  void write_records();
  void write_line(const std::string& line);

  const std::string path_;
  int fd_ = -1;
  RecordQueue queue_;
  std::thread writer_;
  bool write_failed_ = false;  // writer thread only
};

}  // namespace sensor
