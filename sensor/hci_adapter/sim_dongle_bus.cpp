#include "sensor/hci_adapter/sim_dongle_bus.hpp"

#include <charconv>
#include <filesystem>
#include <optional>

namespace sensor {

namespace {

class SimDongle final : public UsbDevice {
 public:
  explicit SimDongle(UsbLocation location) : location_(std::move(location)) {}
  UsbDescriptor descriptor() const override { return {kSimDongleVendor, kSimDongleProduct, {0xE0, 0x01, 0x01}}; }
  std::vector<UsbSetting> interface_settings() const override { return {{1, 0, 0, {0xE0, 0x01, 0x01}}}; }
  UsbLocation location() const override { return location_; }
  UsbTrialOpen try_open() const override { return {UsbOpenResult::Opened, false}; }

 private:
  const UsbLocation location_;
};

std::optional<std::uint8_t> number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// "<bus>-<port>[.<port>...]"; nothing for any other name.
std::optional<UsbLocation> location_of(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  UsbLocation location;
  const auto bus = number(name.substr(0, dash));
  if (!bus) return std::nullopt;
  location.bus = *bus;
  std::string_view rest = name.substr(dash + 1);
  while (true) {
    const auto dot = rest.find('.');
    const auto port = number(rest.substr(0, dot));
    if (!port) return std::nullopt;
    location.ports.push_back(*port);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return location;
}

}  // namespace

std::vector<std::unique_ptr<UsbDevice>> SimDongleBus::devices() {
  std::vector<std::unique_ptr<UsbDevice>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    if (!entry.is_socket(ec)) continue;
    if (auto location = location_of(entry.path().filename().string())) out.push_back(std::make_unique<SimDongle>(*location));
  }
  if (ec) throw UsbError("simulated dongles at " + dir_ + ": " + ec.message());
  return out;
}

}  // namespace sensor
