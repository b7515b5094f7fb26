// Records per second through BinRecordWriter against a buffered write of the same bytes (records copied
// into a 64 KiB buffer, one write(2) whenever it is full), measured in the same run:
// "speed_to_buffered_write" is the writer's speed over the baseline's (0.5: half as fast), each the median
// of passes that take turns. Each pass opens a new file and closes it, and both run on one CPU, the
// writer's flush thread included, which takes each buffer as soon as it is asked, as it would on a CPU of
// its own. A pass writes 15 MB: the writer's own start and end (a thread, and its buffers given back to
// the system, 1-5 ms on this virtual machine) stay a small part of it, as they are of a capture.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

constexpr int kRecords = 200000;
constexpr std::size_t kPayload = 64;  // a typical notification

std::filesystem::path scratch_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
}

void write_out(int fd, const std::uint8_t* bytes, std::size_t size) {
  if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) std::abort();
}

// The framed records copied into a 64 KiB buffer, written whenever the next does not fit: the least a
// buffered capture costs, without a thread or a lock.
void write_buffered(const std::filesystem::path& path, const std::vector<std::uint8_t>& framed) {
  constexpr std::size_t kBuffer = 64 * 1024;
  static std::array<std::uint8_t, kBuffer> buffer;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::size_t used = 0;
  for (int i = 0; i < kRecords; ++i) {
    if (used + framed.size() > kBuffer) {
      write_out(fd, buffer.data(), used);
      used = 0;
    }
    std::memcpy(buffer.data() + used, framed.data(), framed.size());
    used += framed.size();
    benchmark::ClobberMemory();
  }
  write_out(fd, buffer.data(), used);
  ::close(fd);
}

// On one CPU the ordinary scheduler let the woken flush thread in at once in some passes and up to a whole
// slice (3 ms) later in others, while the caller appended thousands of records into a buffer that grew,
// moved and faulted in pages: a pass took 5 to 24 ms by that choice alone. A priority above its caller's
// lets it in whenever it is woken, as when a CPU is free for it.
void write_through_writer(const std::filesystem::path& path, const std::vector<std::uint8_t>& payload,
                          bool& realtime_flush) {
  const auto writer = [&] {
    const bench::SchedulingPolicy realtime(SCHED_FIFO, 1);  // the flush thread inherits it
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
  // Both sides at a real-time priority: the writer's caller waits for its flush thread at close, and on a
  // CPU that other processes share, such a wait handed it to them for up to a slice (2-10 ms against a
  // pass of 1-8 ms), where the baseline, which never waits, kept it.
  const bench::SchedulingPolicy realtime_caller(SCHED_FIFO);
  remove_files();
  bool realtime_flush = false;
  auto passes = bench::alternating_passes(
      state, [&] { write_through_writer(writer_path, payload, realtime_flush); }, kRecords,
      [&] { write_buffered(baseline_path, framed); }, kRecords, remove_files);
  // 0: passes as the scheduler chooses, see above
  state.counters["realtime"] = realtime_caller.granted() && realtime_flush ? 1 : 0;
  state.counters["writer_records_per_s"] = 1e9 / passes.figure.median();
  state.counters["buffered_records_per_s"] = 1e9 / passes.baseline.median();
  bench::report_speed_ratio(state, "speed_to_buffered_write", passes.figure, passes.baseline);
}
// Passes of figure and baseline take turns; a fixed number of them, so every run is as long.
BENCHMARK(BM_WriterVsWrite)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
