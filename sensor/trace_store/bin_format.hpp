#pragma once
// The capture file ("bin file"): a plain sequence of records, each a 13-byte header
// [type u8][timestamp_ms u64][length u32] (little-endian, packed) followed by `length` payload bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sensor/trace_store/little_endian.hpp"

namespace sensor::trace_store {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t BIN_RECORD_CONFIG = 1;      // 1024-byte configuration record
inline constexpr std::uint8_t BIN_RECORD_DATA = 2;        // one notification of the data characteristic
inline constexpr std::uint8_t BIN_RECORD_HEADER = 3;      // first record of a recording: first/last DATA stamps
inline constexpr std::uint8_t BIN_RECORD_CMD_SEND = 4;    // [cmd][body...] written to the device
inline constexpr std::uint8_t BIN_RECORD_CMD_RECV = 5;    // [code][cmd][data...] reported by the device
inline constexpr std::uint8_t BIN_RECORD_EVENT = 6;       // event name, UTF-8 without terminator
inline constexpr std::uint8_t BIN_RECORD_PRECISE_TS = 7;  // u64 ns stamp of the record that follows

// Event of a stream a synchronised start gave up: none of its batches reached the application.
inline constexpr std::string_view BIN_EVENT_STREAM_ABANDONED = "stream_abandoned";

// A kind some writer of captures uses; any other kind is a damaged header.
constexpr bool is_known_record_kind(std::uint8_t type) {
  return type >= BIN_RECORD_CONFIG && type <= BIN_RECORD_PRECISE_TS;
}

inline constexpr std::string_view TAG = "TraceStore";
inline constexpr std::uint32_t MAX_RECORD_LENGTH = 67108864;  // 2^26: a larger length is damage
inline constexpr int DEFAULT_FLUSH_INTERVAL = 64;

// End of the record stamps that can be dates: 9999-12-30T00:00:00 UTC, far enough before the year 10000
// that the local date stays in 9999 under any zone offset. A later stamp is damage (a changed high byte).
inline constexpr std::uint64_t DATED_STAMPS_END_MS = 253'402'128'000'000;

// Whether a record's millisecond stamp can be a date: the readers of captures go by this alone.
constexpr bool stamp_is_date(std::uint64_t ts_ms) { return ts_ms < DATED_STAMPS_END_MS; }

// One record as the readers hand it out.
struct BinRecord {
  std::uint8_t record_type = 0;
  std::uint64_t ts_ms = 0;
  Bytes payload;
};

// A record with the high-resolution stamp of the PRECISE_TS record directly before it, if any.
struct PreciseBinRecord : BinRecord {
  std::optional<std::uint64_t> perf_ns;
};

// Record header, layout "<BQI".
struct RecordHeader {
  std::uint8_t type = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t length = 0;
};
struct RecordHeaderStruct {
  static constexpr std::size_t size = 13;
  // Inline: the capture writer frames every record with it.
  static void pack(const RecordHeader& header, std::span<std::uint8_t, size> out) {
    le::put(out, 0, header.type);
    le::put(out, 1, header.timestamp_ms);
    le::put(out, 9, header.length);
  }
  static RecordHeader unpack(std::span<const std::uint8_t, size> in);
};
inline constexpr RecordHeaderStruct HEADER_STRUCT{};
// Size of a record header, and the file offset of the first HEADER record's payload.
inline constexpr std::size_t HEADER_SIZE = RecordHeaderStruct::size;
static_assert(HEADER_SIZE == 1 + 8 + 4);

// One whole record, its header then its payload, written at `out`, which holds HEADER_SIZE + payload.size()
// bytes. Inline: the capture writer frames every record with it.
inline void pack_record(std::uint8_t record_type, std::uint64_t ts_ms, std::span<const std::uint8_t> payload,
                        std::uint8_t* out) {
  HEADER_STRUCT.pack({record_type, ts_ms, static_cast<std::uint32_t>(payload.size())},
                     std::span<std::uint8_t, HEADER_SIZE>(out, HEADER_SIZE));
  if (!payload.empty()) std::memcpy(out + HEADER_SIZE, payload.data(), payload.size());
}

// Whether a file's first bytes open with the header of a record some writer of captures makes: a known kind
// and a length a capture can hold. Text never does: its first byte is no kind.
bool opens_as_capture(std::span<const std::uint8_t> head);

// HEADER payload, layout "<QQ": stamps of the recording's first and last DATA record (0 = none).
struct HeaderPayload {
  std::uint64_t first_ts = 0;
  std::uint64_t last_ts = 0;
  // `last_ts` is the last DATA stamp written, not the largest, and wall clocks step back:
  // a range that runs backwards counts as no time rather than wrapping, as does one that ends at a stamp
  // that is no date (damage).
  std::uint64_t duration_ms() const {
    return stamp_is_date(last_ts) && last_ts > first_ts ? last_ts - first_ts : 0;
  }
};
struct HeaderPayloadStruct {
  static constexpr std::size_t size = 16;
  static void pack(const HeaderPayload& value, std::span<std::uint8_t, size> out);
  // Reads the first 16 bytes; a shorter payload carries no range.
  static std::optional<HeaderPayload> unpack(std::span<const std::uint8_t> payload);
};
inline constexpr HeaderPayloadStruct HEADER_PAYLOAD_STRUCT{};
inline constexpr std::size_t HEADER_PAYLOAD_SIZE = HeaderPayloadStruct::size;

// PRECISE_TS payload, layout "<Q": nanoseconds of a monotonic clock.
struct PreciseTsPayloadStruct {
  static constexpr std::size_t size = 8;
  static void pack(std::uint64_t perf_ns, std::span<std::uint8_t, size> out);
  static std::uint64_t unpack(std::span<const std::uint8_t, size> in);
};
inline constexpr PreciseTsPayloadStruct PRECISE_TS_PAYLOAD_STRUCT{};

}  // namespace sensor::trace_store
