// Records per second through BinRecordWriter against a plain write(2) per record of the same bytes,
// measured in the same run: "ratio_to_write2" is the writer's time per record over the baseline's
// (below 1: faster), each the median of passes that take turns.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sensor/trace_store/bin_writer.hpp"
#include "bench/support/ratio.hpp"

namespace {

using sensor::trace_store::BIN_RECORD_DATA;
using sensor::trace_store::BinRecordWriter;
using sensor::trace_store::HEADER_SIZE;

constexpr int kRecords = 20000;
constexpr std::size_t kPayload = 64;  // a typical notification

std::filesystem::path scratch_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One write(2) per framed record: the unbuffered way to keep a capture.
double baseline_seconds(const std::filesystem::path& path, const std::vector<std::uint8_t>& framed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::abort();
  }
  ::close(fd);
  return seconds_since(start);
}

double writer_seconds(const std::filesystem::path& path, const std::vector<std::uint8_t>& payload) {
  const auto start = std::chrono::steady_clock::now();
  BinRecordWriter writer(path.string());
  for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(writer.write_record(BIN_RECORD_DATA, payload, 1));
  writer.close();
  return seconds_since(start);
}

void BM_WriterVsWrite(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  std::vector<std::uint8_t> framed(HEADER_SIZE + kPayload, 0x5A);  // content is irrelevant to the cost
  const auto baseline_path = scratch_file("bench_trace_baseline");
  const auto writer_path = scratch_file("bench_trace_writer");
  bench::Passes baseline;
  bench::Passes writer;
  for (auto _ : state) {
    baseline.add(baseline_seconds(baseline_path, framed) * 1e9, kRecords);
    writer.add(writer_seconds(writer_path, payload) * 1e9, kRecords);
  }
  state.counters["writer_records_per_s"] = 1e9 / writer.median();
  state.counters["write2_records_per_s"] = 1e9 / baseline.median();
  bench::report_ratio(state, "ratio_to_write2", writer, baseline);
  std::filesystem::remove(baseline_path);
  std::filesystem::remove(writer_path);
}
BENCHMARK(BM_WriterVsWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
