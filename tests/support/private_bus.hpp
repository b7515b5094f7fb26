#pragma once
// Test support: a private D-Bus daemon of our own, listening in a fresh temporary directory, and a
// BlueZ back end over the simulated sensors served there by the fake BlueZ.

#include <sys/types.h>

#include <memory>
#include <string>

#include "duver/bluez/bluez_backend.hpp"
#include "sim/bluez/bluez_service.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {

class PrivateBus {
 public:
  PrivateBus();   // throws std::runtime_error when the daemon does not come up in time
  ~PrivateBus();  // terminates the daemon and waits for it (bounded), removes the directory
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  void stop();

  ScratchDir dir_{"bus"};
  pid_t pid_ = -1;
  std::string address_;
};

// The BlueZ back end talking to the fake BlueZ that serves `sensors` on a private bus.
struct BluezOverSim {
  explicit BluezOverSim(std::shared_ptr<sim::SimBackend> sensors, duver::bluez::Timings timings = {});

  PrivateBus bus;
  std::shared_ptr<sim::SimBackend> sensors;
  sim::BluezService service;
  std::shared_ptr<duver::Backend> backend;
};

// The BlueZ back end over `sensors`, as a back end that keeps its bus and fake BlueZ alive, after one
// discovery pass so that BlueZ knows every sensor; the fake BlueZ offers AcquireNotify when asked.
std::shared_ptr<duver::Backend> bluez_front(std::shared_ptr<sim::SimBackend> sensors, bool acquire_notify = false);

}  // namespace sensor::test
