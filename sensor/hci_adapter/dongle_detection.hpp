#pragma once
// Finding the USB Bluetooth dongles the kit can drive, each named by its place on the bus, so
// that plugging or pulling one never renames another.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sensor/hci_adapter/host_os.hpp"
#include "sensor/hci_adapter/libusb_bus.hpp"
#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

// "usb:<bus>-<port path>", with "!" for a dongle admitted by its id rather than by its class:
// the host stack's name of one physical slot.
using TransportSpec = std::string;
// "usb:<vid>:<pid>@<bus>:<port path>" (hexadecimal ids in lower case), never with "!".
using TopologyId = std::string;
using TopologyMap = std::map<TransportSpec, TopologyId>;

// "usb:1-1=usb:10d7:b012@1:1, ...": the map as the worker's log shows it.
std::string topology_text(const TopologyMap& topology);

struct DongleDetection {
  std::vector<TransportSpec> specs;  // sorted by bus, then port path
  TopologyMap topology;              // one entry per dongle name
  friend bool operator==(const DongleDetection&, const DongleDetection&) = default;
};

// The usable dongles on `bus`, which stays open. nullopt when detection failed (logged): which
// dongles are present is then unknown, which is not the same as none.
std::optional<DongleDetection> detect_usb_dongle_specs(UsbBus& bus, HostOs os = HOST_OS);
// The same on a bus session of its own, closed again before it returns.
std::optional<DongleDetection> detect_usb_dongle_specs(const UsbBusFactory& open_bus = LibusbBus::open,
                                                       HostOs os = HOST_OS);

// Whether `device` is a Bluetooth HCI controller by its class codes; errors give false.
bool _device_is_bluetooth_hci(const UsbDevice& device);

// The setting that holds the device's controller: the first alternate setting of Bluetooth HCI class,
// else the first setting listed (a controller by its device class, or one taken by force). Throws
// UsbError when the configurations cannot be read.
UsbSetting controller_setting(const UsbDevice& device);

// Whether the kit may take `device`: it opens (access denied is fine on Windows, where the holder
// may be the kit itself; macOS opens nothing), and no kernel driver holds it unless it is a known
// dongle model. A refused adapter is logged.
bool _device_usable(const UsbDevice& device, const UsbDescriptor& descriptor, HostOs os);

// Whether a dongle of a known model is on the bus, usable or not; nothing is opened. Never fails:
// errors give false (logged).
bool _known_dongle_plugged(const UsbBusFactory& open_bus = LibusbBus::open);

// The host stack's path form of a slot: the bus, "-" and the port numbers joined by ".".
std::string usb_path_text(const UsbLocation& location);

}  // namespace sensor
