// A scenario file of any text: accepted or refused with a scenario error, nothing else.

#include <cstdint>
#include <string_view>

#include "sim/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    sim::parse_scenario(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}
