#pragma once
// Facts of the dongle module shared by detection, set-up and the host-stack back end: its log tag,
// environment variables, tools directory and the USB ids of the dongle models.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

inline constexpr std::string_view HCI_ADAPTER_TAG = "HciAdapter";
inline constexpr const char* BACKEND_ENV = "BIOLANE_BLE_BACKEND";
inline constexpr const char* TRANSPORT_ENV = "BIOLANE_BUMBLE_TRANSPORT";

inline constexpr std::uint8_t USB_CLASS_WIRELESS_CONTROLLER = 0xE0;
inline constexpr std::uint8_t USB_SUBCLASS_RF_CONTROLLER = 0x01;
inline constexpr std::uint8_t USB_PROTOCOL_BLUETOOTH_PRIMARY = 0x01;
inline constexpr UsbClass USB_BT_HCI_CLASS_TUPLE{USB_CLASS_WIRELESS_CONTROLLER, USB_SUBCLASS_RF_CONTROLLER,
                                                 USB_PROTOCOL_BLUETOOTH_PRIMARY};
inline constexpr std::uint8_t USB_CLASS_DEVICE = 0x00;  // class defined per interface

using UsbId = std::pair<std::uint16_t, std::uint16_t>;  // vendor id, product id

// Dongle models admitted whatever their class codes; sorted.
inline constexpr std::array<UsbId, 5> KNOWN_DONGLE_IDS{
    {{0x10D7, 0xB008}, {0x10D7, 0xB012}, {0x33FA, 0x0001}, {0x33FA, 0x0010}, {0x33FA, 0x0012}}};
// Controllers known to be unusable, never taken.
inline constexpr std::array<std::uint16_t, 1> EXCLUDED_DONGLE_VIDS{0x0BDA};
inline constexpr std::array<UsbId, 6> EXCLUDED_DONGLE_IDS{
    {{0x2B89, 0x6268}, {0x2B89, 0x6272}, {0x2B89, 0x6275}, {0x2B89, 0x6276}, {0x2B89, 0x6278}, {0x0B05, 0x190E}}};

// BIOLANE_BLE_BACKEND as the kit reads it: blanks around it dropped, lower case ("" when unset).
std::string backend_setting(const char* raw);
// BIOLANE_BUMBLE_TRANSPORT as the kit reads it: blanks around it dropped, case kept.
std::string transport_setting(const char* raw);

bool is_known_dongle(UsbId id);
bool is_excluded_dongle(UsbId id);

// "tools" beside the hci_adapter library: where the set-up scripts lie.
const std::filesystem::path& tools_dir();

}  // namespace sensor
