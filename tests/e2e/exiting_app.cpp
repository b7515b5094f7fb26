// An application that ends while its sensors stream: it connects every sensor of the simulated scenario,
// streams them all, writes how many samples each kind of each sensor delivered to its channel 0 to the
// file named by its argument ("<mac> <kind> <samples>" a line), and calls exit(0) without stopping a
// stream or terminating the kit. Exits 1, saying why, when the sensors do not stream.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "sensor/device_hub/device_hub.hpp"

namespace {

using namespace std::chrono_literals;
using Delivered = std::map<std::pair<std::string, int>, std::size_t>;  // (mac, kind): samples of channel 0

constexpr auto LIMIT = 60s;  // a sanitizer build on a loaded machine
constexpr std::size_t SENSORS = 4;
constexpr std::size_t SAMPLES_EACH = 400;  // of each sensor's first kind before the application ends

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int fail(const char* why) {
  std::fprintf(stderr, "exiting_app: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: exiting_app <delivered-samples-file>");
  auto& hub = sensor::DeviceHub::instance();
  hub.setLogPath(false);
  std::map<std::string, sensor::BLEDevice> found;
  if (!eventually([&] {
        for (const auto& device : hub.scan(500)) found.insert_or_assign(device.Address, device);
        return found.size() >= SENSORS;
      }))
    return fail("the sensors were not found");

  std::mutex mutex;
  Delivered delivered;
  sensor::DeviceHub::Handles handles;
  for (const auto& [mac, device] : found) {
    auto handle = hub.requireSensor(device);
    handle->onDataCallback([&mutex, &delivered](sensor::DeviceHandle& h, std::vector<sensor::SignalFrame>& batch) {
      std::lock_guard lock(mutex);
      for (const auto& frame : batch) {
        if (frame.channelSamples().empty()) continue;
        delivered[{h.BLEDevice().Address, static_cast<int>(frame.getNotifyKind())}] += frame.channelSamples()[0].size();
      }
    });
    if (handle->connect() != true) return fail("a sensor did not connect");
    if (!eventually([&] { return handle->isReady(); })) return fail("a sensor did not become ready");
    if (handle->init(16, 0) != true) return fail("a sensor was not initialised");
    if (handle->startDataNotification() != true) return fail("a stream did not start");
    handles.push_back(std::move(handle));
  }
  const auto streamed = [&] {
    std::lock_guard lock(mutex);
    std::map<std::string, std::size_t> most;
    for (const auto& [key, samples] : delivered) most[key.first] = std::max(most[key.first], samples);
    std::size_t enough = 0;
    for (const auto& [mac, samples] : most) enough += samples >= SAMPLES_EACH;
    return enough == handles.size();
  };
  if (!eventually(streamed)) return fail("the sensors did not deliver");

  {
    std::lock_guard lock(mutex);  // what was delivered by now; later batches may still come while it ends
    std::ofstream out(argv[1]);
    for (const auto& [key, samples] : delivered) out << key.first << ' ' << key.second << ' ' << samples << '\n';
  }
  std::exit(0);
}
