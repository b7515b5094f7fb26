#pragma once
// The USB bus as the worker sees it when its dongles are simulated: every UNIX socket in a directory
// named "<bus>-<port path>" (a simulated dongle plugged into that port) is a Bluetooth controller
// there. It has no hot-plug events: the monitor polls it.

#include <string>

#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

// The ids every simulated dongle reports.
inline constexpr std::uint16_t kSimDongleVendor = 0x0a12;
inline constexpr std::uint16_t kSimDongleProduct = 0x0001;

class SimDongleBus final : public UsbBus {
 public:
  explicit SimDongleBus(std::string dir) : dir_(std::move(dir)) {}
  static UsbBusFactory factory(std::string dir) {
    return [dir] { return std::make_unique<SimDongleBus>(dir); };
  }

  std::vector<std::unique_ptr<UsbDevice>> devices() override;  // throws UsbError when the directory cannot be read
  bool watch(std::function<void()>) override { return false; }
  void handle_events(std::chrono::nanoseconds) override {}
  void interrupt() override {}

 private:
  const std::string dir_;
};

}  // namespace sensor
