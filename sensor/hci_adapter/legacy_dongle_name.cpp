#include "sensor/hci_adapter/legacy_dongle_name.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sensor/hci_adapter/dongle_detection.hpp"

namespace sensor {

namespace {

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

// A hexadecimal number as ids were written: blanks around it, an optional sign and 0x prefix,
// single underscores between digits. nullopt when it is none, or too large to be a USB id anyway.
std::optional<std::int64_t> parse_hex_id(std::string_view text) {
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

std::optional<std::size_t> parse_index(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The slots of every device with this id, in topological order.
std::vector<UsbLocation> slots_of(UsbBus& bus, std::int64_t vendor_id, std::int64_t product_id) {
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
  const auto vendor_id = parse_hex_id(core.substr(0, colon));
  const auto product_id = parse_hex_id(rest.substr(0, hash));
  const auto index = parse_index(rest.substr(hash + 1));
  if (!vendor_id || !product_id || !index) return unchanged;
  try {
    const auto bus = open_bus();
    const std::vector<UsbLocation> slots = slots_of(*bus, *vendor_id, *product_id);
    if (*index >= slots.size()) return unchanged;
    return usb_path_text(slots[*index]) + std::string(suffix);
  } catch (const std::exception&) {
    return unchanged;
  }
}

}  // namespace sensor
