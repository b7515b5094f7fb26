#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sensor::trace_store {

// Well-formed UTF-8 of `bytes`: each maximal ill-formed subsequence becomes one U+FFFD, as the
// Unicode Standard recommends (a truncated sequence is one replacement; a byte that can start
// nothing is one each). Never fails.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace sensor::trace_store
