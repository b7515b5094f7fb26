/*
 * Formats handles, addresses, reason codes and caught exceptions as short text for log lines,
 * giving a placeholder or an empty result where there is nothing to show.
 */
#include "duver/dongle/link_log.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "hci/packet.hpp"

namespace duver::dongle {

std::string _format_conn_handle(std::optional<std::int64_t> handle) {
  if (!handle) return "?";
  return fmt::format("0x{:04X}", *handle);
}

std::optional<std::string> _address_to_log_mac(std::optional<std::string_view> address) {
  if (!address || address->empty()) return std::nullopt;
  // Without a "/" find() gives npos and the whole address is kept.
  std::string_view text = address->substr(0, address->find('/'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Six two-digit groups and five separators make 17. Only the length is tested, not the
  // characters.
  if (text.size() != 17) return std::nullopt;
  std::string mac(text);
  std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return mac;
}

std::string reason_text(std::uint8_t reason) { return fmt::format("0x{:02X} ({})", reason, hci::error_name(reason)); }

std::string error_type_name(const std::exception_ptr& e) {
  try {
    // Rethrowing is the way to reach the object behind the pointer; e must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    int status = 0;
    char* readable = abi::__cxa_demangle(typeid(x).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : typeid(x).name();
    std::free(readable);
    // Namespaces and template arguments say nothing the log reader needs.
    if (const auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
    // Has to follow the template cut: "a::B<c::D>" becomes "a::B" and then "B", while cutting at
    // the last "::" first would leave "D>".
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
  } catch (...) {
    return "unknown";
  }
}

// Anything not derived from std::exception gives an empty text here, where error_type_name says
// "unknown".
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

}  // namespace duver::dongle
