#pragma once
// The simulated EMG sensors the hub benchmarks stream from, and the percentiles they report.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

inline std::string emg_sensor_mac(std::size_t slot) { return fmt::format("C0:11:22:33:45:{:02X}", slot + 1); }

// A scenario of `count` sensors of the EMG profile in real time, each at its position (its stamp slot).
inline std::string emg_scenario_text(std::size_t count) {
  std::string sensors;
  for (std::size_t s = 0; s < count; ++s) {
    sensors += fmt::format(R"({}{{"profile": "qrv-emg", "name": "SimEMG-8 {}", "mac": "{}", "seed": {}}})",
                           s ? ", " : "", s + 1, emg_sensor_mac(s), s + 1);
  }
  return fmt::format(R"({{"pacing": "realtime", "sensors": [{}]}})", sensors);
}

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace bench
