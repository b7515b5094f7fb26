#include "sensor/hci_adapter/usb_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "duver/dongle/transport_cfg.hpp"
#include "sensor/hci_adapter/dongle_detection.hpp"

namespace sensor {

namespace {

constexpr std::size_t MAX_PORTS = 7;  // USB has at most seven tiers below the root hub

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bus or port number: decimal, 1 to 255 as USB numbers them.
std::uint8_t topology_number(std::string_view text, std::string_view what) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
    throw UsbAddressError(fmt::format("'{}' is not a {} number", text, what));
  if (ec == std::errc::result_out_of_range || value < 1 || value > 255)
    throw UsbAddressError(fmt::format("{} number {} is out of range (1-255)", what, text));
  return static_cast<std::uint8_t>(value);
}

UsbLocation parse_location(std::string_view text) {
  const auto dash = text.find('-');
  UsbLocation location;
  location.bus = topology_number(text.substr(0, dash), "bus");
  std::string_view rest = text.substr(dash + 1);
  for (;;) {
    const auto dot = rest.find('.');
    if (location.ports.size() == MAX_PORTS) throw UsbAddressError(fmt::format("more than {} port numbers", MAX_PORTS));
    location.ports.push_back(topology_number(rest.substr(0, dot), "port"));
    if (dot == std::string_view::npos) return location;
    rest.remove_prefix(dot + 1);
  }
}

std::uint16_t usb_id(std::string_view text, std::string_view what) {
  const auto value = parse_hex_number(text);
  if (!value || *value < 0 || *value > 0xFFFF)
    throw UsbAddressError(fmt::format("{} id '{}' is not a hexadecimal number of 16 bits", what, text));
  return static_cast<std::uint16_t>(*value);
}

std::size_t index_of(std::string_view text) {
  const auto index = parse_decimal_index(text);
  if (!index) throw UsbAddressError(fmt::format("'{}' is not an index (a decimal number)", text));
  return *index;
}

std::string ids_text(UsbId ids) { return fmt::format("{:04x}:{:04x}", ids.first, ids.second); }

struct Listed {
  std::unique_ptr<UsbDevice> device;
  UsbDescriptor descriptor;
  UsbLocation location;
};

// The devices that can be described, in bus and port order.
std::vector<Listed> listed_in_order(UsbBus& bus) {
  std::vector<Listed> out;
  for (auto& device : bus.devices()) {
    try {
      const UsbDescriptor descriptor = device->descriptor();
      UsbLocation location = device->location();
      out.push_back({std::move(device), descriptor, std::move(location)});
    } catch (const UsbError&) {
      // a device that cannot be described is named by no address
    }
  }
  std::ranges::stable_sort(out, std::less<>{}, &Listed::location);
  return out;
}

UsbId ids_of(const UsbDescriptor& d) { return {d.vendor_id, d.product_id}; }

const Listed& nth(const std::vector<const Listed*>& matches, std::size_t index, std::string_view what) {
  if (index >= matches.size())
    throw UsbError(fmt::format("no {} #{} on the USB bus ({} found)", what, index, matches.size()));
  return *matches[index];
}

}  // namespace

std::optional<std::int64_t> parse_hex_number(std::string_view text) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  bool after_digit = false;
  for (const char c : text) {
    if (c == '_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (value > 0xFFFFFF) return std::nullopt;  // far beyond 16 bits: matches no device
    value = value * 16 + d;
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::size_t> parse_decimal_index(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UsbAddress parse_usb_address(std::string_view text) {
  UsbAddress out;
  if (text.ends_with('!')) {
    out.forced = true;
    text.remove_suffix(1);
  }
  if (text.empty()) throw UsbAddressError("nothing named after \"usb:\"");
  // The host stack's SCO option: the kit drives no voice channel.
  if (text.find("+sco=") != std::string_view::npos) throw UsbAddressError("SCO settings (\"+sco=\") are not supported");
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view rest = text.substr(colon + 1);
    const auto hash = rest.find('#');
    out.ids = UsbId{usb_id(text.substr(0, colon), "vendor"), usb_id(rest.substr(0, hash), "product")};
    if (hash != std::string_view::npos) out.index = index_of(rest.substr(hash + 1));
  } else if (text.find('-') != std::string_view::npos) {
    out.location = parse_location(text);
  } else {
    out.index = index_of(text);
  }
  return out;
}

UsbTarget resolve_usb_address(UsbBus& bus, std::string_view text) {
  UsbAddress address;
  try {
    address = parse_usb_address(text);
  } catch (const UsbAddressError& e) {
    throw UsbError(fmt::format("malformed USB dongle address '{}': {}", text, e.what()));
  }
  const std::vector<Listed> devices = listed_in_order(bus);
  std::vector<const Listed*> matches;
  const Listed* found = nullptr;
  if (address.location) {
    for (const Listed& l : devices)
      if (l.location == *address.location) found = &l;
    if (!found) throw UsbError(fmt::format("no USB device at usb:{}", usb_path_text(*address.location)));
  } else if (address.ids) {
    for (const Listed& l : devices)
      if (ids_of(l.descriptor) == *address.ids) matches.push_back(&l);
    found = &nth(matches, address.index.value_or(0), "USB device " + ids_text(*address.ids));
  } else {
    for (const Listed& l : devices) {
      const UsbId ids = ids_of(l.descriptor);
      if (is_excluded_dongle(ids)) continue;
      if (_device_is_bluetooth_hci(*l.device) || (address.forced && is_known_dongle(ids))) matches.push_back(&l);
    }
    found = &nth(matches, *address.index, "USB Bluetooth dongle");
  }
  const UsbId ids = ids_of(found->descriptor);
  const UsbSetting setting = controller_setting(*found->device);
  // Named by its slot or ids, a device whose class hides the controller in one of its interfaces is
  // taken too: that interface says what it is. The setting found is of that class whenever any is.
  if (!address.forced && found->descriptor.device_class != USB_BT_HCI_CLASS_TUPLE &&
      setting.usb_class != USB_BT_HCI_CLASS_TUPLE)
    throw UsbError(fmt::format("usb:{} ({}) is not a Bluetooth controller; an address ending in \"!\" takes it anyway",
                               text, ids_text(ids)));
  return {found->location, ids, setting};
}

std::string transport_address_problem(std::string_view transport) {
  using duver::dongle::BumbleTransportCfg;
  using duver::dongle::TransportScheme;
  BumbleTransportCfg cfg;
  try {
    cfg = BumbleTransportCfg::parse(transport);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  if (!cfg.rest) return fmt::format("nothing named after \"{}:\"", duver::dongle::transport_scheme_name(cfg.scheme));
  if (cfg.scheme != TransportScheme::usb) return {};
  try {
    parse_usb_address(*cfg.rest);
  } catch (const UsbAddressError& e) {
    return e.what();
  }
  return {};
}

}  // namespace sensor
