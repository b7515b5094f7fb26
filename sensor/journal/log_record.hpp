#pragma once
// One journal record and the one line it becomes in a log file.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sensor {

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int level = 0;
  // Channel names belong to channels, which live as long as the process.
  std::string_view channel;
  std::string text;       // "[tag] msg"
  std::string exception;  // "<type>: <what()>" for exception lines, else empty
};

// "DEBUG", "DATA", "INFO", "WARNING", "ERROR", or "Level <n>" for any other number.
std::string level_name(int level);

// "YYYY-mm-dd HH:MM:SS.mmm [LEVEL] [channel] text" in local time, milliseconds cut, not rounded;
// an exception follows on the next line. Ends with a line break. Control characters (and DEL) become
// C escapes, so text from outside cannot split a record or drive a terminal; other bytes, UTF-8
// included, stay as they are.
std::string format_line(const LogRecord& record);

// "1 log line", "3 log lines".
std::string log_lines_text(std::size_t count);

// The line that tells how many records a full queue or buffer of a log dropped: a warning of `channel`
// stamped `time`, "[Journal] <count> log lines dropped: <why>".
LogRecord dropped_lines_record(std::chrono::system_clock::time_point time, std::string_view channel, std::size_t count,
                               std::string_view why);

// Local time as YYYYMMDD_HHMMSS, for file names.
std::string file_timestamp(std::chrono::system_clock::time_point time);

}  // namespace sensor
