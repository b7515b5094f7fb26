// The smallest complete use of the kit with the blocking forms: scan, connect the first sensor found,
// wait until it is Ready, initialise it, stream for a few seconds and count what arrives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "sensor/device_hub/device_hub.hpp"

using sensor::DeviceStateEx;

std::atomic<long> samples{0};

// connect() returns once the link is up; Ready follows as a state change.
struct StateWait {
  std::mutex mutex;
  std::condition_variable changed;
  DeviceStateEx state = DeviceStateEx::Disconnected;
};

int main() {
  using namespace std::chrono_literals;
  auto& hub = sensor::DeviceHub::instance();
  const auto found = hub.scan(3000);
  if (found.empty()) {
    // Empty while a back end serves; otherwise why nothing could be found (no adapter, say).
    std::printf("no sensor found %s\n", hub.getBLEBackendError().c_str());
    hub.terminate();
    return 1;
  }
  const auto sensor = hub.requireSensor(found.front());
  const auto wait = std::make_shared<StateWait>();
  sensor->onStateChanged([wait](sensor::DeviceHandle&, DeviceStateEx state) {
    std::lock_guard lock(wait->mutex);
    wait->state = state;
    wait->changed.notify_all();
  });
  sensor->onDataCallback([](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
    for (const auto& frame : frames) {
      if (frame.getChannelCount() > 0) samples += static_cast<long>(frame.channelSamples()[0].size());
    }
  });
  bool streamed = false;
  if (sensor->connect() == true) {
    std::unique_lock lock(wait->mutex);
    const bool ready = wait->changed.wait_for(lock, 10s, [&] { return wait->state == DeviceStateEx::Ready; });
    lock.unlock();
    if (ready && sensor->init(16, 0) == true && sensor->startDataNotification() == true) {
      std::this_thread::sleep_for(3s);
      streamed = sensor->stopDataNotification() == true;
    }
    sensor->disconnect();
  }
  std::printf("%s: %ld samples\n", found.front().Address.c_str(), samples.load());
  hub.terminate();
  return streamed ? 0 : 1;
}
