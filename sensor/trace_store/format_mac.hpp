#pragma once

#include <string>
#include <string_view>

namespace sensor::trace_store {

// Six upper-case hexadecimal pairs joined by `sep` ("AA:BB:CC:DD:EE:FF") when `address` holds exactly
// twelve hexadecimal digits among any other characters; any other text comes back unchanged
// (such as the UUID-style addresses some platforms report).
std::string format_mac(std::string_view address, std::string_view sep = ":");

}  // namespace sensor::trace_store
