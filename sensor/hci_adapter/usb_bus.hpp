#pragma once
// The USB bus as dongle detection and the hot-plug monitor see it: devices with their ids, class
// codes and place in the topology, a trial open, and arrival and removal events. LibusbBus
// (libusb_bus.hpp) is the real bus; tests use fakes.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sensor {

// Class, subclass and protocol codes of a device or of an interface's alternate setting.
struct UsbClass {
  std::uint8_t code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  friend bool operator==(const UsbClass&, const UsbClass&) = default;
};

// One alternate setting of one interface of one configuration.
struct UsbSetting {
  std::uint8_t configuration = 1;  // its configuration's value
  std::uint8_t interface = 0;      // interface number
  std::uint8_t alternate = 0;      // alternate setting number
  UsbClass usb_class;
  friend bool operator==(const UsbSetting&, const UsbSetting&) = default;
};

struct UsbDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  UsbClass device_class;
};

// Where a device sits: its bus and the port numbers from the root hub down. Ordered by bus, then
// port by port, a path that is a prefix of a longer one first (1.9 < 1.10, 2 < 2.1).
struct UsbLocation {
  std::uint8_t bus = 0;  // 0: unknown
  std::vector<std::uint8_t> ports;
  bool known() const { return bus != 0 && !ports.empty(); }
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  friend auto operator<=>(const UsbLocation&, const UsbLocation&) = default;
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
};

enum class UsbOpenResult { Opened, AccessDenied, Failed };

struct UsbTrialOpen {
  UsbOpenResult result = UsbOpenResult::Failed;
  bool kernel_driver_active = false;  // a kernel driver holds one of its interfaces (Opened only)
};

class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One listed device; it keeps the device referenced while it lives.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbDescriptor descriptor() const = 0;  // throws UsbError
  // Every alternate setting of every interface of every configuration, in that order. Throws UsbError.
  virtual std::vector<UsbSetting> interface_settings() const = 0;
  // Bus 0 and no ports when the topology cannot be read.
  virtual UsbLocation location() const = 0;
  // Opens the device and closes it again at once.
  virtual UsbTrialOpen try_open() const = 0;
};

// One session on the bus (a libusb context).
class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // The devices present now. Throws UsbError when the bus cannot be listed.
  virtual std::vector<std::unique_ptr<UsbDevice>> devices() = 0;
  // Calls `on_event` from handle_events for every arrival and removal. False when the platform
  // reports no hot-plug support; throws UsbError when the registration fails.
  virtual bool watch(std::function<void()> on_event) = 0;
  // Handles pending events on the calling thread, waiting for them at most `limit`. Throws UsbError.
  virtual void handle_events(std::chrono::nanoseconds limit) = 0;
  // Makes a handle_events under way on another thread (or the next one) return early.
  virtual void interrupt() = 0;
};

// Opens a session of its own; throws UsbError when it cannot.
using UsbBusFactory = std::function<std::unique_ptr<UsbBus>()>;

}  // namespace sensor
