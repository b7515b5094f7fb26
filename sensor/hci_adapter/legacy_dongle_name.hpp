#pragma once
// Old dongle specs named a dongle by model and position ("vid:pid#index[!]"); the host stack would
// resolve the index in libusb's enumeration order, which is not the kit's. Translation resolves it
// in topological order to the path form ("<bus>-<port path>[!]").

#include <string>
#include <string_view>

#include "sensor/hci_adapter/libusb_bus.hpp"

namespace sensor {

// `spec` is the text after "usb:". Whatever cannot be translated comes back unchanged, so the host
// stack reports the failure its own way. Opens a bus session of its own only for an old-form spec.
std::string _translate_usb_spec_to_topology(std::string_view spec, const UsbBusFactory& open_bus = LibusbBus::open);

}  // namespace sensor
