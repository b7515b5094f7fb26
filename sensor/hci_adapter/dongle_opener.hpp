#pragma once
// How the worker opens a dongle's transport for the dongle back end: a USB controller by its place
// on the bus (an old "vid:pid#index" spec is translated to that form first), or an H4 socket.

#include <memory>
#include <string>

#include "duver/dongle/dongle_transport.hpp"
#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

// USB transports through libusb, H4 transports through their socket. A failed USB open is logged
// with the dongle spec as given and as resolved, and the error goes on unchanged.
duver::dongle::OpenedTransport open_dongle_transport(const std::shared_ptr<EventLoop>& loop,
                                                      const duver::dongle::BumbleTransportCfg& cfg);

// Simulated dongles: a USB spec names the H4 socket of the same name in `dir` (the "!" dropped);
// other schemes open as open_dongle_transport does.
duver::dongle::TransportOpener simulated_dongle_opener(std::string dir);

}  // namespace sensor
