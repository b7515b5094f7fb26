/*
 * Turns a stored number into a chip family and a family into its name; an unlisted number yields
 * nothing, an unlisted enum value a placeholder text.
 */
#include "sensor/peer_record/ble_chip_type.hpp"

namespace sensor {

std::optional<BLEChipType> ble_chip_type_from_value(long long value) {
  switch (value) {
    case -1: return BLEChipType::Unknown;
    case 0: return BLEChipType::QRV;
    case 1: return BLEChipType::RFSTAR;
    default: return std::nullopt;
  }
}

std::string_view to_string(BLEChipType type) {
  switch (type) {
    case BLEChipType::Unknown: return "Unknown";
    case BLEChipType::QRV: return "QRV";
    case BLEChipType::RFSTAR: return "RFSTAR";
  }
  return "BLEChipType(?)";
}

}  // namespace sensor
