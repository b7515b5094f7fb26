/*
 * Reads and writes the packed headers and payloads of capture records at fixed byte offsets,
 * through the little-endian helpers. Functions taking a fixed-extent span leave the length to the
 * caller, while those taking a span of run-time length check it first.
 */
#include "sensor/trace_store/bin_format.hpp"

#include "sensor/trace_store/little_endian.hpp"

namespace sensor::trace_store {

RecordHeader RecordHeaderStruct::unpack(std::span<const std::uint8_t, size> in) {
  return {le::get<std::uint8_t>(in, 0), le::get<std::uint64_t>(in, 1), le::get<std::uint32_t>(in, 9)};
}

bool opens_as_capture(std::span<const std::uint8_t> head) {
  if (head.size() < HEADER_SIZE) return false;
  // The size check above must come first, since `first<HEADER_SIZE>()` requires that many bytes.
  const RecordHeader header = HEADER_STRUCT.unpack(head.first<HEADER_SIZE>());
  // The limit is inclusive: a length of exactly 67108864 is accepted.
  return is_known_record_kind(header.type) && header.length <= MAX_RECORD_LENGTH;
}

void HeaderPayloadStruct::pack(const HeaderPayload& value, std::span<std::uint8_t, size> out) {
  le::put(out, 0, value.first_ts);
  le::put(out, 8, value.last_ts);
}

std::optional<HeaderPayload> HeaderPayloadStruct::unpack(std::span<const std::uint8_t> payload) {
  if (payload.size() < size) return std::nullopt;
  return HeaderPayload{le::get<std::uint64_t>(payload, 0), le::get<std::uint64_t>(payload, 8)};
}

void PreciseTsPayloadStruct::pack(std::uint64_t perf_ns, std::span<std::uint8_t, size> out) {
  le::put(out, 0, perf_ns);
}

std::uint64_t PreciseTsPayloadStruct::unpack(std::span<const std::uint8_t, size> in) {
  return le::get<std::uint64_t>(in, 0);
}

}  // namespace sensor::trace_store
