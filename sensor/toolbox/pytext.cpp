/*
 * Formats values in Python's notation and parses integer text. The formatters build on each other,
 * lists quoting each item as a single string, and the parser returns an empty optional for
 * malformed input.
 */
#include "sensor/toolbox/pytext.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace sensor {

std::string py_bool(bool v) { return v ? "True" : "False"; }

std::string py_float(double v) {
  // Handled first because "nan" and "inf" hold neither '.' nor 'e': the test below would append
  // ".0" to them.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // fmt's shortest form switches to exponents where Python's repr does; Python keeps ".0" on integers.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string py_str_repr(std::string_view s) {
  // Python quotes with ' unless the text holds a ' and no ".
  const char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    // Only the chosen quote is escaped: it's becomes "it's" without a backslash, while a text
    // holding both kinds is put in ' and has each ' escaped.
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_str_repr(items[i]);
  }
  out += ']';
  return out;
}

std::string fmt_1f(double v) { return fmt::format("{:.1f}", v); }

std::optional<long long> py_int(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // std::from_chars accepts a leading '-' but no '+', so the plus is stripped by hand; without
  // this check "+-5" would then parse as -5.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range: on overflow std::from_chars still moves past all the digits, so
  // twenty nines saturate but twenty nines and an "x" are refused.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return text.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace sensor
