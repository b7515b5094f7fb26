#include "sensor/toolbox/pytext.hpp"

#include <fmt/format.h>

#include <cmath>

namespace sensor {

std::string py_bool(bool v) { return v ? "True" : "False"; }

std::string py_float(double v) {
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

}  // namespace sensor
