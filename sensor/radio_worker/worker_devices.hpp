#pragma once
// The worker's table of connected devices, shared by the connection handlers (which enter and remove
// devices) and the stream handlers (which use them). A device counts as connected while it has a
// protocol object here. Each read, write and removal is atomic; no sequence of them is: a handler
// that needs a device to stay keeps the shared pointers it read. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/raw_queue.hpp"

namespace sensor {

namespace kavrin {
class Kavrin;
}
class DeviceHandleDataCtx;

// What the connect sequence registers for one device.
struct ConnectedDevice {
  // The loops the objects below run on: the device's command and data loops and the protocol loop.
  // Declared first so they are destroyed last: a protocol object's client posts its link's close to
  // its loop when it goes.
  std::shared_ptr<EventLoop> command_loop{};
  std::shared_ptr<EventLoop> data_loop{};
  std::shared_ptr<EventLoop> protocol_loop{};
  std::shared_ptr<kavrin::Kavrin> kavrin{};
  std::shared_ptr<RawQueue> raw_queue{};  // filled by the protocol object, emptied by the data pump
  std::shared_ptr<DeviceHandleDataCtx> data_ctx{};  // null until the context is in place
};

class WorkerDevices {
 public:
  // Enters or replaces the device (a replaced device goes last in the connection order).
  void enter(const std::string& mac, ConnectedDevice device);
  // Sets the data context of an entered device; false when the device is not entered.
  bool set_data_ctx(const std::string& mac, std::shared_ptr<DeviceHandleDataCtx> data_ctx);
  // Takes the device out; empty when it was not entered.
  std::optional<ConnectedDevice> remove(const std::string& mac);

  // Empty pointers for a device that is not entered.
  std::optional<ConnectedDevice> find(const std::string& mac) const;
  std::shared_ptr<kavrin::Kavrin> kavrin(const std::string& mac) const;
  std::shared_ptr<DeviceHandleDataCtx> data_ctx(const std::string& mac) const;
  bool connected(const std::string& mac) const;
  // The entered devices, in the order they were entered.
  std::vector<std::string> macs() const;

  // The battery refresh interval the last successful "init" asked for, in milliseconds (0 when
  // none); it outlives the device's connection.
  void set_power_interval(const std::string& mac, std::int64_t interval_ms);
  std::int64_t power_interval(const std::string& mac) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, ConnectedDevice> devices_;
  std::map<std::string, std::int64_t> power_intervals_;
};

}  // namespace sensor
