/*
 * Compares the Python-style text helpers with exact expected values from tables, in both
 * directions: values printed as text and text read as integers.
 */
#include <gtest/gtest.h>

#include "sensor/toolbox/pytext.hpp"

namespace sensor {
namespace {

TEST(PyText, FloatsPrintLikePythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {25.0, "25.0"}, {0.1, "0.1"},     {1e-05, "1e-05"},          {0.0001, "0.0001"},
      {-2.5, "-2.5"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.0, "0.0"},
      {15.625, "15.625"}, {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(py_float(v), text) << text;
}

TEST(PyText, BoolsListsAndFixedPoint) {
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_bool(false), "False");
  EXPECT_EQ(py_none, "None");
  EXPECT_EQ(py_list({"a", "b"}), "['a', 'b']");
  EXPECT_EQ(py_list({}), "[]");
  // A text with only a single quote goes into double quotes; with both kinds it stays in single
  // quotes and the inner single one is escaped.
  EXPECT_EQ(py_list({"it's", "a\"b'c"}), "[\"it's\", 'a\"b\\'c']");
  // 2.25 is exact in binary, so this is a true tie, and it goes to the even digit.
  EXPECT_EQ(fmt_1f(2.25), "2.2");
  EXPECT_EQ(fmt_1f(3.0), "3.0");
}

TEST(PyText, IntegersAsIntReadsATextOrNone) {
  // Too large a number saturates at the 64-bit maximum instead of giving no value.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"2", 2},         {" 500 ", 500},   {"+7", 7},        {"-3", -3},         {"\t12\n", 12},
      {"2.7", {}},      {"x", {}},        {"", {}},         {" ", {}},          {"+-5", {}},
      {"--5", {}},      {"5 5", {}},      {"99999999999999999999", 9223372036854775807LL},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(py_int(text), value) << text;
}

}  // namespace
}  // namespace sensor
