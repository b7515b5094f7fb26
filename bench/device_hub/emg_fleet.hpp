#pragma once
// The simulated EMG sensors the hub benchmarks stream from, and the percentiles they report.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"

namespace bench {

inline std::string emg_sensor_mac(std::size_t slot) { return fmt::format("C0:11:22:33:45:{:02X}", slot + 1); }

// A scenario of `count` sensors of the EMG profile in real time, each at its position (its stamp slot).
inline std::string emg_scenario_text(std::size_t count) {
  std::string sensors;
  for (std::size_t s = 0; s < count; ++s) {
    sensors += fmt::format(R"({}{{"profile": "qrv-emg", "name": "SimEMG-8 {}", "mac": "{}", "seed": {}}})",
                           s ? ", " : "", s + 1, emg_sensor_mac(s), s + 1);
  }
  return fmt::format(R"({{"pacing": "realtime", "sensors": [{}]}})", sensors);
}

// A sensor of the fleet connected, Ready and initialised, its batches going to `on_data`; or why not.
struct ReadySensor {
  std::shared_ptr<sensor::DeviceHandle> handle;  // null on failure
  std::string failure;
};

inline ReadySensor ready_emg_sensor(const std::vector<sensor::BLEDevice>& found, std::size_t slot,
                                    sensor::DeviceHandle::DataCallback on_data) {
  using namespace std::chrono_literals;
  const auto mac = emg_sensor_mac(slot);
  const auto device = std::find_if(found.begin(), found.end(), [&](const auto& d) { return d.Address == mac; });
  if (device == found.end()) return {nullptr, fmt::format("sensor {} not found", mac)};
  auto handle = sensor::DeviceHub::instance().requireSensor(*device);
  handle->onDataCallback(std::move(on_data));
  // connect() returns once the link is up; Ready follows as a state change.
  struct StateWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
  };
  const auto wait = std::make_shared<StateWait>();
  handle->onStateChanged([wait](sensor::DeviceHandle&, sensor::DeviceStateEx state) {
    std::lock_guard lock(wait->mutex);
    wait->ready = state == sensor::DeviceStateEx::Ready;
    wait->changed.notify_all();
  });
  if (handle->connect() != true) return {nullptr, fmt::format("sensor {} did not connect", mac)};
  std::unique_lock lock(wait->mutex);
  wait->changed.wait_for(lock, 5s, [&] { return wait->ready; });
  lock.unlock();
  handle->onStateChanged({});
  if (handle->init(16, 0) != true) return {nullptr, fmt::format("sensor {} did not initialise", mac)};
  return {std::move(handle), {}};
}

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace bench
