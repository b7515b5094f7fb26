#include "sensor/hci_adapter/setup_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>

#include "sensor/toolbox/utf8.hpp"

namespace sensor {

namespace {

constexpr std::size_t SETUP_LOG_TAIL = 2000;

bool shell_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  if (std::ranges::all_of(text, shell_safe)) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand as they are.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');  // before the closing quote
    line += '"';
  }
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string trimmed_tail(std::string_view text, std::size_t count) {
  return std::string(utf8_last_chars(trim(text), count));
}

std::string decode_setup_log(std::string_view bytes) {
  const std::span raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string text;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    text = decode_utf16_lossy(raw.subspan(2), bytes[0] == '\xFE');
  } else {
    text = decode_utf8_lossy(raw);
  }
  return trimmed_tail(text, SETUP_LOG_TAIL);
}

std::string _read_setup_log(const std::filesystem::path& log_file) {
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return decode_setup_log(bytes);
}

}  // namespace sensor
