/*
 * Builds full UUID text from 16-bit Bluetooth numbers and matches advertised services against a
 * wanted list, ignoring letter case.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "duver/types.hpp"

namespace duver {

std::string uuid16(std::uint16_t short_uuid) {
  return fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", short_uuid);
}

namespace {
bool same_uuid(std::string_view a, std::string_view b) {
  // Passing both ends makes texts of unequal length differ; unsigned char keeps std::tolower
  // defined for bytes above 0x7F.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

bool advertises_any(const AdvertisementData& advertisement, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return true;
  for (const auto& have : advertisement.service_uuids)
    for (const auto& want : wanted)
      if (same_uuid(have, want)) return true;
  return false;
}

}  // namespace duver
