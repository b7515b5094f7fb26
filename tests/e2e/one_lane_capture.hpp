#pragma once
// A capture written from the capture layout, for replays through the public interface: one EEG lane of
// one-sample batches (one-byte package index, a status byte, one signed 8-bit sample); the sample of
// batch i is i % 97.

#include <cstdint>
#include <filesystem>
#include <string>

#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::test {

inline std::filesystem::path one_lane_capture(ScratchDir& dir, const std::string& file, const std::string& mac,
                                              const std::string& name, int batches) {
  namespace ts = trace_store;
  const ts::ReplayConfig slot{{"type_index", 0},  {"notify_kind", 16},  {"sample_rate", 500.0},
                              {"channel_count", 1}, {"package_sample_count", 1},
                              {"min_package_sample_count", 1}, {"package_index_length", 1},
                              {"resolution_bits", 8}, {"resolution_signed", 1}, {"channel_mask", 1},
                              {"k", 1.0}};
  const ts::ReplayConfig config{{"version", 1},      {"device_mac", mac},  {"device_name", name},
                                {"chip_type", 0},    {"is_universal_stream", false},
                                {"feature_map", 0},  {"notify_data_flag", 0},
                                {"signal_frames", ts::ReplayConfig::array({slot})}};
  constexpr std::uint64_t T0 = 1'700'000'000'000;
  ts::test::Bytes bytes = ts::test::record(ts::BIN_RECORD_CONFIG, T0, ts::encode_bin_config(config));
  for (int i = 0; i < batches; ++i) {
    const ts::test::Bytes packet{16, static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i % 97)};
    const auto rec = ts::test::record(ts::BIN_RECORD_DATA, T0 + 2 * static_cast<std::uint64_t>(i), packet);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  return dir.write(file, bytes);
}

}  // namespace sensor::test
