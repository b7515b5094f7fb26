#pragma once
// How the worker opens a dongle's transport for the dongle back end: a USB controller named by any
// accepted address (usb_address.hpp; an old "vid:pid#index" spec is translated to its slot first), found
// on the bus with the interface that holds it, or an H4 socket.

#include <functional>
#include <memory>
#include <string>

#include "duver/dongle/dongle_transport.hpp"
#include "sensor/hci_adapter/usb_bus.hpp"
#include "sensor/hci_adapter/usb_address.hpp"

namespace sensor {

// Opens the controller a USB address was resolved to. Throws with the reason.
using UsbTargetOpener = std::function<duver::dongle::OpenedTransport(
    const std::shared_ptr<EventLoop>& loop, const std::string& address, const UsbTarget& target)>;

// USB addresses resolved on `open_bus` and opened by `open_target`; H4 transports through their socket.
// A failed USB open is logged with the dongle spec as given and as resolved, and the error goes on
// unchanged.
duver::dongle::TransportOpener usb_dongle_opener(UsbBusFactory open_bus, UsbTargetOpener open_target);

// Why the dongle `cfg` names is not there to open: no device that a USB address may take on `open_bus`
// (bus and ids as the opener resolves them), no socket at an H4 path. Empty when it is there.
std::string dongle_absence(const duver::dongle::BumbleTransportCfg& cfg, const UsbBusFactory& open_bus);

// The USB bus through libusb.
duver::dongle::OpenedTransport open_dongle_transport(const std::shared_ptr<EventLoop>& loop,
                                                      const duver::dongle::BumbleTransportCfg& cfg);

// Simulated dongles (sim_dongle_bus.hpp): a USB address names the H4 socket of its slot in `dir`.
duver::dongle::TransportOpener simulated_dongle_opener(std::string dir);

}  // namespace sensor
