#pragma once
// How the configuration codec reads the loosely typed values of a replay configuration map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sensor/trace_store/bin_config.hpp"

namespace sensor::trace_store::config_values {

// An integer anywhere from INT64_MIN to UINT64_MAX, the widest range a record field holds.
using WideInt = std::variant<std::int64_t, std::uint64_t>;

// True for a true boolean, a non-zero number, a non-empty text, map or sequence.
bool truthy(const ReplayConfig& value);

// The integer `value` stands for (see _clamp_int), saturated to WideInt; absent when it stands for none.
std::optional<WideInt> to_integer(const ReplayConfig& value);

// `value` as a double: numbers, booleans and numeric text (NaN and infinities included).
// Throws std::invalid_argument naming `key` for anything else.
double to_double(const ReplayConfig& value, std::string_view key);

// A text value as it is, any other value as its JSON text.
std::string text_form(const ReplayConfig& value);

}  // namespace sensor::trace_store::config_values
