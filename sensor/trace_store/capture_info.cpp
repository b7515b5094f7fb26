#include "sensor/trace_store/capture_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor::trace_store {

namespace {

// How long a capture lasted, in milliseconds, from what its records say: the ranges its recordings'
// headers were back-filled with, and the data records' own stamps. A file may hold several recordings and
// a header covers only its own, so the whole file is read; the larger of the two measures counts, so a
// short first recording does not hide the rest.
class CaptureSpan {
 public:
  void take(const BinRecord& record) {
    if (record.record_type == BIN_RECORD_HEADER) {
      const auto range = HEADER_PAYLOAD_STRUCT.unpack(record.payload);
      // A placeholder (0, 0) of a writer that never closed, or a range that says no time, says nothing.
      if (range) headers_ms_ += range->duration_ms();
    } else if (record.record_type == BIN_RECORD_DATA && stamp_is_date(record.ts_ms)) {
      // A stamp that is no date is damage: no step leads into it or out of it.
      // Only the steps forward: where the wall clock went back, the replay waits for nothing either. Each
      // counts as long as the replay waits for it: recordings appended to one file may lie hours apart, and a
      // changed byte can leave a stamp a date weeks ahead.
      if (last_data_ && record.ts_ms > *last_data_)
        data_ms_ += std::min<std::uint64_t>(record.ts_ms - *last_data_, REPLAY_GAP_CAP.count());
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

std::optional<ReplayConfig> capture_info(const std::string& path) {
  if (const auto why = path_text_refusal(path)) {
    Journal::w(TAG, fmt::format("Cannot read capture {}: {}", printable_text(path), *why));
    return std::nullopt;
  }
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::optional<ReplayConfig> config;
  CaptureSpan span;
  try {
    auto records = iter_bin_records(path);
    while (const auto record = records.next()) {
      if (record->record_type == BIN_RECORD_CONFIG && !config) config = decode_bin_config(record->payload);
      span.take(*record);
    }
  } catch (const std::exception&) {
    // An unreadable or damaged file: what was read before counts.
  }
  if (!config) return std::nullopt;
  (*config)["replay_duration"] = span.seconds();
  return config;
}

std::optional<ReplayConfig> first_capture_config(const std::string& path) {
  if (path_text_refusal(path)) return std::nullopt;
  try {
    auto records = iter_bin_records(path);
    while (const auto record = records.next()) {
      if (record->record_type != BIN_RECORD_CONFIG) continue;
      if (auto config = decode_bin_config(record->payload)) return config;
    }
  } catch (const std::exception&) {
    // An unreadable or damaged file: no configuration before the damage.
  }
  return std::nullopt;
}

}  // namespace sensor::trace_store
