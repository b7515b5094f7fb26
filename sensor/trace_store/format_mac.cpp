#include "sensor/trace_store/format_mac.hpp"

namespace sensor::trace_store {

namespace {
// ASCII only, whatever the process locale.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string format_mac(std::string_view address, std::string_view sep) {
  std::string raw;
  for (const char c : address) {
    if (is_hex_digit(c)) raw.push_back(c);
  }
  if (raw.size() != 12) return std::string(address);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    if (i > 0) out += sep;
    out.append(raw, i, 2);
  }
  // The separator is upper-cased with the digits.
  for (char& c : out) c = to_upper(c);
  return out;
}

}  // namespace sensor::trace_store
