// What a log call costs its caller, as a ratio to a baseline measured in the same run:
// a switched-off d()/data() against the same check written by hand (a relaxed load of a switch and a
// branch around the line), and a line into an open log against the same line put into the least log that
// keeps writing off its callers, written here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/journal/log_record.hpp"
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
// code for figure and baseline. Each of those functions starts a cache line of its own, so that code
// changed elsewhere in the file does not move where they land: moved by 240 bytes, the lazy call's ratio
// went from 0.98-1.01 to 1.01-1.10 over runs.
using CallSite = void (*)(int);

template <CallSite site>
[[gnu::noinline, gnu::aligned(64)]] void call_each(int calls) {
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

[[gnu::noinline, gnu::aligned(64)]] void checked_lazy_line(int k) {
  checked_line("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline, gnu::aligned(64)]] void checked_text_line(int) {
  if (g_switch.load(std::memory_order_relaxed)) write_own_line("Bench", "raw packet", "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline, gnu::aligned(64)]] void debug_off_lazy_line(int k) {
  Journal::d("Bench", [k] { return fmt::format("packet {} decoded", k); }, "AA:BB:CC:DD:EE:FF");
}

[[gnu::noinline, gnu::aligned(64)]] void data_off_line(int) { Journal::data("Bench", "raw packet", "AA:BB:CC:DD:EE:FF"); }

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

// The baseline's log: the least a log that keeps write(2) off its callers does. The caller builds the
// line's text by appending its parts to a string of their length, as the journal does, and stamps its time,
// and queues the two under a lock; a writer thread of its own takes what is queued in batches, formats
// each line as the journal does and writes it with one write(2). Built by fmt::format, the text cost
// about 40 ns more than the journal's, a third of a line, and that work slowed more than the journal's
// line at times when this virtual machine runs some code slower than other code (a ratio of 0.89-0.95
// then against 1.0-1.13 otherwise; 1.38-1.47 with the text built alike, 1.57 once).
class OwnLog {
 public:
  explicit OwnLog(int fd) : fd_(fd), writer_([this] { write_lines(); }) {}
  ~OwnLog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }
  OwnLog(const OwnLog&) = delete;
  OwnLog& operator=(const OwnLog&) = delete;

  void put(std::string_view tag, std::string_view text) {
    std::string line_text;
    line_text.reserve(tag.size() + text.size() + 3);
    line_text += '[';
    line_text += tag;
    line_text += "] ";
    line_text += text;
    sensor::LogRecord record{std::chrono::system_clock::now(), Journal::INFO, "biolane", std::move(line_text), {}};
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    ready_.notify_one();
  }

 private:
  void write_lines() {
    std::deque<sensor::LogRecord> batch;
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return stopping_ || !records_.empty(); });
      if (records_.empty()) return;
      batch.swap(records_);
      lock.unlock();
      for (const sensor::LogRecord& record : batch) {
        const std::string line = sensor::format_line(record);
        benchmark::DoNotOptimize(::write(fd_, line.data(), line.size()));
      }
      batch.clear();
      lock.lock();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<sensor::LogRecord> records_;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once the rest is there
};

// A pass logs a burst of lines into a log whose writer thread is idle, and the baseline's pass after it
// puts as many into a log of its own, idle too: each run of either side is followed by a wait until both
// writers have written all they were given. Otherwise a run would start with a writer still busy with part
// of the run before, and how much differs from run to run. The caller and both writers share one CPU, and a
// writer woken by a line does not preempt the caller, so a run costs the caller its own work and its writer
// writes the lines in the wait after it. Each writer on a CPU of its own, a line cost its caller two to three
// times as much, mostly cache lines passed between the CPUs, by an amount that followed the machine's state
// from one minute to the next and moved the journal's line more than the baseline's (a ratio of 0.93 to 1.37
// over runs, where two of the baseline's logs against each other held within 0.96 to 1.02); where the
// scheduler put a writer (beside the caller or on a CPU of its own) changed a line's cost three to six times
// over. Short runs, many of them, leave fewer cut by another program's turn on the CPU. The baseline is a
// log as well rather than a write(2) of each line: a system call's cost on this kind of virtual machine
// follows its host (1.7 to 4.7 us from one run to the next) and a hand-over between two threads follows
// where they run, so the ratio to write(2) moved between 0.09 and 0.2.
void LineIntoOpenLog(benchmark::State& state) {
  constexpr int LINES = 2000;  // under the queue's bound, so the ratio measures queued lines rather than dropped ones
  constexpr int WARMUP_BURSTS = 12;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("journal_bench_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto log = dir / "ctl.txt";
  const auto own_log = dir / "own.txt";
  const int fd = ::open(own_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bench::PinnedCpus pin(1);
  const bench::NoWakeupPreemption no_preemption;
  std::optional<OwnLog> own_log_writer;
  Journal::set_debug_enabled(true, log.string());
  own_log_writer.emplace(fd);
  const std::string text(80, 'x');
  const std::size_t line_size = std::string_view("2024-03-04 09:05:01.007 [INFO] [biolane] [Bench] \n").size() + text.size();
  // Lines given to each writer since both files were last emptied.
  std::uintmax_t logged = 0;
  std::uintmax_t own_logged = 0;
  const auto holds = [&](const std::filesystem::path& file, std::uintmax_t lines) {
    return wait_for_size(file, lines * line_size) && std::filesystem::file_size(file) == lines * line_size;
  };
  // Waits until both writers have written what they were given, and empties both files, so that no run
  // writes into a longer file than the one before.
  const auto writers_idle = [&] {
    if (!holds(log, logged) || !holds(own_log, own_logged))
      state.SkipWithError("a writer fell behind for seconds, or the two logs' lines are not as long as each other");
    std::filesystem::resize_file(log, 0);
    if (::ftruncate(fd, 0) != 0) state.SkipWithError("cannot empty the baseline's file");
    logged = own_logged = 0;
  };
  if (!wait_for_size(log, 1)) state.SkipWithError("the log's writer wrote nothing");  // the log's first line
  std::filesystem::resize_file(log, 0);
  Journal::i("Bench", text);
  logged = 1;
  writers_idle();
  auto log_line = [&](int) { Journal::i("Bench", text); };
  auto own_line = [&](int) { own_log_writer->put("Bench", text); };
  const auto log_lines = [&] {
    calls_of(log_line, LINES)();
    logged += LINES;
  };
  const auto own_lines = [&] {
    calls_of(own_line, LINES)();
    own_logged += LINES;
  };
  // The first bursts cost up to five times a later one, falling to it over about ten (the heap and the
  // queues growing to their use): left out.
  for (int burst = 0; burst < WARMUP_BURSTS; ++burst) {
    log_lines();
    own_lines();
    writers_idle();
  }
  auto passes = bench::alternating_passes(state, log_lines, LINES, own_lines, LINES, writers_idle);
  state.counters["ns_per_line"] = passes.figure.median();
  state.counters["baseline_ns_per_line"] = passes.baseline.median();
  bench::report_ratio(state, "ratio_to_baseline", passes.figure, passes.baseline);
  own_log_writer.reset();
  ::close(fd);
  Journal::stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(LineIntoOpenLog)->Iterations(300);  // runs of about a third of a millisecond a side

}  // namespace

BENCHMARK_MAIN();
