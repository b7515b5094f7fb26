/*
 * Converts bytes to hexadecimal text and parses such text strictly, without skipping separators or
 * accepting a prefix.
 */
#include "sensor/toolbox/hex_text.hpp"

namespace sensor {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // High half first: 0x3F becomes "3f".
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text) {
  // Empty text passes and yields an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    // One bad digit discards the bytes already parsed.
    if (high < 0 || low < 0) return std::nullopt;
    // "a5" gives 10 << 4 | 5, which is 165.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace sensor
