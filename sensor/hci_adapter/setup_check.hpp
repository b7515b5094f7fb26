#pragma once
// Whether this computer can drive sensors through a USB dongle, setting up drivers (Windows) or
// udev rules (Linux) where it cannot, then checking again: "OK: N" or "Error: <reason>".

#include <optional>
#include <string>
#include <vector>

#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/hci_adapter/host_os.hpp"
#include "sensor/hci_adapter/setup_outcome.hpp"
#include "sensor/hci_adapter/windows_setup.hpp"

namespace sensor {

// The steps the check takes on the machine.
class DongleSetupSteps {
 public:
  virtual ~DongleSetupSteps() = default;
  virtual HostOs os() const = 0;
  virtual std::string os_name() const = 0;
  // The usable dongles; empty when detection failed.
  virtual std::vector<TransportSpec> detect() = 0;
  virtual bool known_dongle_plugged() = 0;
  virtual SetupOutcome setup_linux() = 0;
  virtual std::optional<PnpStatus> windows_pnp_status() = 0;
  virtual SetupOutcome recover_windows() = 0;
  virtual SetupOutcome setup_windows() = 0;
};

// The check on this machine. One check runs at a time in the process; a caller waits for the one
// under way (bounded).
std::string check_setup_dongle();

std::string check_setup_dongle(DongleSetupSteps& steps);
std::string _check_setup_dongle_windows(DongleSetupSteps& steps);

}  // namespace sensor
