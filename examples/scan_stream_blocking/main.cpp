// The smallest complete use of the kit with the blocking forms: scan, connect the first sensor found,
// initialise it, stream for a few seconds and count what arrives.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sensor/device_hub/device_hub.hpp"

int main() {
  using namespace std::chrono_literals;
  auto& hub = sensor::DeviceHub::instance();
  const auto found = hub.scan(3000);
  if (found.empty()) {
    std::puts("no sensor found");
    hub.terminate();
    return 1;
  }
  const auto sensor = hub.requireSensor(found.front());
  std::atomic<long> samples{0};
  sensor->onDataCallback([&](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
    for (const auto& frame : frames) {
      if (!frame._channelSamples.empty()) samples += static_cast<long>(frame._channelSamples[0].size());
    }
  });
  bool streamed = false;
  if (sensor->connect() == true) {
    for (int i = 0; i < 500 && !sensor->isReady(); ++i) std::this_thread::sleep_for(10ms);
    if (sensor->init(16, 0) == true && sensor->startDataNotification() == true) {
      std::this_thread::sleep_for(3s);
      streamed = sensor->stopDataNotification() == true;
    }
    sensor->disconnect();
  }
  std::printf("%s: %ld samples\n", found.front().Address.c_str(), samples.load());
  hub.terminate();
  return streamed ? 0 : 1;
}
