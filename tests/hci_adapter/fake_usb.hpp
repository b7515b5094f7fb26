#pragma once
// A scripted USB bus: devices as plain records, failures on request, hot-plug events pushed by the test.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sensor/hci_adapter/usb_bus.hpp"

namespace sensor::test {

struct FakeDeviceSpec {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  UsbClass device_class;
  std::vector<UsbClass> interfaces;  // alternate settings in order
  UsbLocation location;
  UsbOpenResult open = UsbOpenResult::Opened;
  bool kernel_driver = false;
  bool descriptor_fails = false;
  bool interfaces_fail = false;
  std::vector<UsbSetting> settings{};  // in place of `interfaces`, which become interfaces 0, 1, ... of setting 0
};

inline constexpr UsbClass HCI{0xE0, 0x01, 0x01};
inline constexpr UsbClass VENDOR{0xFF, 0x00, 0x00};

inline UsbLocation at(std::uint8_t bus, std::vector<std::uint8_t> ports) { return {bus, std::move(ports)}; }

// Counts what detection did to each device, so a test sees which ones were opened.
struct FakeBusLog {
  std::mutex mutex;
  int lists = 0;
  std::vector<std::uint16_t> opened_pids;
  int live_devices = 0;  // devices handed out and not yet released
  std::vector<std::string> trace;  // "list" per listing; tests add their own steps

  void note(std::string step) {
    std::lock_guard lock(mutex);
    trace.push_back(std::move(step));
  }
};

class FakeUsbDevice final : public UsbDevice {
 public:
  FakeUsbDevice(FakeDeviceSpec spec, std::shared_ptr<FakeBusLog> log) : spec_(std::move(spec)), log_(std::move(log)) {
    std::lock_guard lock(log_->mutex);
    ++log_->live_devices;
  }
  ~FakeUsbDevice() override {
    std::lock_guard lock(log_->mutex);
    --log_->live_devices;
  }
  UsbDescriptor descriptor() const override {
    if (spec_.descriptor_fails) throw UsbError("descriptor unreadable");
    return {spec_.vid, spec_.pid, spec_.device_class};
  }
  std::vector<UsbSetting> interface_settings() const override {
    if (spec_.interfaces_fail) throw UsbError("configuration unreadable");
    if (!spec_.settings.empty()) return spec_.settings;
    std::vector<UsbSetting> out;
    for (std::size_t i = 0; i < spec_.interfaces.size(); ++i)
      out.push_back({1, static_cast<std::uint8_t>(i), 0, spec_.interfaces[i]});
    return out;
  }
  UsbLocation location() const override { return spec_.location; }
  UsbTrialOpen try_open() const override {
    std::lock_guard lock(log_->mutex);
    log_->opened_pids.push_back(spec_.pid);
    return {spec_.open, spec_.kernel_driver};
  }

 private:
  FakeDeviceSpec spec_;
  std::shared_ptr<FakeBusLog> log_;
};

// The devices and failures the bus shows; a test may change them while a monitor runs.
struct FakeBusScript {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<FakeDeviceSpec> devices;
  bool list_fails = false;
  bool open_fails = false;           // the session cannot be opened
  bool hotplug = true;               // the platform reports hot-plug support
  bool watch_fails = false;
  int pending_events = 0;            // delivered by the next handle_events
  bool interrupted = false;
  std::shared_ptr<FakeBusLog> log = std::make_shared<FakeBusLog>();

  void set_devices(std::vector<FakeDeviceSpec> d, int events = 1) {
    std::lock_guard lock(mutex);
    devices = std::move(d);
    pending_events += events;
    cv.notify_all();
  }
  void set_list_fails(bool fails, int events = 1) {
    std::lock_guard lock(mutex);
    list_fails = fails;
    pending_events += events;
    cv.notify_all();
  }
};

class FakeUsbBus final : public UsbBus {
 public:
  explicit FakeUsbBus(std::shared_ptr<FakeBusScript> script) : script_(std::move(script)) {}

  std::vector<std::unique_ptr<UsbDevice>> devices() override {
    std::vector<FakeDeviceSpec> specs;
    {
      std::lock_guard lock(script_->mutex);
      if (script_->list_fails) throw UsbError("listing failed");
      specs = script_->devices;
    }
    {
      std::lock_guard lock(script_->log->mutex);
      ++script_->log->lists;
      script_->log->trace.push_back("list");
    }
    std::vector<std::unique_ptr<UsbDevice>> out;
    for (auto& s : specs) out.push_back(std::make_unique<FakeUsbDevice>(s, script_->log));
    return out;
  }
  bool watch(std::function<void()> on_event) override {
    std::lock_guard lock(script_->mutex);
    if (script_->watch_fails) throw UsbError("registration refused");
    if (!script_->hotplug) return false;
    on_event_ = std::move(on_event);
    return true;
  }
  // Waits for pushed events or an interrupt; the wait is real but bounded by `limit`.
  void handle_events(std::chrono::nanoseconds limit) override {
    int events = 0;
    {
      std::unique_lock lock(script_->mutex);
      script_->cv.wait_for(lock, limit, [&] { return script_->pending_events > 0 || script_->interrupted; });
      script_->interrupted = false;
      events = std::exchange(script_->pending_events, 0);
    }
    for (int i = 0; i < events; ++i) on_event_();
  }
  void interrupt() override {
    std::lock_guard lock(script_->mutex);
    script_->interrupted = true;
    script_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeBusScript> script_;
  std::function<void()> on_event_;
};

inline UsbBusFactory fake_bus_factory(std::shared_ptr<FakeBusScript> script) {
  return [script]() -> std::unique_ptr<UsbBus> {
    {
      std::lock_guard lock(script->mutex);
      if (script->open_fails) throw UsbError("no USB access");
    }
    return std::make_unique<FakeUsbBus>(script);
  };
}

}  // namespace sensor::test
