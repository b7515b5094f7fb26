// Records per second through BinRecordWriter against a plain write(2) per record of the same bytes,
// measured in the same run: "ratio_to_write2" is the writer's time per record over the baseline's
// (below 1: faster), each the median of passes that take turns. Each pass opens a new file and closes
// it, and both run on one CPU, the writer's flush thread included, which takes each buffer as soon as it
// is asked, as it would on a CPU of its own.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

// One write(2) per framed record: the unbuffered way to keep a capture.
void write_each_record(const std::filesystem::path& path, const std::vector<std::uint8_t>& framed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (int i = 0; i < kRecords; ++i) {
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::abort();
  }
  ::close(fd);
}

// On one CPU the ordinary scheduler let the woken flush thread in at once in some passes and up to a whole
// slice (3 ms) later in others, while the caller appended thousands of records into a buffer that grew,
// moved and faulted in pages: a pass took 5 to 24 ms by that choice alone. At a real-time policy the flush
// thread writes every 64 records, as when a CPU is free for it.
void write_through_writer(const std::filesystem::path& path, const std::vector<std::uint8_t>& payload,
                          bool& realtime_flush) {
  const auto writer = [&] {
    const bench::SchedulingPolicy realtime(SCHED_FIFO);  // the flush thread inherits it
    realtime_flush = realtime.granted();
    return std::make_unique<BinRecordWriter>(path.string());
  }();
  for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(writer->write_record(BIN_RECORD_DATA, payload, 1));
  writer->close();
}

// Every pass starts with both files gone, so that no pass empties what the one before left (the writer's
// pass used to, inside its time, and the baseline's outside it).
void BM_WriterVsWrite(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5A);
  std::vector<std::uint8_t> framed(HEADER_SIZE + kPayload, 0x5A);  // content is irrelevant to the cost
  const auto baseline_path = scratch_file("bench_trace_baseline");
  const auto writer_path = scratch_file("bench_trace_writer");
  const auto remove_files = [&] {
    std::filesystem::remove(baseline_path);
    std::filesystem::remove(writer_path);
  };
  // The writer's flush thread beside its caller: on a CPU of its own whenever the scheduler found one free,
  // it halved the writer's time in some runs and not in others (a ratio of 0.11 to 0.18).
  const bench::PinnedCpus pin(1);
  remove_files();
  bool realtime_flush = false;
  auto passes = bench::alternating_passes(
      state, [&] { write_through_writer(writer_path, payload, realtime_flush); }, kRecords,
      [&] { write_each_record(baseline_path, framed); }, kRecords, remove_files);
  state.counters["realtime_flush"] = realtime_flush ? 1 : 0;  // 0: passes as the scheduler chooses, see above
  state.counters["writer_records_per_s"] = 1e9 / passes.figure.median();
  state.counters["write2_records_per_s"] = 1e9 / passes.baseline.median();
  bench::report_ratio(state, "ratio_to_write2", passes.figure, passes.baseline);
}
// Passes of figure and baseline take turns; a fixed number of them, so every run is as long.
BENCHMARK(BM_WriterVsWrite)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
