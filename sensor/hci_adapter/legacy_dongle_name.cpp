/*
 * Rewrites an old dongle spec, which counts devices of one model, as the bus path of the device it
 * means at present. The text is taken apart first, and the bus is opened just when vendor, product
 * and index all parse. The matching devices are then sorted by location and the index picks one.
 * Other forms and failures return the input as it came.
 */
#include "sensor/hci_adapter/legacy_dongle_name.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/hci_adapter/usb_address.hpp"

namespace sensor {

namespace {

// The slots of every device with this id, in topological order.
std::vector<UsbLocation> slots_of(UsbBus& bus, std::int64_t vendor_id, std::int64_t product_id) {
  // The ids are compared as 64-bit numbers, so one above 0xFFFF matches no device instead of being
  // cut to 16 bits.
  std::vector<UsbLocation> slots;
  for (const auto& device : bus.devices()) {
    UsbDescriptor d;
    try {
      d = device->descriptor();
    } catch (const UsbError&) {
      continue;  // a device that cannot be described is skipped
    }
    if (d.vendor_id == vendor_id && d.product_id == product_id) slots.push_back(device->location());
  }
  std::ranges::stable_sort(slots);
  return slots;
}

}  // namespace

std::string _translate_usb_spec_to_topology(std::string_view spec, const UsbBusFactory& open_bus) {
  std::string_view core = spec;
  std::string_view suffix;
  // The trailing "!" is set aside so that the index parses, and is put back after the path.
  if (core.ends_with('!')) {
    core.remove_suffix(1);
    suffix = "!";
  }
  const std::string unchanged(spec);
  if (core.find("+sco=") != std::string_view::npos) return unchanged;
  const auto colon = core.find(':');
  if (colon == std::string_view::npos) return unchanged;
  const std::string_view rest = core.substr(colon + 1);
  const auto hash = rest.find('#');
  if (hash == std::string_view::npos) return unchanged;
  const auto vendor_id = parse_hex_number(core.substr(0, colon));
  const auto product_id = parse_hex_number(rest.substr(0, hash));
  const auto index = parse_decimal_index(rest.substr(hash + 1));
  if (!vendor_id || !product_id || !index) return unchanged;
  try {
    const auto bus = open_bus();
    const std::vector<UsbLocation> slots = slots_of(*bus, *vendor_id, *product_id);
    // The index counts from 0: with matches at 1-2 and 1-4, "#1!" gives "1-4!" and "#2" is left
    // unchanged.
    if (*index >= slots.size()) return unchanged;
    return usb_path_text(slots[*index]) + std::string(suffix);
  } catch (const std::exception&) {
    return unchanged;
  }
}

}  // namespace sensor
