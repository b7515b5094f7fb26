// What a log call costs its caller, as a ratio to a baseline measured in the same run:
// a switched-off d()/data() against the same check written by hand (a relaxed load of a switch and a
// branch around the line), and a line into an open log against one plain write(2) of a line of the same
// length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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

// A switched-off call is a load and a branch, a nanosecond or less: inlined into a loop, where the loop
// lands and how its instructions pair moved the ratio by two times from one build or run to the next.
// So each call site is a function of its own, called directly (through a pointer, how well the indirect
// call was predicted tripled the time of a call in some runs and not in others) from one loop of the same
// code for figure and baseline.
using CallSite = void (*)(int);

template <CallSite site>
[[gnu::noinline]] void call_each(int calls) {
  for (int k = 0; k < calls; ++k) site(k);
}

// The figure's passes are the benchmark's iterations, each `calls` calls of `site`, each followed by as
// many calls of `baseline_site` for as long, both on one CPU, so that which CPU runs them and how busy
// its neighbours are falls on both alike.
template <CallSite site, CallSite baseline_site>
void run_with_ratio(benchmark::State& state, int calls) {
  const bench::PinnedCpus pin(1);
  auto passes = bench::alternating_passes(state, [=] { call_each<site>(calls); }, calls,
                                          [=] { call_each<baseline_site>(calls); }, calls);
  bench::report_ratio(state, "ratio_to_baseline", passes.figure, passes.baseline);
}

// The baselines: the check a caller would write around a line of its own, a relaxed load of a switch that
// is off and a branch around building and writing the line, in the form of the call it stands beside
// (with the text given, or built by a function only when the switch is on).
std::atomic<bool> g_switch{false};

// Opaque to the compiler, as the journal's own writing is to its callers.
[[gnu::noipa]] void write_own_line(std::string_view tag, std::string_view text, std::string_view mac) {
  benchmark::DoNotOptimize(tag.size() + text.size() + mac.size());
}

template <typename F>
void checked_line(std::string_view tag, F&& make_text, std::string_view mac) {
  if (g_switch.load(std::memory_order_relaxed)) write_own_line(tag, std::string_view(std::forward<F>(make_text)()), mac);
}

[[gnu::noinline]] void checked_lazy_line(int k) {
  checked_line("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline]] void checked_text_line(int) {
  if (g_switch.load(std::memory_order_relaxed)) write_own_line("Bench", "raw packet", "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline]] void debug_off_lazy_line(int k) {
  Journal::d("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline]] void data_off_line(int) { Journal::data("Bench", "raw packet", "AA:BB:CC:DD:EE:FF"); }

void DebugOffLazyLine(benchmark::State& state) {
  Journal::_debug_enabled = false;
  run_with_ratio<debug_off_lazy_line, checked_lazy_line>(state, 1'000'000);
  Journal::_debug_enabled = true;
}
BENCHMARK(DebugOffLazyLine)->Unit(benchmark::kMillisecond)->UseManualTime();

void DataOffLine(benchmark::State& state) {
  Journal::set_data_log_enabled(false);
  run_with_ratio<data_off_line, checked_text_line>(state, 1'000'000);
}
BENCHMARK(DataOffLine)->Unit(benchmark::kMillisecond)->UseManualTime();

// Waits until `file` holds at least `bytes` (the log's writer thread has written what was queued); false
// after seconds without getting there.
bool wait_for_size(const std::filesystem::path& file, std::uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code error;
  while (std::filesystem::file_size(file, error) < bytes || error) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A pass logs a burst of lines into a log whose writer thread is idle, and the baseline's pass after it
// writes as many lines itself: each waits until the writer has written the pass's last line. Otherwise a
// pass would start with the writer still busy with part of the pass before, and how much differs from
// pass to pass. The log's writer has a CPU of its own, and the caller and the baseline another: where the
// scheduler puts the writer (beside the caller or on a CPU of its own) changes what a line costs the
// caller three to six times over.
void LineIntoOpenLog(benchmark::State& state) {
  constexpr int LINES = 8000;  // under the queue's bound, so the ratio measures queued lines rather than dropped ones
  constexpr int WARMUP_BURSTS = 12;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("journal_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto log = dir / "ctl.txt";
  {
    const bench::PinnedCpus writer_cpu(1);  // the log's writer thread, started here
    Journal::set_debug_enabled(true, log.string());
  }
  const bench::PinnedCpus caller_cpu(1, 1);
  const std::string text(80, 'x');
  const int fd = ::open((dir / "plain.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = "2024-03-04 09:05:01.007 [INFO] [biolane] [Bench] " + text + "\n";
  // Waits until the log's writer has written `lines` lines, the baseline's as long each, and empties both
  // files, so that no pass writes into a longer file than the one before.
  const auto writer_idle = [&](std::uintmax_t lines) {
    if (!wait_for_size(log, lines * line.size()) || std::filesystem::file_size(log) != lines * line.size())
      state.SkipWithError("the log's writer fell behind for seconds, or its lines are not as long as the baseline's");
    std::filesystem::resize_file(log, 0);
    if (::ftruncate(fd, 0) != 0) state.SkipWithError("cannot empty the baseline's file");
  };
  if (!wait_for_size(log, 1)) state.SkipWithError("the log's writer wrote nothing");  // the log's first line
  std::filesystem::resize_file(log, 0);
  Journal::i("Bench", text);
  writer_idle(1);
  auto log_line = [&](int) { Journal::i("Bench", text); };
  auto write_line = [&](int) { benchmark::DoNotOptimize(::write(fd, line.data(), line.size())); };
  // The first bursts cost up to five times a later one, falling to it over about ten (the heap and the
  // queue growing to their use): left out.
  for (int burst = 0; burst < WARMUP_BURSTS; ++burst) {
    calls_of(log_line, LINES)();
    writer_idle(LINES);
  }
  auto passes = bench::alternating_passes(state, calls_of(log_line, LINES), LINES, calls_of(write_line, LINES), LINES,
                                          [&] { writer_idle(LINES); });
  bench::report_ratio(state, "ratio_to_baseline", passes.figure, passes.baseline);
  ::close(fd);
  Journal::stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(LineIntoOpenLog)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
