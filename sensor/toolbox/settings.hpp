#pragma once
// Limits and flags shared by the kit's modules within one process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace sensor {

inline constexpr std::string_view TOOLBOX_TAG = "toolbox";

// Default time-out of the kit's waits.
inline constexpr std::chrono::seconds TIMEOUT{10};

// What the application is told of a worker that ended without its asking.
inline constexpr std::string_view WORKER_GONE = "the radio worker is gone";

inline constexpr std::size_t DUVER_RESULT_QUEUE_MAXSIZE = 2000;
inline constexpr std::size_t DUVER_DATA_QUEUE_MAXSIZE = 2000;

// A text read and replaced as one value from any thread.
class SharedText {
 public:
  explicit SharedText(std::string initial) : value_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// The kit is shutting down; the kit never resets it (a test program whose cases share a process does).
extern std::atomic<bool> _terminated;
// The BLE backend that the worker reported ("duver" until then).
extern SharedText& _ble_backend_name;  // never destroyed
// Why no BLE backend can serve, as the worker reported it; empty while one can.
extern SharedText& _ble_backend_error;  // never destroyed

}  // namespace sensor
