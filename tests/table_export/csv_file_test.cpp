#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <array>
#include <string>
#include <string_view>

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

// A link planted at the CSV's name never makes the conversion write into the link's target, and a CSV
// it writes is writable by its owner only.
TEST(CsvFileCreation, NeverWritesThroughALinkAndIsWritableByTheOwnerOnly) {
  ScratchDir dir;
  const auto victim = dir.file("theirs.txt");
  { std::ofstream(victim) << "theirs"; }
  std::filesystem::create_symlink(victim, dir.file("linked.csv"));
  try {
    CsvFile csv(dir.file("linked.csv"), dir.file("capture.bin"));
    csv.write_row(std::array{std::string_view("a")});
    csv.close();
  } catch (const std::system_error&) {
    // refusing is as good as replacing the link
  }
  EXPECT_EQ(read_text(victim), "theirs");

  const ::mode_t umask_before = ::umask(0);
  {
    CsvFile csv(dir.file("own.csv"), dir.file("capture.bin"));
    csv.write_row(std::array{std::string_view("a")});
    csv.close();
  }
  ::umask(umask_before);
  EXPECT_EQ(std::filesystem::status(dir.file("own.csv")).permissions(), std::filesystem::perms(0644));
}

}  // namespace
}  // namespace sensor::test
