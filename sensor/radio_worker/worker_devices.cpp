/*
 * Holds the table of connected devices, with order_ listing the same MACs by time of entry and one
 * mutex guarding both and the power intervals. Lookups hand out copies, so a caller works on its
 * snapshot without the lock while the table changes.
 */
#include "sensor/radio_worker/worker_devices.hpp"

#include <algorithm>

namespace sensor {

void WorkerDevices::enter(const std::string& mac, ConnectedDevice device) {
  std::lock_guard lock(mutex_);
  // Entering a known MAC again moves it to the end and keeps it listed once.
  std::erase(order_, mac);
  order_.push_back(mac);
  devices_[mac] = std::move(device);
}

bool WorkerDevices::set_data_ctx(const std::string& mac, std::shared_ptr<DeviceHandleDataCtx> data_ctx) {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  // A device removed in the meantime is not brought back, and the context is not stored.
  if (it == devices_.end()) return false;
  it->second.data_ctx = std::move(data_ctx);
  return true;
}

std::optional<ConnectedDevice> WorkerDevices::remove(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  if (it == devices_.end()) return std::nullopt;
  ConnectedDevice device = std::move(it->second);
  devices_.erase(it);
  std::erase(order_, mac);
  return device;
}

std::optional<ConnectedDevice> WorkerDevices::find(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(mac);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<kavrin::Kavrin> WorkerDevices::kavrin(const std::string& mac) const {
  auto device = find(mac);
  return device ? device->kavrin : nullptr;
}

std::shared_ptr<DeviceHandleDataCtx> WorkerDevices::data_ctx(const std::string& mac) const {
  auto device = find(mac);
  return device ? device->data_ctx : nullptr;
}

bool WorkerDevices::connected(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  return devices_.contains(mac);
}

std::vector<std::string> WorkerDevices::macs() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void WorkerDevices::set_power_interval(const std::string& mac, std::int64_t interval_ms) {
  std::lock_guard lock(mutex_);
  // Kept apart from devices_, so an interval can be set before the device enters, and it outlasts
  // remove.
  power_intervals_[mac] = interval_ms;
}

std::int64_t WorkerDevices::power_interval(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  const auto it = power_intervals_.find(mac);
  // A MAC without a stored interval reads as 0.
  return it == power_intervals_.end() ? 0 : it->second;
}

}  // namespace sensor
