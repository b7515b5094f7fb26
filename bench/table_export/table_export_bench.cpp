// Conversion of a one-hour capture of the simulated 8-channel EEG sensor (24-bit samples at 250 Hz on the
// universal stream) into CSV, in rows per second and as a ratio to writing the same number of CSV bytes
// with plain write(2) calls, measured in the same run. The aim is the hour in under 3 s.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/table_export/table_export.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sim/framing.hpp"
#include "sim/packets.hpp"
#include "sim/profile.hpp"
#include "tests/trace_store/capture_fixture.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace ts = sensor::trace_store;
using ts::test::record;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t T0 = 1700000000000;
constexpr std::chrono::seconds CAPTURE_LENGTH{3600};
constexpr std::size_t NOTIFICATION_BYTES = 244;  // ATT MTU 247

// What an initialised sensor's data context writes into its capture for the EEG stream alone.
ts::ReplayConfig eeg_config(const sim::StreamLayout& layout) {
  const ts::ReplayConfig slot{{"type_index", 0},
                              {"notify_kind", layout.notify_code},
                              {"sample_rate", layout.rate_hz},
                              {"channel_count", layout.channels},
                              {"package_sample_count", layout.samples_per_packet},
                              {"min_package_sample_count", layout.samples_per_packet},
                              {"package_index_length", layout.index_bytes},
                              {"resolution_bits", layout.enc.code},
                              {"resolution_signed", layout.enc.is_signed ? 1 : 0},
                              {"channel_mask", layout.channel_mask},
                              {"k", 0.0223517}};
  return ts::ReplayConfig{{"version", 1},         {"device_mac", "C0:11:22:33:44:03"}, {"device_name", "SimEXG-RF"},
                          {"chip_type", 1},       {"is_universal_stream", true},      {"feature_map", 0},
                          {"notify_data_flag", 0x10000}, {"signal_frames", {slot}}};
}

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// The hour as the kit records it: header, link events, configuration, then every notification of the
// stream, each packet in its universal frame cut to the notification size.
std::filesystem::path write_hour_capture(const std::filesystem::path& dir) {
  const sim::Profile profile = *sim::builtin_profile("rfstar");
  const sim::StreamLayout layout = sim::stream_layout(sim::StreamKind::eeg, profile);
  const sim::SignalSource source(1);
  const auto period_ms = std::chrono::duration<double, std::milli>(layout.packet_period()).count();
  const auto packets = static_cast<std::uint64_t>(std::chrono::duration<double, std::milli>(CAPTURE_LENGTH).count() /
                                                  period_ms);
  Bytes file;
  append(file, record(ts::BIN_RECORD_HEADER, T0, Bytes(16, 0)));
  append(file, record(ts::BIN_RECORD_EVENT, T0, ts::test::bytes_of("connect")));
  append(file, record(ts::BIN_RECORD_CONFIG, T0, ts::encode_bin_config(eeg_config(layout))));
  append(file, record(ts::BIN_RECORD_EVENT, T0, ts::test::bytes_of("stream_start")));
  for (std::uint64_t seq = 0; seq < packets; ++seq) {
    const Bytes packet = sim::build_packet(layout, source, static_cast<std::uint32_t>(seq % layout.index_modulus()),
                                           seq * static_cast<std::uint64_t>(layout.samples_per_packet));
    const auto stamp = T0 + static_cast<std::uint64_t>(static_cast<double>(seq) * period_ms);
    for (const auto& note : sim::cut_notifications(sim::universal_frame(sim::kDataFrame, packet), NOTIFICATION_BYTES))
      append(file, record(ts::BIN_RECORD_DATA, stamp, note));
  }
  append(file, record(ts::BIN_RECORD_EVENT, T0 + CAPTURE_LENGTH.count() * 1000, ts::test::bytes_of("stream_stop")));
  const auto path = dir / "eeg_hour.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  return path;
}

// The baseline: `size` bytes written to `path` in 1 MiB write(2) calls, as the conversion writes its rows.
void plain_write(const std::filesystem::path& path, std::uintmax_t size) {
  const std::string block(std::size_t{1} << 20, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open failed");
  for (std::uintmax_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
    left -= n;
  }
  ::close(fd);
}

std::size_t count_rows(const std::filesystem::path& csv) {
  std::ifstream in(csv, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines - 1;  // the header
}

void ExportOneHourEeg(benchmark::State& state) {
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "table_export_bench.XXXXXX").string();
  if (!::mkdtemp(dir_pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = dir_pattern;
  const auto bin = write_hour_capture(dir);
  sensor::Journal::set_log_dir((dir / "logs").string(), false);

  std::string csv;
  auto passes = bench::iteration_passes(state, 1, [&] { csv = sensor::capture_export::table_export(bin.string()).csv_path; });
  const auto csv_bytes = std::filesystem::file_size(csv);
  auto baseline = bench::baseline_passes([&] { plain_write(dir / "plain.csv", csv_bytes); }, 1, passes.total_ns());
  const auto rows = static_cast<double>(count_rows(csv));
  state.counters["rows"] = rows;
  state.counters["csv_MB"] = static_cast<double>(csv_bytes) / 1e6;
  state.counters["seconds_per_hour"] = passes.median() / 1e9;
  state.counters["rows_per_s"] = rows * 1e9 / passes.median();
  bench::report_ratio(state, "ratio_to_plain_write", passes, baseline);
  std::filesystem::remove_all(dir);
}

BENCHMARK(ExportOneHourEeg)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
