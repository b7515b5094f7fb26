#pragma once

#include <optional>
#include <string_view>

namespace sensor {

// Chip family of a sensor; its value is what leaves a process or goes into a file.
enum class BLEChipType : int {
  Unknown = -1,
  QRV = 0,
  RFSTAR = 1,
};

// Lookup by stored value; empty for anything but -1, 0 and 1.
std::optional<BLEChipType> ble_chip_type_from_value(long long value);

// The member's identifier, e.g. "RFSTAR".
std::string_view to_string(BLEChipType type);

}  // namespace sensor
