#pragma once
// The stream and filter switches of a device ("ON" / "OFF" per key) and the subscription mask built from
// the stream switches and the device's feature bits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace sensor {

// Switch key to switch value, in insertion order. Only the exact text "ON" counts as on.
using SwitchMap = nlohmann::ordered_json;

// The fourteen stream switches, all "ON".
SwitchMap default_notify_map();
// The four firmware filter switches, all "ON".
SwitchMap default_filter_map();

bool switch_on(const SwitchMap& switches, const char* key);

// The DataSubscription bits of every stream the device offers and whose switch is on, plus the
// concatenated-frame bit when the device has that feature. Built whole, from nothing.
std::uint32_t build_notify_data_flag(std::uint32_t feature_map, const SwitchMap& notify_map);

// A value replaced as a whole and read as an immutable snapshot from any thread.
template <class T>
class Snapshot {
 public:
  explicit Snapshot(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T next) {
    auto fresh = std::make_shared<const T>(std::move(next));
    std::lock_guard lock(mutex_);
    value_ = std::move(fresh);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace sensor
