#pragma once
// The transport configuration of one dongle: a scheme and the rest of the dongle spec. Its text form
// is the dongle spec itself, the key of the transport cache and the <cfg> of the link log lines.

#include <optional>
#include <string>
#include <string_view>

namespace duver::dongle {

enum class TransportScheme {
  usb,  // a USB controller: "<bus>-<port path>[!]" or "<vid>:<pid>[#<index>][!]"
  h4,   // an H4 byte stream over the UNIX stream socket at the rest (an emulator, a simulated dongle)
};

// "usb" or "h4"; throws std::invalid_argument for any other scheme.
TransportScheme transport_scheme_from_string(std::string_view name);
std::string_view transport_scheme_name(TransportScheme scheme);

struct BumbleTransportCfg {
  TransportScheme scheme = TransportScheme::usb;
  std::optional<std::string> rest;  // none when the dongle spec has nothing after the scheme

  // The dongle spec split at its first ":" (a spec without one is all scheme); throws
  // std::invalid_argument for an unknown scheme.
  static BumbleTransportCfg parse(std::string_view spec);
  // "<scheme>:<rest>", or the scheme alone when there is no rest.
  std::string text() const;
};

}  // namespace duver::dongle
