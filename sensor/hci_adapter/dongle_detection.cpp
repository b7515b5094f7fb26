/*
 * Turns the devices on a USB bus into a sorted list of transport names and a map from each name to
 * the dongle's model and slot. Detection first filters devices by id, class and a trial open, then
 * sorts the survivors by location and names them. The presence check is separate and looks at ids
 * alone. Both log bus errors instead of throwing, detection giving nullopt and the presence check
 * false, while controller_setting lets them through.
 */
#include "sensor/hci_adapter/dongle_detection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/usb_address.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

namespace {

struct Candidate {
  UsbDescriptor descriptor;
  // Kept past the filter because it decides whether the name ends in "!".
  bool hci_class = false;
  UsbLocation location;
};

// Pads to four digits, so 0x0a12 gives "0a12".
std::string hex_id(std::uint16_t id) { return fmt::format("{:04x}", id); }

std::vector<Candidate> gather_candidates(UsbBus& bus, HostOs os) {
  std::vector<Candidate> candidates;
  for (const auto& device : bus.devices()) {
    // Nothing here catches a failing descriptor, so one such device ends the whole detection with
    // nullopt.
    const UsbDescriptor d = device->descriptor();
    const UsbId id{d.vendor_id, d.product_id};
    // Exclusion is tested first, so it overrides both the HCI class and the list of known ids.
    if (is_excluded_dongle(id)) continue;
    const bool hci_class = _device_is_bluetooth_hci(*device);
    if (!hci_class && !is_known_dongle(id)) continue;
    // The trial open comes last, so a device ruled out by id or class does not get one.
    if (!_device_usable(*device, d, os)) continue;
    candidates.push_back({d, hci_class, device->location()});
  }
  return candidates;
}

DongleDetection name_candidates(std::vector<Candidate> candidates) {
  std::ranges::stable_sort(candidates, std::less<>{}, &Candidate::location);
  DongleDetection out;
  for (const Candidate& c : candidates) {
    const std::string vid = hex_id(c.descriptor.vendor_id);
    const std::string pid = hex_id(c.descriptor.product_id);
    if (!c.location.known()) {
      Journal::w(HCI_ADAPTER_TAG, fmt::format("USB dongle {}:{} topology unavailable, skipped", vid, pid));
      continue;
    }
    const std::string path = usb_path_text(c.location);
    // A dongle 10d7:b012 on bus 1, ports 4 then 2, becomes "usb:1-4.2" with the topology
    // "usb:10d7:b012@1:4.2"; admitted by id alone, its name is "usb:1-4.2!" and the topology stays
    // the same.
    TransportSpec spec = "usb:" + path + (c.hci_class ? "" : "!");
    out.topology[spec] = fmt::format("usb:{}:{}@{}:{}", vid, pid, c.location.bus, fmt::join(c.location.ports, "."));
    // The move must follow the map entry above, which still needs spec as its key.
    out.specs.push_back(std::move(spec));
  }
  return out;
}

}  // namespace

std::string usb_path_text(const UsbLocation& location) {
  return fmt::format("{}-{}", location.bus, fmt::join(location.ports, "."));
}

std::string topology_text(const TopologyMap& topology) {
  // Slots in bus and port order (usb:1-9 before usb:1-10); an address that names no slot after them.
  const auto order = [](const TopologyMap::value_type* entry) {
    std::optional<UsbLocation> location;
    try {
      if (entry->first.starts_with("usb:")) location = parse_usb_address(std::string_view(entry->first).substr(4)).location;
    } catch (const UsbAddressError&) {
    }
    // False sorts before true, so parsed slots lead, and the text orders the rest. The view points
    // into the map's own key and stays valid throughout the sort.
    return std::tuple(!location, location.value_or(UsbLocation{}), std::string_view(entry->first));
  };
  std::vector<const TopologyMap::value_type*> entries;
  for (const auto& entry : topology) entries.push_back(&entry);
  std::ranges::sort(entries, std::less<>{}, order);
  std::string out;
  for (const auto* entry : entries) out += (out.empty() ? "" : ", ") + entry->first + "=" + entry->second;
  return out;
}

std::optional<DongleDetection> detect_usb_dongle_specs(UsbBus& bus, HostOs os) {
  try {
    return name_candidates(gather_candidates(bus, os));
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("USB dongle detection failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<DongleDetection> detect_usb_dongle_specs(const UsbBusFactory& open_bus, HostOs os) {
  std::unique_ptr<UsbBus> bus;
  // The overload called below handles errors on an open bus, so only the opening needs a handler
  // here.
  try {
    bus = open_bus();
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("USB dongle detection failed: ") + e.what());
    return std::nullopt;
  }
  return detect_usb_dongle_specs(*bus, os);
}

bool _device_is_bluetooth_hci(const UsbDevice& device) {
  try {
    const UsbClass device_class = device.descriptor().device_class;
    if (device_class == USB_BT_HCI_CLASS_TUPLE) return true;
    // Any other device class is final: the interfaces are not searched, and gather_candidates can
    // then admit the device only by its id.
    if (device_class.code != USB_CLASS_DEVICE) return false;
    const std::vector<UsbSetting> settings = device.interface_settings();
    return std::ranges::find(settings, USB_BT_HCI_CLASS_TUPLE, &UsbSetting::usb_class) != settings.end();
  } catch (const std::exception&) {
    return false;
  }
}

UsbSetting controller_setting(const UsbDevice& device) {
  const std::vector<UsbSetting> settings = device.interface_settings();
  const auto hci = std::ranges::find(settings, USB_BT_HCI_CLASS_TUPLE, &UsbSetting::usb_class);
  if (hci != settings.end()) return *hci;
  // A controller by its device class, or one taken by force: the first interface as it comes.
  return settings.empty() ? UsbSetting{} : settings.front();
}

bool _device_usable(const UsbDevice& device, const UsbDescriptor& descriptor, HostOs os) {
  if (os == HostOs::MacOS) return true;
  const UsbTrialOpen open = device.try_open();
  // This must precede the general test below, which would turn away a denied device on Windows
  // too.
  if (open.result == UsbOpenResult::AccessDenied) return os == HostOs::Windows;
  if (open.result != UsbOpenResult::Opened) return false;
  if (open.kernel_driver_active && !is_known_dongle({descriptor.vendor_id, descriptor.product_id})) {
    // Most likely the computer's own Bluetooth adapter: taking it would cut the system's Bluetooth.
    Journal::i(HCI_ADAPTER_TAG, fmt::format("USB Bluetooth adapter {}:{} at usb:{} is held by a kernel driver, not used",
                                            hex_id(descriptor.vendor_id), hex_id(descriptor.product_id),
                                            usb_path_text(device.location())));
    return false;
  }
  return true;
}

bool _known_dongle_plugged(const UsbBusFactory& open_bus) {
  try {
    const auto bus = open_bus();
    for (const auto& device : bus->devices()) {
      // The inner handler skips one unreadable device so that a known dongle after it is still
      // found; an error from the listing itself reaches the outer one.
      try {
        const UsbDescriptor d = device->descriptor();
        // The exclusion list and the trial open play no part here, so true does not mean that
        // detection will list the dongle.
        if (is_known_dongle({d.vendor_id, d.product_id})) return true;
      } catch (const UsbError&) {
        // a device that cannot be described is not one of ours
      }
    }
    return false;
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("USB dongle presence check failed: ") + e.what());
    return false;
  }
}

}  // namespace sensor
