#pragma once

#include <string>

namespace sensor {

// What a platform set-up step reports: ok with an empty detail, or the reason it failed.
struct SetupOutcome {
  bool ok = false;
  std::string detail;
  friend bool operator==(const SetupOutcome&, const SetupOutcome&) = default;
};

}  // namespace sensor
