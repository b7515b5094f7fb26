#pragma once
// The real USB bus through libusb-1.0: one libusb context per LibusbBus.

#include <libusb.h>

#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor {

// "<libusb error name>: <description>" of a libusb result code.
std::string libusb_error_text(int code);

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(libusb_device* device);  // takes a reference of its own
  ~LibusbDevice() override;
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  UsbDescriptor descriptor() const override;
  std::vector<UsbSetting> interface_settings() const override;
  UsbLocation location() const override;
  UsbTrialOpen try_open() const override;

  // For a transport that opens and claims the device itself.
  libusb_device* native() const { return device_; }

 private:
  libusb_device* device_;
};

class LibusbBus final : public UsbBus {
 public:
  LibusbBus();  // throws UsbError
  ~LibusbBus() override;
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  static std::unique_ptr<UsbBus> open() { return std::make_unique<LibusbBus>(); }

  std::vector<std::unique_ptr<UsbDevice>> devices() override;
  bool watch(std::function<void()> on_event) override;
  void handle_events(std::chrono::nanoseconds limit) override;
  void interrupt() override;

  libusb_context* native() const { return context_; }

 private:
  static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self);

  libusb_context* context_ = nullptr;
  std::function<void()> on_event_;  // set by watch, called inside handle_events, on one thread
  bool watching_ = false;
  libusb_hotplug_callback_handle hotplug_handle_{};
};

}  // namespace sensor
