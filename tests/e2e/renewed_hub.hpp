#pragma once
// Test support for the cases on DeviceHub::instance(), each of which ends the hub: when their program runs
// whole in one process, the next case needs the hub as an application finds it at its start. Declared
// first in a fixture, so destroyed after the rest of it: the hub ended (unless the case ended it) and made
// new, then the process put back as the case found it.

#include "sensor/device_hub/hub_core.hpp"
#include "tests/support/process_state.hpp"

namespace sensor::test {

class RenewedHub {
 public:
  RenewedHub() = default;
  ~RenewedHub() { detail::HubAccess::renew_instance(); }
  RenewedHub(const RenewedHub&) = delete;
  RenewedHub& operator=(const RenewedHub&) = delete;

 private:
  ProcessState process_;  // destroyed after the hub has ended: no thread of the kit is left to see it
};

}  // namespace sensor::test
