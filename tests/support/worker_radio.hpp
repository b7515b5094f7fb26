#pragma once
// Test support: the simulated sensors of a scenario file as the real worker process reaches them,
// either named by BIOLANE_SIM_SENSORS (the simulated back end) or served by our fake BlueZ on a
// private bus that the worker takes for the system bus (the BlueZ back end).

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/backend.hpp"
#include "sim/bluez/bluez_service.hpp"
#include "tests/support/private_bus.hpp"

namespace sensor::test {

enum class WorkerRadio { sim, bluez };

inline void PrintTo(WorkerRadio radio, std::ostream* os) { *os << (radio == WorkerRadio::sim ? "sim" : "bluez"); }

class WorkerSensors {
 public:
  // Sets the environment the worker inherits: construct before any thread of the test exists.
  WorkerSensors(WorkerRadio radio, const std::filesystem::path& scenario);
  ~WorkerSensors();  // the worker must have ended: its bus goes
  WorkerSensors(const WorkerSensors&) = delete;
  WorkerSensors& operator=(const WorkerSensors&) = delete;

  // The fake BlueZ's method calls so far ("Device1.Connect /org/bluez/hci0/dev_..."); empty on the
  // simulated back end.
  std::vector<std::string> bluez_calls() const;

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<sim::BluezService> bluez_;
};

}  // namespace sensor::test
