#pragma once
// The two framed stream forms a sensor sends on its data characteristic, and their cutting into
// notifications.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/bytes.hpp"

namespace sim {

inline constexpr std::uint8_t kDataFrame = 0x55;      // universal data frame; also the concatenated header
inline constexpr std::uint8_t kResponseFrame = 0xAA;  // universal command-response frame

// type, n, payload, CRC-16 low byte, high byte (the receiver's crc16_cal). n is not checked for the
// 2-byte minimum, so that malformed frames can be sent on purpose.
Bytes universal_frame(std::uint8_t type, std::span<const std::uint8_t> payload);

// 0x55, n, payload, CRC-8 of the payload.
Bytes concat_frame(std::span<const std::uint8_t> payload);

// Cuts a frame stream into notifications of at most max_len bytes (ATT MTU - 3).
std::vector<Bytes> cut_notifications(std::span<const std::uint8_t> stream, std::size_t max_len);

}  // namespace sim
