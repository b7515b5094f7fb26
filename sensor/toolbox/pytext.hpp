#pragma once
// Values printed the way the kit's log and result texts show them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

std::string py_bool(bool v);                         // "True" / "False"
inline constexpr std::string_view py_none = "None";  // an absent value
std::string py_float(double v);                      // shortest round trip: "25.0", "0.1", "1e-05", "inf"
std::string py_str_repr(std::string_view s);         // 'text' with quotes and backslashes escaped
std::string py_list(const std::vector<std::string>& items);  // ['a', 'b']
std::string fmt_1f(double v);                        // "%.1f"
// An optionally signed decimal integer with blanks around it, as int() reads a text; absent for any
// other text. Values beyond the range saturate.
std::optional<long long> py_int(std::string_view text);

}  // namespace sensor
