// What a log call costs its caller, as a ratio to a baseline measured in the same run:
// a switched-off d()/data() against one relaxed atomic load, and a line into an open log
// against one plain write(2) of a line of the same length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "bench/support/ratio.hpp"

namespace {

using sensor::Journal;

// Passes of `op` called `calls` times each.
template <typename F>
auto calls_of(F& op, int calls) {
  return [&op, calls] {
    for (int k = 0; k < calls; ++k) op(k);
  };
}

// The figure's passes are the benchmark's iterations, each `calls` calls of `op`; the baseline's, as many
// calls of `baseline_op` for as long.
template <typename F, typename B>
void run_with_ratio(benchmark::State& state, F&& op, B&& baseline_op, int calls) {
  auto figure = bench::iteration_passes(state, calls, calls_of(op, calls));
  auto baseline = bench::baseline_passes(calls_of(baseline_op, calls), calls, figure.total_ns());
  bench::report_ratio(state, "ratio_to_baseline", figure, baseline);
}

std::atomic<bool> g_flag{false};
const auto atomic_load = [](int) { benchmark::DoNotOptimize(g_flag.load(std::memory_order_relaxed)); };

void DebugOffLazyLine(benchmark::State& state) {
  Journal::_debug_enabled = false;
  run_with_ratio(state, [](int k) {
    Journal::d("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
  }, atomic_load, 1'000'000);
  Journal::_debug_enabled = true;
}
BENCHMARK(DebugOffLazyLine)->Unit(benchmark::kMillisecond);

void DataOffLine(benchmark::State& state) {
  Journal::set_data_log_enabled(false);
  run_with_ratio(state, [](int) { Journal::data("Bench", "raw packet", "AA:BB:CC:DD:EE:FF"); }, atomic_load, 1'000'000);
}
BENCHMARK(DataOffLine)->Unit(benchmark::kMillisecond);

void LineIntoOpenLog(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("journal_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  Journal::set_debug_enabled(true, (dir / "ctl.txt").string());
  const std::string text(80, 'x');
  const int fd = ::open((dir / "plain.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = "2024-03-04 09:05:01.007 [INFO] [biolane] [Bench] " + text + "\n";
  // Passes under the queue's bound, so the ratio measures queued lines rather than dropped ones.
  run_with_ratio(state, [&](int) { Journal::i("Bench", text); },
                 [&](int) { benchmark::DoNotOptimize(::write(fd, line.data(), line.size())); }, 500);
  ::close(fd);
  Journal::stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(LineIntoOpenLog)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
