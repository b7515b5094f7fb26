#include "tests/support/worker_radio.hpp"

#include <stdlib.h>

#include "sim/scenario.hpp"

namespace sensor::test {

WorkerSensors::WorkerSensors(WorkerRadio radio, const std::filesystem::path& scenario) {
  if (radio == WorkerRadio::sim) {
    ::setenv(std::string(sim::kScenarioEnv).c_str(), scenario.c_str(), 1);
    return;
  }
  // The daemon is another process: the environment is still ours alone to change.
  bus_ = std::make_unique<PrivateBus>();
  ::unsetenv(std::string(sim::kScenarioEnv).c_str());
  ::setenv("BIOLANE_BLE_BACKEND", "duver", 1);  // the system's stack, whatever dongles the machine has
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  std::shared_ptr<sim::SimBackend> sensors = sim::make_backend(sim::load_scenario(scenario));
  bluez_ = std::make_unique<sim::BluezService>(std::move(sensors), bus_->address());
  bluez_->offer_acquire_notify(true);  // as BlueZ does
}

WorkerSensors::~WorkerSensors() = default;

std::vector<std::string> WorkerSensors::bluez_calls() const { return bluez_ ? bluez_->calls() : std::vector<std::string>{}; }

}  // namespace sensor::test
