/*
 * Wraps a payload in one of the two framed forms and slices a finished stream into notifications.
 * Both builders refuse a payload too long for the single length byte, then append header, payload
 * and check bytes. The cutter looks at lengths alone, so a frame may run on from one notification
 * into the next.
 */
#include "sim/framing.hpp"

#include <algorithm>
#include <stdexcept>

#include "sensor/toolbox/crc.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sim {

namespace {
void check_length(std::span<const std::uint8_t> payload) {
  if (payload.size() > 255) throw std::length_error("frame payload longer than 255 bytes");
}
}  // namespace

Bytes universal_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  check_length(payload);
  // The check covers the payload alone, not the type and length bytes before it.
  const std::uint16_t crc = sensor::crc16_cal(payload, static_cast<std::ptrdiff_t>(payload.size()));
  Bytes out{type, static_cast<std::uint8_t>(payload.size())};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  out.insert(out.end(), payload.begin(), payload.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  ByteWriter(out).le(crc);
  return out;
}

Bytes concat_frame(std::span<const std::uint8_t> payload) {
  check_length(payload);
  Bytes out{kDataFrame, static_cast<std::uint8_t>(payload.size())};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  out.insert(out.end(), payload.begin(), payload.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  out.push_back(sensor::calc_crc8(payload));
  return out;
}

std::vector<Bytes> cut_notifications(std::span<const std::uint8_t> stream, std::size_t max_len) {
  // With a step of 0 the loop below would never advance.
  if (max_len == 0) throw std::invalid_argument("notification length 0");
  std::vector<Bytes> out;
  // 25 bytes at max_len 10 give 10, 10 and 5; an empty stream gives no notification.
  for (std::size_t pos = 0; pos < stream.size(); pos += max_len) {
    const auto end = std::min(stream.size(), pos + max_len);
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos), stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace sim
