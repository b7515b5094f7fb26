#pragma once
// The worker's choice between the operating system's Bluetooth stack and its USB dongles, made once
// at start from the environment and the dongles found, and the later switch to the dongles when the
// first one is plugged in while the worker runs on the system's stack.

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/hci_adapter/dongle_opener.hpp"
#include "sensor/hci_adapter/dongle_pool.hpp"

namespace sensor {

// Where the choice looks: the environment, the USB bus (for detection and the hot-plug monitor) and
// the dongles' transport opener.
struct BackendEnvironment {
  std::function<const char*(const char* name)> getenv = [](const char* name) { return std::getenv(name); };
  UsbBusFactory bus = LibusbBus::open;
  duver::dongle::TransportOpener opener = open_dongle_transport;
  duver::dongle::DongleTimings timings;
};

// Names the directory of simulated dongles; the worker then drives them instead of the USB bus.
inline constexpr const char* SIM_DONGLES_ENV = "BIOLANE_SIM_DONGLES";

// The worker process's environment: the USB bus, or the simulated dongles SIM_DONGLES_ENV names.
BackendEnvironment worker_backend_environment();

struct BackendChoice {
  std::unique_ptr<BumbleBackend> pool;  // null: the operating system's stack, unless refused
  TopologyMap topology;                 // of the detection that found the pool's dongles
  // Why the setting cannot be honoured (a BIOLANE_BLE_BACKEND of no back end, a dongle
  // BIOLANE_BUMBLE_TRANSPORT names that is malformed or not there): then no stack serves.
  std::string refused;
};

// Why BIOLANE_BLE_BACKEND names no back end; empty when it is unset, empty, "duver" or "bumble".
std::string backend_setting_refusal(const BackendEnvironment& env = {});

// BIOLANE_BLE_BACKEND "duver" keeps the system's stack without looking further; empty or "bumble"
// choose automatically, any other value is refused: BIOLANE_BUMBLE_TRANSPORT names the one dongle to
// use (refused with the reason when it cannot be used or is not there), else the detected dongles are
// the pool. No dongle: the system's stack.
BackendChoice resolve_bumble_backend(const BackendEnvironment& env = {});

// A pool over `transport_specs` in their order, for the switch from the system's stack.
std::unique_ptr<BumbleBackend> create_runtime_backend(const std::vector<TransportSpec>& transport_specs,
                                                      const BackendEnvironment& env = {});

}  // namespace sensor
