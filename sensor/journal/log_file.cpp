#include "sensor/journal/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <system_error>

#include "sensor/toolbox/written_file.hpp"

namespace sensor {

LogFile::LogFile(const std::string& path, std::size_t queue_capacity) : path_(path), queue_(queue_capacity) {
  fd_ = open_written_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category());
  writer_ = std::thread([this] { write_records(); });
}

LogFile::~LogFile() { close(); }

void LogFile::emit(LogRecord&& record) { queue_.try_push(std::move(record)); }

bool LogFile::replay_for(LogRecord record, std::chrono::nanoseconds limit) {
  return queue_.push_replayed_for(std::move(record), limit);
}

void LogFile::close() {
  queue_.close();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void LogFile::write_records() {
  pthread_setname_np(pthread_self(), "journal");
  std::deque<LogRecord> batch;
  while (queue_.take(batch)) {
    for (const LogRecord& record : batch) write_line(format_line(record));
    batch.clear();
  }
}

void LogFile::write_line(const std::string& line) {
  const int err = write_all(fd_, line.data(), line.size());
  if (err == 0) return;
  // The journal cannot log about its own file; say it once where a person may see it.
  if (!write_failed_) fmt::print(stderr, "journal: cannot write {}: {}\n", path_, std::generic_category().message(err));
  write_failed_ = true;
}

}  // namespace sensor
