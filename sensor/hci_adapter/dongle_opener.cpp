#include "sensor/hci_adapter/dongle_opener.hpp"

#include <fmt/format.h>

#include "duver/dongle/link_log.hpp"
#include "hci/usb_transport.hpp"
#include "sensor/hci_adapter/legacy_dongle_name.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

using duver::dongle::BumbleTransportCfg;
using duver::dongle::OpenedTransport;
using duver::dongle::TransportScheme;

OpenedTransport open_dongle_transport(const std::shared_ptr<EventLoop>& loop, const BumbleTransportCfg& cfg) {
  if (cfg.scheme != TransportScheme::usb) return duver::dongle::open_h4_socket(loop, cfg);
  const std::string spec = cfg.rest.value_or("");
  const std::string translated = _translate_usb_spec_to_topology(spec);
  if (translated != spec)
    Journal::d(duver::dongle::TAG, [&] { return fmt::format("open USB transport: usb:{} -> usb:{}", spec, translated); });
  try {
    auto transport = hci::UsbTransport::open(loop, translated);
    const auto vid = transport->vendor_id(), pid = transport->product_id();
    return {std::move(transport), vid, pid};
  } catch (const std::exception& e) {
    Journal::w(duver::dongle::TAG, fmt::format("open USB transport failed: usb:{} (resolved usb:{}): {}", spec, translated, e.what()));
    throw;
  }
}

duver::dongle::TransportOpener simulated_dongle_opener(std::string dir) {
  return [dir](const std::shared_ptr<EventLoop>& loop, const BumbleTransportCfg& cfg) {
    if (cfg.scheme != TransportScheme::usb) return open_dongle_transport(loop, cfg);
    std::string port = cfg.rest.value_or("");
    if (!port.empty() && port.back() == '!') port.pop_back();
    return duver::dongle::open_h4_socket(loop, BumbleTransportCfg{TransportScheme::h4, dir + "/" + port});
  };
}

}  // namespace sensor
