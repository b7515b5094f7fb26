#pragma once
// The operating system whose rules detection and the set-up check follow; tests pass another.

#include <string>

namespace sensor {

enum class HostOs { Linux, Windows, MacOS, Other };

#if defined(_WIN32)
inline constexpr HostOs HOST_OS = HostOs::Windows;
#elif defined(__APPLE__)
inline constexpr HostOs HOST_OS = HostOs::MacOS;
#elif defined(__linux__)
inline constexpr HostOs HOST_OS = HostOs::Linux;
#else
inline constexpr HostOs HOST_OS = HostOs::Other;
#endif

// The running system's lower-case name ("linux", "freebsd", ...).
std::string host_os_name();

}  // namespace sensor
