/*
 * Moves records from logging threads to disk through one queue and one thread per file. emit() and
 * replay_for() only queue; write_records() takes batches on the writer thread, formats each record
 * and writes it. close() shuts the queue, waits until the thread has drained it, and lets go of
 * the descriptor last, since the thread writes to it until then.
 */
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

void report_on_stderr(std::string_view text) { fmt::print(stderr, "journal: {}\n", text); }

LogFile::LogFile(const std::string& path, std::size_t queue_capacity)
    : LogFile(path, open_for_append(path, true), queue_capacity) {}

LogFile::LogFile(std::string path, UniqueFd fd, std::size_t queue_capacity)
    : path_(std::move(path)), fd_(std::move(fd)), queue_(queue_capacity) {
  // Started in the body, when all members are initialised: write_failed_ is declared after
  // writer_, so a thread started from the initialiser list could use it too early.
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
  fd_.reset();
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
  const int err = write_all(fd_.get(), line.data(), line.size());
  if (err == 0) return;
  // The journal cannot log about its own file; say it once where a person may see it.
  if (!write_failed_) report_on_stderr(fmt::format("cannot write {}: {}", path_, std::generic_category().message(err)));
  write_failed_ = true;
}

}  // namespace sensor
