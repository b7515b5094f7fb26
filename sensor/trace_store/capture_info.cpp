// What a capture file holds: its first readable configuration and how long the recording lasted.

#include <algorithm>
#include <filesystem>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor::detail {

namespace ts = trace_store;

namespace {

// How long a capture lasted, in milliseconds, from what its records say: the ranges its recordings'
// headers were back-filled with, and the data records' own stamps. A file may hold several recordings and
// a header covers only its own, so the whole file is read; the larger of the two measures counts, so a
// short first recording does not hide the rest.
class CaptureSpan {
 public:
  void take(const ts::BinRecord& record) {
    if (record.record_type == ts::BIN_RECORD_HEADER) {
      const auto range = ts::HEADER_PAYLOAD_STRUCT.unpack(record.payload);
      // A placeholder (0, 0) of a writer that never closed, or a range that runs backwards, says nothing.
      if (range && range->last_ts > 0 && range->last_ts >= range->first_ts) headers_ms_ += range->last_ts - range->first_ts;
    } else if (record.record_type == ts::BIN_RECORD_DATA) {
      // Only the steps forward: where the wall clock went back, the replay waits for nothing either.
      if (last_data_ && record.ts_ms > *last_data_) data_ms_ += record.ts_ms - *last_data_;
      last_data_ = record.ts_ms;
    }
  }
  double seconds() const { return static_cast<double>(std::max(headers_ms_, data_ms_)) / 1000.0; }

 private:
  std::uint64_t headers_ms_ = 0;
  std::uint64_t data_ms_ = 0;
  std::optional<std::uint64_t> last_data_;
};

}  // namespace

std::optional<WireRecord> bin_file_info(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::optional<WireRecord> config;
  CaptureSpan span;
  try {
    auto records = ts::iter_bin_records(path);
    while (const auto record = records.next()) {
      if (record->record_type == ts::BIN_RECORD_CONFIG && !config) config = ts::decode_bin_config(record->payload);
      span.take(*record);
    }
  } catch (const std::exception&) {
    // An unreadable or damaged file: what was read before counts.
  }
  if (!config) return std::nullopt;
  (*config)["replay_duration"] = span.seconds();
  return config;
}

}  // namespace sensor::detail
