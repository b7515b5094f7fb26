#pragma once

#include <string_view>

namespace sensor {

// States of a device handle. Invalid is defined but set by nothing.
enum class DeviceStateEx : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Ready = 3,
  Disconnecting = 4,
  Invalid = 5,
};

// The member's identifier, e.g. "Ready", for log lines.
std::string_view to_string(DeviceStateEx state);

}  // namespace sensor
