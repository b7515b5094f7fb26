#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "sensor/table_export/csv_file.hpp"
#include "tests/table_export/export_fixture.hpp"

namespace sensor::test {
namespace {

using capture_export::CsvFile;

// A cell is quoted exactly when it holds a comma, a quote, a CR or an LF; quotes inside are doubled.
TEST(CsvFileCells, QuotedOnlyWhereTheyMustBe) {
  struct Case {
    std::string_view cell;
    std::string_view written;
  };
  constexpr std::array cases{
      Case{"", ""},
      Case{"plain text; with other marks: '|[]{}\t", "plain text; with other marks: '|[]{}\t"},
      Case{"a,b", "\"a,b\""},
      Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
      Case{"line\rbreak", "\"line\rbreak\""},
      Case{"line\nbreak", "\"line\nbreak\""},
      Case{",", "\",\""},
  };
  ScratchDir dir;
  const auto path = dir.file("cells.csv");
  CsvFile csv(path, dir.file("capture.bin"));
  std::string expected;
  for (const auto& c : cases) {
    csv.write_row(std::array{c.cell, std::string_view("x")});
    expected.append(c.written).append(",x\r\n");
  }
  csv.close();
  EXPECT_EQ(read_text(path), expected);
}

// A CSV takes the mode the umask leaves of 0644, never more.
TEST(CsvFileCreation, FollowsTheUmask) {
  ScratchDir dir;
  for (const auto& [mask, mode] : {std::pair<::mode_t, unsigned>{077, 0600}, {022, 0644}, {0, 0644}}) {
    const auto path = dir.file(fmt::format("umask-{:o}.csv", mask));
    const ::mode_t before = ::umask(mask);
    {
      CsvFile csv(path, dir.file("capture.bin"));
      csv.write_row(std::array{std::string_view("a")});
      csv.close();
    }
    ::umask(before);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(mode))
        << fmt::format("umask {:o}", mask);
  }
}

}  // namespace
}  // namespace sensor::test
