/*
 * Keeps a bounded table of sightings in two maps under one lock: entries_ by MAC and address,
 * by_age_ by sighting number, with one by_age_ key per entry.
 */
#include "sensor/radio_worker/scanned_devices.hpp"

namespace sensor {

void ScannedDevices::remember(const std::string& mac, const duver::DeviceRecord& device) {
  std::lock_guard lock(mutex_);
  Key key{mac, device.address};
  const auto [it, added] = entries_.try_emplace(key);
  // A repeated sighting gives up its old number first; otherwise eviction would later remove the
  // refreshed entry by its stale age.
  if (!added) by_age_.erase(it->second.seen);
  it->second = {device, ++sightings_};
  by_age_.emplace(it->second.seen, std::move(key));
  while (entries_.size() > capacity_) {
    entries_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
  }
}

std::optional<duver::DeviceRecord> ScannedDevices::find(const std::string& mac, const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{mac, address});
  if (it == entries_.end()) return std::nullopt;
  return it->second.device;
}

std::size_t ScannedDevices::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace sensor
