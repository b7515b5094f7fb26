#pragma once
// Captures laid out by hand from the record format for the conversion tests, and reading back the CSV.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sensor/table_export/table_export.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/table_export/utc_zone.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::test {

using trace_store::test::Bytes;
using trace_store::test::bytes_of;
using trace_store::test::record;

// 2023-11-14T22:13:20 UTC.
inline constexpr std::uint64_t kT0 = 1700000000000;

// A replay configuration with one EEG slot: one channel, 16-bit signed samples scaled by k, 2-byte package
// index, `samples` samples per package and per batch.
inline trace_store::ReplayConfig eeg_config(const std::string& mac, int samples, double rate = 500.0, double k = 0.01) {
  trace_store::ReplayConfig slot{{"type_index", 0},          {"notify_kind", 16},       {"sample_rate", rate},
                                 {"channel_count", 1},       {"package_sample_count", samples},
                                 {"min_package_sample_count", samples},                {"package_index_length", 2},
                                 {"resolution_bits", 16},    {"resolution_signed", 1},  {"channel_mask", 1},
                                 {"k", k}};
  trace_store::ReplayConfig config{{"version", 1},          {"device_mac", mac},     {"device_name", "Golden"},
                                   {"chip_type", 0},        {"is_universal_stream", false},
                                   {"feature_map", 0},      {"notify_data_flag", 0}, {"signal_frames", {slot}}};
  return config;
}

inline Bytes config_record(std::uint64_t ts, const trace_store::ReplayConfig& config) {
  return record(trace_store::BIN_RECORD_CONFIG, ts, trace_store::encode_bin_config(config));
}

// An EEG notification: kind 16, the package index little-endian, then 16-bit little-endian samples.
inline Bytes eeg_packet(std::uint16_t index, const std::vector<std::int16_t>& samples) {
  Bytes p{16, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
  for (std::int16_t s : samples) {
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return p;
}

inline std::string read_text(const std::filesystem::path& p) {
  // One read of the whole file: a CSV of a long stream is megabytes, and a character at a time under the
  // sanitizers is most of a replay test's time.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The cells of a CSV line; a cell in double quotes may hold commas.
inline std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      cells.push_back(std::exchange(cell, {}));
    } else {
      cell += ch;
    }
  }
  cells.push_back(cell);
  return cells;
}

// The lines of a CSV text without their CR LF; the header line included.
inline std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The cells of a line that holds no quoted cell.
inline std::vector<std::string> plain_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

}  // namespace sensor::test
