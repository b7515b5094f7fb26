#pragma once
// Scenario files: a set of simulated sensors described in JSON, read when BIOLANE_SIM_SENSORS names
// one. The format is documented in docs/simulation.md.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "sim/backend.hpp"
#include "sim/faults.hpp"
#include "sim/profile.hpp"

namespace sim {

inline constexpr std::string_view kScenarioEnv = "BIOLANE_SIM_SENSORS";

// A scenario that cannot be used; the text names the offending entry ("sensors[1].faults.drop: ...").
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SensorSpec {
  Profile profile;
  std::uint64_t seed = 0;
  Faults faults;
};

struct Scenario {
  Pacing pacing = Pacing::realtime;
  std::vector<SensorSpec> sensors;
};

Scenario parse_scenario(std::string_view json_text);
// Scenario files are small; a larger one (or a device such as /dev/zero) is refused unread.
inline constexpr std::size_t kScenarioFileLimit = 1024 * 1024;
Scenario load_scenario(const std::filesystem::path& path);
std::unique_ptr<SimBackend> make_backend(const Scenario& scenario, Timings timings = {});
// The back end of the scenario file that BIOLANE_SIM_SENSORS names; null when it is unset or empty.
// When BIOLANE_SIM_SEND_STAMPS names a file, its sensors record their packets' send times there
// (SendStamps), each at its position in the scenario.
std::unique_ptr<SimBackend> backend_from_environment(Timings timings = {});

}  // namespace sim
