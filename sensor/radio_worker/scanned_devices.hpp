#pragma once
// The sensors this worker's scans have seen, remembered for later connects: the advertiser's radio
// address and name under the MAC its service data names. Anyone can advertise any MAC, so an entry is
// kept per advertiser and a connect names both the MAC and the radio address it chose; the oldest
// sighting gives way once the table is full. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "duver/types.hpp"

namespace sensor {

class ScannedDevices {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 1024;

  explicit ScannedDevices(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  // The latest sighting of `device` advertising `mac`.
  void remember(const std::string& mac, const duver::DeviceRecord& device);
  // The advertiser at `address` that advertised `mac`; empty when no scan saw that pair.
  std::optional<duver::DeviceRecord> find(const std::string& mac, const std::string& address) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // MAC, radio address
  struct Entry {
    duver::DeviceRecord device;
    std::uint64_t seen = 0;  // sighting number, for eviction
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, Key> by_age_;
  std::uint64_t sightings_ = 0;
};

}  // namespace sensor
