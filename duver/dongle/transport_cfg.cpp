/*
 * Splits a dongle spec into scheme and rest and joins them again; scheme names are matched with
 * case.
 */
#include "duver/dongle/transport_cfg.hpp"

#include <stdexcept>

namespace duver::dongle {

TransportScheme transport_scheme_from_string(std::string_view name) {
  if (name == "usb") return TransportScheme::usb;
  if (name == "h4") return TransportScheme::h4;
  throw std::invalid_argument("unknown transport scheme: " + std::string(name));
}

std::string_view transport_scheme_name(TransportScheme scheme) { return scheme == TransportScheme::usb ? "usb" : "h4"; }

BumbleTransportCfg BumbleTransportCfg::parse(std::string_view spec) {
  // Only the first colon splits: "h4:/run/a:b" gives the rest "/run/a:b". Both "usb" and "usb:"
  // leave rest unset, so text() returns "usb" for either.
  const auto colon = spec.find(':');
  const std::string_view scheme = spec.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
  BumbleTransportCfg cfg;
  // Throws for an unknown scheme, an empty spec included.
  cfg.scheme = transport_scheme_from_string(scheme);
  if (!rest.empty()) cfg.rest = std::string(rest);
  return cfg;
}

std::string BumbleTransportCfg::text() const {
  std::string out(transport_scheme_name(scheme));
  if (rest) out += ":" + *rest;
  return out;
}

}  // namespace duver::dongle
