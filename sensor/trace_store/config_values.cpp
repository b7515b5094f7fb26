/*
 * Turns the loosely typed values of a configuration map into the integers, doubles and texts a
 * record field can hold. An integer goes through two stages: the value is first read into a 64-bit
 * signed or unsigned number that saturates at its limits, then narrowed to the caller's range. A
 * value that stands for no integer becomes 0 before that narrowing, while a failed conversion to
 * double throws with the key's name. The functions share no state, so they can be called in any
 * order.
 */
#include "sensor/trace_store/config_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace sensor::trace_store::config_values {

namespace {

using json = ReplayConfig;

// The result is a view into the caller's text, so it lasts no longer than that text does.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  // Without this return, blank text would pass npos to substr as its start, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Decimal text with an optional sign; digits beyond the 64-bit range saturate.
std::optional<WideInt> parse_decimal(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // One sign is taken at most: "+-5" leaves "-5", whose '-' then fails the digit check.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Empty text, blanks and a lone sign all end here as no number, not as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // still gives UINT64_MAX, while 6 saturates. The loop goes on after that, so a later non-digit
    // still rejects the text.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) saturated = true;
    if (!saturated) magnitude = magnitude * 10 + digit;
  }
  if (saturated) magnitude = std::numeric_limits<std::uint64_t>::max();
  if (!negative) return WideInt{magnitude};
  constexpr std::uint64_t int64_min_magnitude = std::uint64_t{1} << 63;
  // A magnitude of 2^63 is INT64_MIN itself but does not fit int64 before negation, so it is
  // answered here together with the larger ones.
  if (magnitude >= int64_min_magnitude) return WideInt{std::numeric_limits<std::int64_t>::min()};
  return WideInt{-static_cast<std::int64_t>(magnitude)};
}

// Truncates toward zero; values beyond the 64-bit ranges saturate, so no cast is out of range.
std::optional<WideInt> truncate(double d) {
  // NaN and the infinities count as no integer, so infinity ends up as 0 in _clamp_int and not as
  // the upper limit.
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  constexpr double two_pow_64 = 18446744073709551616.0;
  constexpr double minus_two_pow_63 = -9223372036854775808.0;
  // UINT64_MAX has no exact double and would round up to 2^64, hence the >= against 2^64. The
  // lower limit -2^63 is exact, so < is enough there.
  if (t >= two_pow_64) return WideInt{std::numeric_limits<std::uint64_t>::max()};
  if (t < minus_two_pow_63) return WideInt{std::numeric_limits<std::int64_t>::min()};
  if (t < 0) return WideInt{static_cast<std::int64_t>(t)};
  return WideInt{static_cast<std::uint64_t>(t)};
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  // from_chars takes no leading '+'.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "1.5x" stops early and is refused, as is a number out of double's
  // range such as "1e999".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Text counts by its length alone, so "0" and "false" are both true.
bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
    case json::value_t::object:
    case json::value_t::array:
      return !value.empty();
  }
  return false;
}

// A fraction is cut off only when the value is a number: 3.7 gives 3, but the text "3.7" gives
// nothing because '.' is not a digit.
std::optional<WideInt> to_integer(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return WideInt{std::int64_t{value.get<bool>() ? 1 : 0}};
    case json::value_t::number_integer:
      return WideInt{value.get<std::int64_t>()};
    case json::value_t::number_unsigned:
      return WideInt{value.get<std::uint64_t>()};
    case json::value_t::number_float:
      return truncate(value.get<double>());
    case json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Null, maps, sequences, binary values and unreadable text all leave the result empty and meet in
// the one throw below.
double to_double(const json& value, std::string_view key) {
  std::optional<double> result;
  switch (value.type()) {
    case json::value_t::boolean:
      result = value.get<bool>() ? 1.0 : 0.0;
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      result = value.get<double>();
      break;
    case json::value_t::string:
      result = parse_double(value.get_ref<const std::string&>());
      break;
    default:
      break;
  }
  if (!result) {
    throw std::invalid_argument(fmt::format("{}: could not convert {} to float", key, text_form(value)));
  }
  return *result;
}

std::string text_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Ill-formed UTF-8 inside the value is replaced, since the library's default handler would throw
  // on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sensor::trace_store::config_values

namespace sensor::trace_store {

template <std::integral T>
T _clamp_int(const ReplayConfig& value, T lo, T hi) {
  const auto converted = config_values::to_integer(value).value_or(config_values::WideInt{std::int64_t{0}});
  return std::visit(
      [&](auto x) -> T {
        // cmp_less compares true values across signedness. A plain < would turn -5 into a huge
        // unsigned number when T is uint64. After both tests the cast fits: for 0 to 255, 300
        // gives 255 and -5 gives 0.
        if (std::cmp_less(x, lo)) return lo;
        if (std::cmp_greater(x, hi)) return hi;
        return static_cast<T>(x);
      },
      converted);
}

// The template's body is in this source file, so a caller elsewhere links only with the types
// listed here. A new field type needs its own line.
template std::uint8_t _clamp_int<std::uint8_t>(const ReplayConfig&, std::uint8_t, std::uint8_t);
template std::uint16_t _clamp_int<std::uint16_t>(const ReplayConfig&, std::uint16_t, std::uint16_t);
template std::int32_t _clamp_int<std::int32_t>(const ReplayConfig&, std::int32_t, std::int32_t);
template std::int64_t _clamp_int<std::int64_t>(const ReplayConfig&, std::int64_t, std::int64_t);
template std::uint64_t _clamp_int<std::uint64_t>(const ReplayConfig&, std::uint64_t, std::uint64_t);

std::string _pack_cstr(const ReplayConfig& value, std::size_t size) {
  // A size of 0 must leave before size - 1 wraps around to the largest size_t. Null becomes empty
  // text, not the word "null".
  if (value.is_null() || size == 0) return {};
  std::string bytes = config_values::text_form(value);
  // One byte stays free for the terminator, so a field of 8 keeps at most 7 bytes of text.
  if (bytes.size() > size - 1) bytes.resize(size - 1);
  return bytes;
}

}  // namespace sensor::trace_store
