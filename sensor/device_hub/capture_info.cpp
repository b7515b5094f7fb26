// What a capture file holds: its first readable configuration and how long the recording lasted.

#include <filesystem>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor::detail {

namespace ts = trace_store;

std::optional<WireRecord> bin_file_info(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::optional<WireRecord> config;
  std::optional<double> header_duration;
  std::optional<std::uint64_t> first_data;
  std::optional<std::uint64_t> last_data;
  try {
    auto records = ts::iter_bin_records(path);
    // A back-filled header and the first configuration are all a closed capture needs: the rest of a
    // long recording is not read.
    while (!(config && header_duration)) {
      const auto record = records.next();
      if (!record) break;
      if (record->record_type == ts::BIN_RECORD_HEADER && !header_duration) {
        const auto range = ts::HEADER_PAYLOAD_STRUCT.unpack(record->payload);
        if (range && range->last_ts > 0 && range->last_ts >= range->first_ts) {
          header_duration = static_cast<double>(range->last_ts - range->first_ts) / 1000.0;
        }
      } else if (record->record_type == ts::BIN_RECORD_CONFIG && !config) {
        config = ts::decode_bin_config(record->payload);
      } else if (record->record_type == ts::BIN_RECORD_DATA) {
        if (!first_data) first_data = record->ts_ms;
        last_data = record->ts_ms;
      }
    }
  } catch (const std::exception&) {
    // An unreadable or damaged file: what was read before counts.
  }
  if (!config) return std::nullopt;
  double duration = 0.0;
  if (header_duration) {
    duration = *header_duration;
  } else if (first_data && *last_data > *first_data) {
    duration = static_cast<double>(*last_data - *first_data) / 1000.0;
  }
  (*config)["replay_duration"] = duration;
  return config;
}

}  // namespace sensor::detail
