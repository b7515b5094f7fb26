#pragma once
// Shared by the journal's tests: a scratch directory, log files read back as parsed lines, and a
// fixture that leaves the process-wide journal as it found it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {

inline const std::string kVersionLine = "biolane version: " + Journal::_sdk_version();

// MACs stay registered for the life of the process: each test takes fresh ones.
inline std::string fresh_mac() {
  static std::atomic<int> next{0};
  const int n = next++;
  return fmt::format("AA:BB:CC:DD:{:02X}:{:02X}", n / 256, n % 256);
}

struct ParsedLine {
  std::string time;  // "YYYY-mm-dd HH:MM:SS.mmm"
  std::string level;
  std::string channel;
  std::string text;
};

inline const std::regex& line_pattern() {
  static const std::regex pattern(
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) \[([A-Z]+|Level -?\d+)\] \[([^\]]*)\] (.*)$)");
  return pattern;
}

inline std::optional<ParsedLine> parse_line(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, line_pattern())) return std::nullopt;
  return ParsedLine{m[1], m[2], m[3], m[4]};
}

inline std::vector<std::string> read_raw_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of the file, each of which must match the line format.
inline std::vector<ParsedLine> read_log(const std::filesystem::path& path) {
  std::vector<ParsedLine> parsed;
  for (const std::string& line : read_raw_lines(path)) {
    auto p = parse_line(line);
    EXPECT_TRUE(p.has_value()) << "malformed line in " << path << ": " << line;
    if (p) parsed.push_back(*p);
  }
  return parsed;
}

inline std::vector<std::string> texts_of(const std::vector<ParsedLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  return texts;
}

class JournalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Journal::stop();
    Journal::set_data_log_enabled(false);
    Journal::_debug_enabled = false;  // lets file output come back on without opening a log
    Journal::set_log_dir(dir_.path().string(), true);
    Journal::_debug_enabled = true;
  }
  std::filesystem::path path(const std::string& name) const { return dir_.file(name); }

  ScratchDir dir_{"journal"};
};

}  // namespace sensor::test
