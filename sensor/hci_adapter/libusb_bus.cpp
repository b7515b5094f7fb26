/*
 * Implements the USB bus and device interfaces on libusb. LibusbBus owns a context and lists
 * devices, each of which holds its own libusb reference, so it outlasts the list it came from.
 * Descriptors and settings are read without opening the device; try_open opens it briefly to learn
 * whether access is possible. After watch, hot-plug callbacks are delivered as handle_events runs,
 * and interrupt ends such a wait from another thread. Most libusb errors become UsbError with the
 * code's name and text.
 */
#include "sensor/hci_adapter/libusb_bus.hpp"

#include <fmt/format.h>

#include <array>

namespace sensor {

namespace {

UsbSetting setting_of(const libusb_config_descriptor& config, const libusb_interface_descriptor& setting) {
  return {config.bConfigurationValue, setting.bInterfaceNumber, setting.bAlternateSetting,
          {setting.bInterfaceClass, setting.bInterfaceSubClass, setting.bInterfaceProtocol}};
}

// Whether a kernel driver holds any interface of the device's active configuration.
bool kernel_driver_active(libusb_device* device, libusb_device_handle* handle) {
  libusb_config_descriptor* config = nullptr;
  // A device without a readable active configuration is reported as not held.
  if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
  bool active = false;
  for (int i = 0; i < config->bNumInterfaces && !active; ++i) {
    // Alternate settings of an interface share its number, so the first one is enough. Comparing
    // with 1 makes an error code, such as one for an unsupported platform, count as no driver.
    active = libusb_kernel_driver_active(handle, config->interface[i].altsetting[0].bInterfaceNumber) == 1;
  }
  libusb_free_config_descriptor(config);
  return active;
}

}  // namespace

std::string libusb_error_text(int code) {
  return fmt::format("{}: {}", libusb_error_name(code), libusb_strerror(code));
}

// The reference taken here is the one the destructor gives back.
LibusbDevice::LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}

LibusbDevice::~LibusbDevice() { libusb_unref_device(device_); }

UsbDescriptor LibusbDevice::descriptor() const {
  libusb_device_descriptor d{};
  if (const int rc = libusb_get_device_descriptor(device_, &d); rc != 0) {
    throw UsbError("cannot read the device descriptor: " + libusb_error_text(rc));
  }
  return {d.idVendor, d.idProduct, {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol}};
}

std::vector<UsbSetting> LibusbDevice::interface_settings() const {
  libusb_device_descriptor d{};
  if (const int rc = libusb_get_device_descriptor(device_, &d); rc != 0) {
    throw UsbError("cannot read the device descriptor: " + libusb_error_text(rc));
  }
  std::vector<UsbSetting> settings;
  // Goes through every configuration and not just the active one. One that cannot be read fails
  // the whole call, so the caller gets no partial list.
  for (std::uint8_t c = 0; c < d.bNumConfigurations; ++c) {
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_config_descriptor(device_, c, &config); rc != 0) {
      throw UsbError("cannot read a configuration descriptor: " + libusb_error_text(rc));
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) settings.push_back(setting_of(*config, interface.altsetting[a]));
    }
    libusb_free_config_descriptor(config);
  }
  return settings;
}

UsbLocation LibusbDevice::location() const {
  std::array<std::uint8_t, 8> ports{};  // USB allows at most 7 tiers below the root
  const int n = libusb_get_port_numbers(device_, ports.data(), static_cast<int>(ports.size()));
  if (n < 0) return {};
  // A device on port 4 of a hub on port 2 of bus 1 gives bus 1 and ports {2, 4}. A root hub has no
  // port numbers, so its list is empty.
  return {libusb_get_bus_number(device_), {ports.begin(), ports.begin() + n}};
}

UsbTrialOpen LibusbDevice::try_open() const {
  libusb_device_handle* handle = nullptr;
  const int rc = libusb_open(device_, &handle);
  // Denied access is kept apart from other failures so that the caller can tell a permission
  // problem from a device that will not open.
  if (rc == LIBUSB_ERROR_ACCESS) return {UsbOpenResult::AccessDenied};
  if (rc != 0) return {UsbOpenResult::Failed};
  // Asked while the handle is open, since libusb needs one for this query; no interface is
  // claimed.
  const bool held = kernel_driver_active(device_, handle);
  libusb_close(handle);
  return {UsbOpenResult::Opened, held};
}

LibusbBus::LibusbBus() {
  if (const int rc = libusb_init(&context_); rc != 0) {
    context_ = nullptr;
    // The destructor does not run after a throwing constructor, so libusb_exit is not called for a
    // context that was never made.
    throw UsbError("cannot open a libusb context: " + libusb_error_text(rc));
  }
}

LibusbBus::~LibusbBus() {
  // The callback holds a pointer to this object, so it is removed before the context goes.
  if (watching_) libusb_hotplug_deregister_callback(context_, hotplug_handle_);
  libusb_exit(context_);
}

std::vector<std::unique_ptr<UsbDevice>> LibusbBus::devices() {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  // A negative count is a libusb error code, and no list needs freeing then.
  if (n < 0) throw UsbError("cannot list the USB devices: " + libusb_error_text(static_cast<int>(n)));
  std::vector<std::unique_ptr<UsbDevice>> out;
  try {
    out.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_unique<LibusbDevice>(list[i]));
  } catch (...) {
    // The 1 also drops the list's own references; devices already wrapped drop theirs as out is
    // destroyed.
    libusb_free_device_list(list, 1);
    throw;
  }
  libusb_free_device_list(list, 1);  // each LibusbDevice keeps its own reference
  return out;
}

bool LibusbBus::watch(std::function<void()> on_event) {
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
  if (watching_) throw UsbError("the bus is already watched");
  // Stored before registering, so the callback has a function to call from the start.
  on_event_ = std::move(on_event);
  // No flags are passed, so devices already plugged in cause no event and the caller has to list
  // them itself. The object's address is registered, so it must stay in place while watched.
  const int rc = libusb_hotplug_register_callback(
      context_,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBus::on_hotplug, this, &hotplug_handle_);
  if (rc != LIBUSB_SUCCESS) throw UsbError("cannot register for USB hot-plug events: " + libusb_error_text(rc));
  // Set after success alone, so the destructor does not deregister a handle that was never given.
  watching_ = true;
  return true;
}

int LIBUSB_CALL LibusbBus::on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
  try {
    static_cast<LibusbBus*>(self)->on_event_();
  } catch (...) {
    // Nothing may unwind through libusb; the next event, or the next poll, runs detection anyway.
  }
  return 0;  // stay registered
}

void LibusbBus::handle_events(std::chrono::nanoseconds limit) {
  // A negative limit becomes 0, which handles what is pending without waiting. A limit of 2.4 s
  // splits into 2 seconds and 400000 microseconds.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(limit, std::chrono::nanoseconds{0}));
  timeval tv{static_cast<time_t>(us.count() / 1'000'000), static_cast<suseconds_t>(us.count() % 1'000'000)};
  const int rc = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  // An interrupted wait is a normal return, so callers must check for themselves whether anything
  // happened.
  if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) throw UsbError("USB event handling failed: " + libusb_error_text(rc));
}

void LibusbBus::interrupt() { libusb_interrupt_event_handler(context_); }

}  // namespace sensor
