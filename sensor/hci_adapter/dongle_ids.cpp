/*
 * Cleans environment values, checks USB ids against fixed tables and finds the tools directory.
 * backend_setting trims through transport_setting before lowering the case, so both treat blanks
 * alike.
 */
#include "sensor/hci_adapter/dongle_ids.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sensor {

std::string transport_setting(const char* raw) {
  const std::string s = raw ? raw : "";
  // For "  usb \n" first is 2 and the last non-blank is at 4, so 3 characters are kept.
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string backend_setting(const char* raw) {
  std::string s = transport_setting(raw);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_known_dongle(UsbId id) { return std::ranges::find(KNOWN_DONGLE_IDS, id) != KNOWN_DONGLE_IDS.end(); }

bool is_excluded_dongle(UsbId id) {
  return std::ranges::find(EXCLUDED_DONGLE_VIDS, id.first) != EXCLUDED_DONGLE_VIDS.end() ||
         std::ranges::find(EXCLUDED_DONGLE_IDS, id) != EXCLUDED_DONGLE_IDS.end();
}

const std::filesystem::path& tools_dir() {
  // The path is worked out on the first call and kept; if the initializer throws, the next call
  // tries again.
  static const std::filesystem::path dir = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&tools_dir), &info) == 0 || !info.dli_fname) {
      throw std::runtime_error("cannot locate the hci_adapter library");
    }
    return std::filesystem::weakly_canonical(std::filesystem::absolute(info.dli_fname)).parent_path() / "tools";
  }();
  return dir;
}

}  // namespace sensor
