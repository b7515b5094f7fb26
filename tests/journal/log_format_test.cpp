/*
 * Checks the exact text that records, level names and file timestamps turn into, using times built
 * from local calendar fields so that no expected string is tied to one time zone.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "sensor/journal/log_record.hpp"
#include "tests/journal/journal_test_support.hpp"

namespace sensor {
namespace {

using namespace std::chrono;

system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Negative lets mktime decide whether daylight saving applies; the 0 left by tm{} would shift
  // summer times by an hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(JournalFormat, ExampleLineWithMillisecondsCutNotRounded) {
  // 7999 microseconds are 7.999 ms: cut gives .007, rounding would give .008.
  const auto time = local_time(2024, 3, 4, 9, 5, 1) + microseconds(7999);
  const LogRecord record{time, 20, "biolane", "[App] hello", {}};
  EXPECT_EQ(format_line(record), "2024-03-04 09:05:01.007 [INFO] [biolane] [App] hello\n");
  EXPECT_TRUE(test::parse_line("2024-03-04 09:05:01.007 [INFO] [biolane] [App] hello"));
}

TEST(JournalFormat, LevelNames) {
  // 25 has no name of its own and falls back to the numeric form, which line_pattern() also
  // accepts.
  const std::pair<int, const char*> cases[] = {
      {10, "DEBUG"}, {15, "DATA"}, {20, "INFO"}, {30, "WARNING"}, {40, "ERROR"}, {25, "Level 25"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name) << level;
}

TEST(JournalFormat, ControlCharactersCannotSplitARecord) {
  const auto time = local_time(2025, 12, 31, 23, 59, 59);
  // The channel is escaped like the text, while quotes and multi-byte UTF-8 pass unchanged.
  const LogRecord record{time, 30, "biolane.profile.AA\nBB", "[Dev] name=\"x\ny\r\tz\x01\x1b[2J\x7f\" 名字", {}};
  EXPECT_EQ(format_line(record),
            "2025-12-31 23:59:59.000 [WARNING] [biolane.profile.AA\\nBB] "
            "[Dev] name=\"x\\ny\\r\\tz\\x01\\x1b[2J\\x7f\" 名字\n");
}

TEST(JournalFormat, ExceptionFollowsOnItsOwnLine) {
  // Only the break before the exception stays real; the one inside it is escaped.
  const LogRecord record{local_time(2024, 1, 2, 3, 4, 5), 40, "biolane", "[Tag] ", "std::runtime_error: bad\nthing"};
  EXPECT_EQ(format_line(record), "2024-01-02 03:04:05.000 [ERROR] [biolane] [Tag] \nstd::runtime_error: bad\\nthing\n");
}

TEST(JournalFormat, FileTimestamp) {
  EXPECT_EQ(file_timestamp(local_time(2024, 3, 4, 9, 5, 1) + milliseconds(999)), "20240304_090501");
}

}  // namespace
}  // namespace sensor
