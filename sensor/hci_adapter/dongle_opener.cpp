/*
 * Builds the functions that turn a transport configuration into an open transport. A USB spec is
 * first translated from the old form, then resolved on a short-lived bus session, and the
 * resulting target goes to the given open function; other schemes go straight to an H4 socket. The
 * real and the simulated opener differ just in the bus factory and that last function.
 * dongle_absence follows the same resolving steps without opening the device.
 */
#include "sensor/hci_adapter/dongle_opener.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "duver/dongle/link_log.hpp"
#include "hci/usb_transport.hpp"
#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/hci_adapter/legacy_dongle_name.hpp"
#include "sensor/hci_adapter/libusb_bus.hpp"
#include "sensor/hci_adapter/sim_dongle_bus.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

using duver::dongle::BumbleTransportCfg;
using duver::dongle::OpenedTransport;
using duver::dongle::TransportScheme;

namespace {

// The device a USB address names on the bus, an old "vid:pid#index" spec taken as the slot it names
// now. The bus is closed again before the device is opened: a transport opens its own session.
UsbTarget locate_usb_dongle(const std::string& translated, const UsbBusFactory& open_bus) {
  const auto bus = open_bus();
  return resolve_usb_address(*bus, translated);
}

}  // namespace

// Both callables are moved into the returned function, which therefore depends on nothing of the
// caller's and can be called repeatedly, with a fresh lookup on each call.
duver::dongle::TransportOpener usb_dongle_opener(UsbBusFactory open_bus, UsbTargetOpener open_target) {
  return [open_bus = std::move(open_bus), open_target = std::move(open_target)](
             const std::shared_ptr<EventLoop>& loop, const BumbleTransportCfg& cfg) -> OpenedTransport {
    if (cfg.scheme != TransportScheme::usb) return duver::dongle::open_h4_socket(loop, cfg);
    const std::string spec = cfg.rest.value_or("");
    const std::string translated = _translate_usb_spec_to_topology(spec, open_bus);
    if (translated != spec)
      Journal::d(duver::dongle::TAG, [&] { return fmt::format("open USB transport: usb:{} -> usb:{}", spec, translated); });
    try {
      return open_target(loop, translated, locate_usb_dongle(translated, open_bus));
    } catch (const std::exception& e) {
      Journal::w(duver::dongle::TAG, fmt::format("open USB transport failed: usb:{} (resolved usb:{}): {}", spec, translated, e.what()));
      // A bare rethrow keeps the exception's own type for the caller.
      throw;
    }
  };
}

std::string dongle_absence(const BumbleTransportCfg& cfg, const UsbBusFactory& open_bus) {
  const std::string rest = cfg.rest.value_or("");
  if (cfg.scheme != TransportScheme::usb) {
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a socket counts as one.
    if (::stat(rest.c_str(), &st) != 0) return fmt::format("no socket at {}: {}", rest, std::strerror(errno));
    return S_ISSOCK(st.st_mode) ? std::string() : fmt::format("{} is not a socket", rest);
  }
  try {
    // The target is dropped, since a throw is the sole sign of absence. A dongle that is plugged
    // in but cannot be opened still counts as there.
    locate_usb_dongle(_translate_usb_spec_to_topology(rest, open_bus), open_bus);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

OpenedTransport open_dongle_transport(const std::shared_ptr<EventLoop>& loop, const BumbleTransportCfg& cfg) {
  static const duver::dongle::TransportOpener opener =
      usb_dongle_opener(LibusbBus::open, [](const std::shared_ptr<EventLoop>& l, const std::string& address, const UsbTarget& t) {
        // The slot carries both the address text and the resolved bus, ports and interface
        // setting.
        const hci::UsbSlot slot{address, t.location.bus, t.location.ports, t.setting.interface, t.setting.alternate};
        auto transport = hci::UsbTransport::open(l, slot);
        return OpenedTransport{std::move(transport), t.ids.first, t.ids.second};
      });
  return opener(loop, cfg);
}

duver::dongle::TransportOpener simulated_dongle_opener(std::string dir) {
  return usb_dongle_opener(SimDongleBus::factory(dir), [dir](const std::shared_ptr<EventLoop>& loop, const std::string&,
                                                             const UsbTarget& t) {
    // With dir "/tmp/sim" and a device in slot 1-2, the socket is "/tmp/sim/1-2".
    return duver::dongle::open_h4_socket(loop, BumbleTransportCfg{TransportScheme::h4, dir + "/" + usb_path_text(t.location)});
  });
}

}  // namespace sensor
