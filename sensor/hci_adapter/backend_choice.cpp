/*
 * Decides which Bluetooth stack serves and builds the dongle pool when the dongles win. The
 * outcome is a choice with a pool, an empty one for the system's stack, or one with only a refusal
 * text. The fixed transport's check, detection and the pool all draw on one BackendEnvironment.
 */
#include "sensor/hci_adapter/backend_choice.hpp"

#include <fmt/format.h>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/sim_dongle_bus.hpp"
#include "sensor/hci_adapter/usb_address.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {

BackendEnvironment worker_backend_environment() {
  BackendEnvironment env;
  // Bus and opener are replaced together, so the dongles that detection names are the ones the
  // opener is made for.
  if (const std::string dir = transport_setting(std::getenv(SIM_DONGLES_ENV)); !dir.empty()) {
    env.bus = SimDongleBus::factory(dir);
    env.opener = simulated_dongle_opener(dir);
  }
  return env;
}

std::string backend_setting_refusal(const BackendEnvironment& env) {
  const std::string backend = backend_setting(env.getenv(BACKEND_ENV));
  if (backend.empty() || backend == "duver" || backend == "bumble") return {};
  return fmt::format("{}='{}' is not a back end: \"duver\", \"bumble\" or unset", BACKEND_ENV, backend);
}

BackendChoice resolve_bumble_backend(const BackendEnvironment& env) {
  if (backend_setting(env.getenv(BACKEND_ENV)) == "duver") return {};
  BackendChoice choice;
  const auto refuse = [&](std::string why) {
    choice.refused = std::move(why);
    Journal::w(HCI_ADAPTER_TAG, choice.refused);
    // The lambda only refers to choice, so the move must be spelled out: its unique_ptr member
    // rules out a copy.
    return std::move(choice);
  };
  if (std::string why = backend_setting_refusal(env); !why.empty()) return refuse(std::move(why));

  std::vector<TransportSpec> specs;
  if (const std::string fixed = transport_setting(env.getenv(TRANSPORT_ENV)); !fixed.empty()) {
    std::string problem = transport_address_problem(fixed);
    // Presence is checked only once the address has passed the form check, since this step parses
    // it.
    if (problem.empty()) problem = dongle_absence(duver::dongle::BumbleTransportCfg::parse(fixed), env.bus);
    if (!problem.empty()) return refuse(fmt::format("{}='{}' cannot be used: {}", TRANSPORT_ENV, fixed, problem));
    specs = {fixed};
  } else if (auto detection = detect_usb_dongle_specs(env.bus)) {
    specs = std::move(detection->specs);
    choice.topology = std::move(detection->topology);
  }
  // A failed detection also arrives here with no specs and falls back just as an empty bus does.
  if (specs.empty()) {
    Journal::w(HCI_ADAPTER_TAG, "No USB Bluetooth dongle detected, use native duver");
    return {};
  }
  Journal::i(HCI_ADAPTER_TAG, "Use duver_bumble backend, transports=" + py_list(specs));
  choice.pool = std::make_unique<BumbleBackend>(std::move(specs), env.opener, env.timings);
  return choice;
}

// The specs are taken as given, without the checks resolve_bumble_backend makes on a fixed
// transport.
std::unique_ptr<BumbleBackend> create_runtime_backend(const std::vector<TransportSpec>& transport_specs,
                                                      const BackendEnvironment& env) {
  Journal::i(HCI_ADAPTER_TAG, "Hotplug: switch to duver_bumble backend, transports=" + py_list(transport_specs));
  return std::make_unique<BumbleBackend>(transport_specs, env.opener, env.timings);
}

}  // namespace sensor
