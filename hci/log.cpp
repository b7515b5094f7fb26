#include "hci/log.hpp"

#include <array>
#include <cctype>
#include <string>

#include "sensor/journal/journal.hpp"

namespace hci {

using sensor::Journal;

bool scan_related(std::string_view tag, std::string_view text) {
  std::string haystack;
  haystack.reserve(tag.size() + 1 + text.size());
  for (const char c : tag) haystack += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  haystack += ' ';
  for (const char c : text) haystack += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::array<std::string_view, 3> kScanWords{"scan", "advertis", "discover"};
  for (const auto word : kScanWords)
    if (haystack.find(word) != std::string::npos) return true;
  return false;
}

void log(int level, std::string_view tag, std::string_view text) {
  if (level < Journal::INFO && !Journal::is_debug_enabled()) return;
  if (scan_related(tag, text)) return Journal::controller(tag, text);
  Journal::route_external(tag, text, level);
}

}  // namespace hci
