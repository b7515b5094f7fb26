#pragma once
// The USB dongle addresses the kit accepts (the text after "usb:"), and the device each names:
//   <bus>-<port>[.<port>...]   the device in that slot
//   <n>                        the n-th dongle (from 0) in bus and port order
//   <vid>:<pid>                the first device with these hexadecimal ids in bus and port order
//   <vid>:<pid>#<n>            the n-th of them (from 0)
// each optionally followed by "!", which takes a device whose class codes are not a Bluetooth
// controller's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

struct UsbAddress {
  std::optional<UsbLocation> location;
  std::optional<UsbId> ids;
  std::optional<std::size_t> index;  // alone: among the dongles; with ids: among those devices
  bool forced = false;
};

// Why an address cannot be used.
class UsbAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws UsbAddressError with the reason.
UsbAddress parse_usb_address(std::string_view text);

// A hexadecimal number as ids were written: blanks around it, an optional sign and 0x prefix,
// single underscores between digits. nullopt when it is none, or too large to be a USB id anyway.
std::optional<std::int64_t> parse_hex_number(std::string_view text);
// Decimal digits only, leading zeros allowed; nullopt when none or too large.
std::optional<std::size_t> parse_decimal_index(std::string_view text);

// The device an address names and the setting that holds its controller.
struct UsbTarget {
  UsbLocation location;
  UsbId ids;
  UsbSetting setting;
};

// Throws UsbError with the reason when the address names no device on `bus` that it may take.
UsbTarget resolve_usb_address(UsbBus& bus, std::string_view text);

// Why a whole transport address ("usb:...", "h4:...") cannot be used; empty when it can.
std::string transport_address_problem(std::string_view transport);

}  // namespace sensor
