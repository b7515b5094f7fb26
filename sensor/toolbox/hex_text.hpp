#pragma once
// Bytes as hexadecimal text and back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// Two lower-case digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Empty for an odd length or a character that is not a hexadecimal digit (either case).
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text);

}  // namespace sensor
