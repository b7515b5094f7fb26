#include <fmt/format.h>

#include "duver/types.hpp"

namespace duver {

std::string uuid16(std::uint16_t short_uuid) {
  return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", short_uuid);
}

}  // namespace duver
