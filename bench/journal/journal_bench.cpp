// What a log call costs its caller, as a ratio to a baseline measured in the same run:
// a switched-off d()/data() against one relaxed atomic load, and a line into an open log
// against one plain write(2) of a line of the same length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"

namespace {

using sensor::Journal;

template <typename F>
double ns_per_op(F&& op, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < iterations; ++k) op(k);
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / iterations;
}

double atomic_load_ns() {
  static std::atomic<bool> flag{false};
  return ns_per_op([](int) { benchmark::DoNotOptimize(flag.load(std::memory_order_relaxed)); }, 10'000'000);
}

template <typename F>
void run_with_ratio(benchmark::State& state, double baseline_ns, F&& op, int ratio_iterations) {
  int k = 0;
  for (auto _ : state) op(k++);
  state.counters["ratio_to_baseline"] = ns_per_op(op, ratio_iterations) / baseline_ns;
}

void DebugOffLazyLine(benchmark::State& state) {
  Journal::_debug_enabled = false;
  run_with_ratio(state, atomic_load_ns(), [](int k) {
    Journal::d("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
  }, 10'000'000);
  Journal::_debug_enabled = true;
}
BENCHMARK(DebugOffLazyLine);

void DataOffLine(benchmark::State& state) {
  Journal::set_data_log_enabled(false);
  run_with_ratio(state, atomic_load_ns(), [](int) { Journal::data("Bench", "raw packet", "AA:BB:CC:DD:EE:FF"); },
                 10'000'000);
}
BENCHMARK(DataOffLine);

void LineIntoOpenLog(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("journal_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  Journal::set_debug_enabled(true, (dir / "ctl.txt").string());
  const std::string text(80, 'x');
  const int fd = ::open((dir / "plain.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = "2024-03-04 09:05:01.007 [INFO] [biolane] [Bench] " + text + "\n";
  const double write_ns = ns_per_op([&](int) { benchmark::DoNotOptimize(::write(fd, line.data(), line.size())); },
                                    100'000);
  // Batches under the queue's bound, so the ratio measures queued lines rather than dropped ones.
  run_with_ratio(state, write_ns, [&](int) { Journal::i("Bench", text); }, 5'000);
  ::close(fd);
  Journal::stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(LineIntoOpenLog)->Iterations(5'000);

}  // namespace

BENCHMARK_MAIN();
