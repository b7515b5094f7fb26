#pragma once
// Test support for the dongle back end: simulated sensors heard by a rack of simulated dongles, and
// the application's loop from which the protocol object would drive its client.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "duver/dongle/client.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sim/backend.hpp"
#include "sim/gatt.hpp"
#include "tests/support/dongle_front.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

using namespace std::chrono_literals;

struct DongleRig {
  explicit DongleRig(std::vector<std::string> ports = {"1-1"}, duver::dongle::DongleTimings timings = quick_dongle_timings(),
                     hci::ControllerOptions controller = {})
      : front(air, std::move(ports), timings, std::move(controller)) {}
  ~DongleRig() {
    clients.clear();
    app.stop();
  }

  std::shared_ptr<sim::SimSensor> add(const char* profile_name, std::uint64_t seed, sim::Faults faults = {},
                                      int mtu = 247) {
    auto p = *sim::builtin_profile(profile_name);
    p.mtu = mtu;
    return air->add_sensor(p, seed, std::move(faults));
  }

  // A client of `sensor` on the dongle in `port`; its disconnect callback counts.
  duver::Client& client(const std::shared_ptr<sim::SimSensor>& sensor, const std::string& port = "1-1") {
    clients.push_back(front.make_client(sensor->device(), [this](duver::Client&) { ++losses; }, front.client_options(port)));
    return *clients.back();
  }

  template <class T>
  T on_app(asio::awaitable<T> op) {
    return run_blocking(app.loop(), std::move(op), 30s);
  }
  template <class T>
  T on_dongle(const std::string& port, asio::awaitable<T> op) {
    return run_blocking(*front.loop(front.spec(port)), std::move(op), 30s);
  }

  std::shared_ptr<sim::SimBackend> air = std::make_shared<sim::SimBackend>(sim::Pacing::manual, sim::Timings{5ms, 1ms, 5000ms});
  DongleFront front;
  LoopThread app{"app"};
  std::vector<std::unique_ptr<duver::Client>> clients;
  std::atomic<int> losses{0};
};

// The notifications a handler received, shared with the loop that runs it.
struct Inbox {
  std::mutex mutex;
  std::vector<duver::Bytes> values;
  duver::NotifyHandler handler() {
    return [this](std::span<const std::uint8_t> v) {
      std::lock_guard lock(mutex);
      values.emplace_back(v.begin(), v.end());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return values.size();
  }
  duver::Bytes at(std::size_t i) {
    std::lock_guard lock(mutex);
    return values.at(i);
  }
};

inline duver::Bytes bytes(std::initializer_list<int> v) {
  duver::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace sensor::test
