#pragma once
// Texts the kit is given as paths (log directories and files, capture exports, captures to read, CSVs),
// and texts shown in messages. The system's calls read a path only up to its first NUL byte, so a text
// holding one would name another file, the one in front of the byte: such a text is refused where it
// enters the kit, before anything is made or read at that name. Header-only: the journal, below every
// other library, takes paths too.

#include <optional>
#include <string>
#include <string_view>

namespace sensor {

// Why `text` cannot name a path, or nothing when it can.
inline std::optional<std::string> path_text_refusal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "the path contains a NUL byte";
  return std::nullopt;
}

// Appends `text` with control characters (NUL among them) and DEL as C escapes ("\n", "\x00"), so text
// from outside cannot split a line, drive a terminal or cut a message short; other bytes, UTF-8 included,
// stay as they are.
inline void append_printable(std::string& out, std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xf]);
    }
  }
}

inline std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

}  // namespace sensor
