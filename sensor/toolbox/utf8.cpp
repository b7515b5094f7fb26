/*
 * Turns outside bytes into well-formed UTF-8 and cuts text at code point boundaries. The UTF-8
 * decoder copies valid sequences unchanged and the UTF-16 decoder rebuilds code points and
 * re-encodes them; both put U+FFFD where input is malformed instead of failing. The functions
 * share no state beyond constants, so calls are independent.
 */
#include "sensor/toolbox/utf8.hpp"

namespace sensor {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct Lead {
  int continuation_bytes;       // 0: the byte starts no sequence
  std::uint8_t second_lo = 0x80;  // the second byte's range excludes overlongs and surrogates
  std::uint8_t second_hi = 0xBF;
};

// Bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to {0}: continuation bytes, leads that could
// only be overlong, and leads beyond U+10FFFF. ASCII must be handled before the call, since it
// would land there too.
Lead classify(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {1};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0};
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = classify(b);
    std::size_t j = i + 1;  // past the lead byte
    bool complete = lead.continuation_bytes > 0;
    // On failure j stays on the first byte that does not fit, so E2 82 41 gives one U+FFFD and
    // then "A".
    for (int k = 0; complete && k < lead.continuation_bytes; ++k, ++j) {
      const std::uint8_t lo = k == 0 ? lead.second_lo : 0x80;
      const std::uint8_t hi = k == 0 ? lead.second_hi : 0xBF;
      complete = j < bytes.size() && bytes[j] >= lo && bytes[j] <= hi;
      if (!complete) break;
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      // The offending byte is not consumed: it may start the next sequence.
      out += REPLACEMENT;
    }
    i = j;
  }
  return out;
}

namespace {

// Does not reject surrogates; the caller must filter them out, or the output would be ill-formed.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string decode_utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian) {
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    return big_endian ? (bytes[i] << 8) | bytes[i + 1] : bytes[i] | (bytes[i + 1] << 8);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      const std::uint32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A high surrogate without its partner ends here with i just past it, so the unit that
    // followed is decoded on its own.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += REPLACEMENT;
    } else {
      append_code_point(out, u);
    }
  }
  if (i < bytes.size()) out += REPLACEMENT;
  return out;
}

std::string_view utf8_last_chars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0 && seen < count; ++seen) {
    do {
      // Steps back over continuation bytes to a lead byte, so a character is not split. The result
      // is a view into `text` and must not outlive its storage.
      --start;
    } while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80);
  }
  return text.substr(start);
}

}  // namespace sensor
