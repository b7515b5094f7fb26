#pragma once
// The simulated-sensor harness of the protocol-object tests.

#include "sim/backend.hpp"
#include "sim/gatt.hpp"
#include "tests/kavrin/kavrin_harness.hpp"

namespace sensor::kavrin::test {

// A protocol object for one simulated sensor, built as the worker builds it for that family.
struct SimHarness {
  explicit SimHarness(const char* profile_name, sim::Faults faults = {}, Timings timings = roomy_timings()) {
    auto profile = *sim::builtin_profile(profile_name);
    profile.mtu = 600;  // more than either wish, so the negotiated MTU shows the wish
    sensor = backend->add_sensor(profile, 7, std::move(faults));
    const bool rfstar = profile.family == sim::ChipFamily::RFSTAR;
    kavrin = std::make_shared<Kavrin>(backend, sensor->device(), std::string(sim::cmd_char(profile.family)),
                                      std::string(sim::data_char(profile.family)), rfstar, command.loop(),
                                      protocol.loop(), rfstar ? BLEChipType::RFSTAR : BLEChipType::QRV,
                                      duver::ClientOptions{}, profile.mac, timings, capture.options());
    capture.attach(kavrin);
  }
  ~SimHarness() {
    command.stop();
    protocol.stop();
  }

  template <class T>
  T call(asio::awaitable<T> op) {
    return run_blocking(command.loop(), std::move(op));
  }
  void connect() { call(kavrin->connect([this](duver::Client&) { ++link_losses; }, raw)); }
  std::vector<std::string> events() const { return capture.events(); }

  std::shared_ptr<sim::SimBackend> backend =
      std::make_shared<sim::SimBackend>(sim::Pacing::manual, sim::Timings{5ms, 1ms, 5000ms});
  // The protocol loop goes first at teardown: its pending work may still refer to the command loop.
  LoopThread command{"sim_event"};
  LoopThread protocol{"kavrin_event"};
  std::shared_ptr<sim::SimSensor> sensor;
  std::shared_ptr<Kavrin::RawQueue> raw = std::make_shared<Kavrin::RawQueue>(2000);
  std::atomic<int> link_losses{0};
  TempCapture capture;
  std::shared_ptr<Kavrin> kavrin;
};

}  // namespace sensor::kavrin::test
