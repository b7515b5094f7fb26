#pragma once
// Decoding of one queue record's CBOR. The bytes come from another process: nesting is bounded, since
// each level costs the decoder stack.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor {

using WireRecord = nlohmann::ordered_json;

// Deeper than any record the processes exchange.
inline constexpr std::size_t MAX_RECORD_NESTING = 64;

// Throws std::invalid_argument for bytes that are not one CBOR item of the form the record writer
// emits (definite lengths, no tags, no simple values but false, true and null, text keys) or that
// nest deeper than max_nesting.
WireRecord decode_cbor_record(std::span<const std::uint8_t> bytes, std::size_t max_nesting = MAX_RECORD_NESTING);

}  // namespace sensor
