#pragma once
// Text from outside (files, other programs' output) made into well-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sensor {

// Well-formed UTF-8 of `bytes`: each maximal ill-formed subsequence becomes one U+FFFD, as the
// Unicode Standard recommends (a truncated sequence is one replacement; a byte that can start
// nothing is one each). Never fails.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string decode_utf8_lossy(std::string_view bytes) {
  return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// UTF-8 of UTF-16 `bytes` in the given byte order: an unpaired surrogate, and an odd last byte,
// become U+FFFD. Never fails.
std::string decode_utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian);

// The last `count` code points of well-formed UTF-8 `text` (all of it when shorter).
std::string_view utf8_last_chars(std::string_view text, std::size_t count);

}  // namespace sensor
