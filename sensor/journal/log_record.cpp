/*
 * Turns records into log file text and times into stamps for file names. Both kinds of stamp go
 * through local_tm(), so they agree on local time. A notice of dropped lines is built as an
 * ordinary record, so it goes through format_line() like the rest.
 */
#include "sensor/journal/log_record.hpp"

#include <ctime>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/path_text.hpp"

namespace sensor {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime(), because the writer threads of several files
  // may format at once.
  localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case 10: return "DEBUG";
    case 15: return "DATA";
    case 20: return "INFO";
    case 30: return "WARNING";
    case 40: return "ERROR";
    default: return fmt::format("Level {}", level);
  }
}

std::string format_line(const LogRecord& record) {
  const std::tm tm = local_tm(record.time);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch());
  // The added 1000 keeps times before 1970 in range: 1234 gives 234, and -1 gives 999 instead of
  // -1.
  const auto millis = static_cast<int>(((since_epoch.count() % 1000) + 1000) % 1000);
  std::string line;
  // Stamp, brackets, longest named level and line break take 38 of the 48 spare bytes; escapes or
  // an exception may still grow the line.
  line.reserve(record.text.size() + record.channel.size() + 48);
  fmt::format_to(std::back_inserter(line), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} [{}] [",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                 level_name(record.level));
  append_printable(line, record.channel);  // device channels carry a caller's MAC text
  line += "] ";
  append_printable(line, record.text);
  if (!record.exception.empty()) {
    // Added outside append_printable(), which would escape it.
    line.push_back('\n');
    append_printable(line, record.exception);
  }
  line.push_back('\n');
  return line;
}

std::string log_lines_text(std::size_t count) { return fmt::format("{} log line{}", count, count == 1 ? "" : "s"); }

LogRecord dropped_lines_record(std::chrono::system_clock::time_point time, std::string_view channel, std::size_t count,
                               std::string_view why) {
  return LogRecord{time, Journal::WARNING, channel, fmt::format("[Journal] {} dropped: {}", log_lines_text(count), why), {}};
}

std::string file_timestamp(std::chrono::system_clock::time_point time) {
  const std::tm tm = local_tm(time);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace sensor
