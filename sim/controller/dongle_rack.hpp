#pragma once
// Simulated USB dongles plugged into the ports of a rack: each port is a simulated controller behind
// a UNIX socket "<dir>/<port>" (an H4 stream) that one host at a time connects to. Every dongle
// hears the same simulated sensors, those of one simulated back end, as dongles in one room do.
// Pulling a dongle closes its socket and its controller: the host sees its transport lost.

#include <map>
#include <memory>
#include <string>

#include "sim/controller/controller.hpp"
#include "sim/backend.hpp"

namespace hci {

class SimDongleRack {
 public:
  // `dir` must exist; the sockets are made there. The options serve every dongle's controller.
  SimDongleRack(std::shared_ptr<sim::SimBackend> air, std::string dir, ControllerOptions options = {});
  ~SimDongleRack();  // pulls every dongle
  SimDongleRack(const SimDongleRack&) = delete;
  SimDongleRack& operator=(const SimDongleRack&) = delete;

  // Plugs a dongle into `port` (a name such as "1-2"); returns its socket path. Thread-safe.
  std::string plug(const std::string& port);
  // Pulls the dongle out of `port`; nothing when none is plugged there. Thread-safe.
  void unplug(const std::string& port);
  // What the controller on `port` heard since the host connected; empty when none is connected.
  ControllerRecord record(const std::string& port) const;
  std::size_t connections(const std::string& port) const;

 private:
  struct Port;
  template <class F>
  auto call(F fn) const;
  void accept(const std::shared_ptr<Port>& port);

  const std::shared_ptr<sim::SimBackend> air_;
  const std::string dir_;
  const ControllerOptions options_;
  std::map<std::string, std::shared_ptr<Port>> ports_;  // air loop only
};

}  // namespace hci
