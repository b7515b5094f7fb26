/*
 * Reports the running system's name in lower case, fixed on Windows and taken from uname
 * elsewhere, for example "Darwin" as "darwin".
 */
#include "sensor/hci_adapter/host_os.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cctype>

namespace sensor {

std::string host_os_name() {
#ifdef _WIN32
  return "win32";
#else
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
#endif
}

}  // namespace sensor
