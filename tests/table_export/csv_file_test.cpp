#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sensor::test
