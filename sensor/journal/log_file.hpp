#pragma once
// One open log file with its record queue and its writer thread, the only thread that writes the file.
// Each line goes out in one write(2) on an O_APPEND descriptor, so processes that append to the same
// file never tear each other's lines.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "sensor/journal/log_channel.hpp"
#include "sensor/journal/record_queue.hpp"
#include "sensor/toolbox/unique_fd.hpp"

namespace sensor {

// Says on stderr, where a person may see it, what the journal cannot say through its own files:
// "journal: <text>".
void report_on_stderr(std::string_view text);

class LogFile : public LogSink {
 public:
  // Opens `path` for appending, creating it if missing, and starts the writer thread. Throws
  // std::system_error when the file cannot be opened or is none the kit may write into (RefusedFile:
  // a link, anything but a regular file, another user's file or one others may write).
  LogFile(const std::string& path, std::size_t queue_capacity);
  // Writes to `fd`, the file at `path` that the caller opened.
  LogFile(std::string path, UniqueFd fd, std::size_t queue_capacity);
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
  UniqueFd fd_;
  RecordQueue queue_;
  std::thread writer_;
  bool write_failed_ = false;  // writer thread only
};

}  // namespace sensor
