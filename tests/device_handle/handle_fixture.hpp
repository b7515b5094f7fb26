#pragma once
// Test support for the device handle: handles with short bounds, worker messages, sample batches and a
// recorder of what the callbacks saw.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

inline constexpr const char* MAC = "AA:BB:CC:DD:EE:01";

// Bounds that only a silent worker reaches, short enough for a test to wait them out and long enough
// for an answered call to beat them on a slow machine.
inline detail::HandleTimings short_timings() {
  using namespace std::chrono_literals;
  detail::HandleTimings t;
  t.command = 2s;
  t.init = 2s;
  t.connect = 2s;
  t.start_reply = 3s;
  t.recovery_stuck_check = 100ms;
  return t;
}

// The scanned sensor a test's handle stands for.
inline DeviceHandle::Origin scanned(std::string name = "EMG-1") { return {.device = sensor::BLEDevice(std::move(name), MAC, -60)}; }

// A handle on `link` (or none) that no worker's messages reach.
inline std::shared_ptr<DeviceHandle> make_handle(std::shared_ptr<WorkerLink> link = nullptr) {
  return detail::HandleAccess::create(scanned(), std::move(link), {});
}

inline detail::HandleCore& core(DeviceHandle& handle) { return detail::HandleAccess::core(handle); }

inline WireRecord message(const std::string& type, const WireRecord& fields = WireRecord::object()) {
  WireRecord msg{{"type", type}, {"device_mac", MAC}};
  for (const auto& [key, value] : fields.items()) msg[key] = value;
  return msg;
}

// The fields of a successful "command_result".
inline WireRecord ok(WireRecord result = true) { return {{"success", true}, {"result", std::move(result)}}; }

inline WireRecord state_message(const std::string& state) { return message("state_changed", {{"state", state}}); }

// A "signal_frame" message of one batch whose only sample carries `marker` as its index, of stream
// generation `generation` (none named for 0).
inline WireRecord batch_message(std::int64_t marker, std::uint64_t generation = 0) {
  SignalFrame frame;
  frame._deviceMac = MAC;
  frame._channelCount = 1;
  frame._sampleRate = 250.0;
  Sample sample;
  sample._sampleIndex = marker;
  frame._channelSamples.push_back({sample});
  WireRecord fields = WireRecord::object();
  if (generation != 0) fields["stream_generation"] = generation;
  fields["data"] = frames_to_wire(std::vector<SignalFrame>{frame});
  return message("signal_frame", fields);
}

// A gate a callback waits at until the test opens it (bounded, so a failing test cannot hang).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace sensor::test
