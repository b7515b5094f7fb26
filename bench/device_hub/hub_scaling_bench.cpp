// How the kit scales with the number of sensors, through its public interface: 1, 8, 32 and 64 simulated
// EMG sensors in the real worker process stream together, and DeviceHub hands their batches to each
// handle's onDataCallback in this process. Per size, over a window of steady streaming:
// - CPU time per second in each process, and per sensor added beyond the first (against the one-sensor run);
// - threads and RSS of each process, and per sensor added;
// - samples delivered against the sensors' configured sample rate (1: every sample arrived in time);
// - p50 and p99 from a packet's send to the callback that brings its last sample (as bench_hub_latency),
//   and the p50 over the one-sensor run's;
// - allocations per batch delivered in each process, every allocation function counted: this one counts
//   its own, the worker counts into a file (the counter is preloaded into it) that this process reads.
// The sizes run in turn against one worker, whose scenario holds the 64 sensors; each connects the first
// sensors of it, eight at a time.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.hpp"
#include "sensor/device_hub/device_hub.hpp"
#include "sensor/signal_frame/notify_kind.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sim/send_stamps.hpp"
#include "tests/support/child_processes.hpp"
#include "bench/device_hub/emg_fleet.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MOST_SENSORS = 64;
static_assert(MOST_SENSORS <= sim::SendStamps::SENSORS);
constexpr std::size_t CONNECTING_AT_ONCE = 8;
// After the start: first batches, and the pools and buffers growing to what this many sensors need at
// once (the encodings and backlog chunks of a burst of every sensor's batch).
constexpr auto SETTLING = 5s;
constexpr auto WINDOW = 5s;
constexpr std::size_t MOST_LATENCIES = 1 << 20;  // kept without allocating in the callbacks

using bench::percentile;

double cpu_seconds(clockid_t clock) {
  timespec spent{};
  if (::clock_gettime(clock, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  return ::clock_getcpuclockid(pid, &clock) == 0 ? cpu_seconds(clock) : 0;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB), 0 when absent.
double status_field(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The worker: the child of this process running the worker executable.
std::optional<pid_t> worker_pid() {
  for (const pid_t pid : sensor::test::child_processes()) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (!error && exe.filename() == "sensor_radio_worker") return pid;
  }
  return std::nullopt;
}

std::string alloc_counter_library() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&bench::allocations), &info);
  return std::filesystem::canonical(info.dli_fname).string();
}

// What the callbacks brought while counting: batches, samples per sensor, and the latency of each batch
// whose last sample came in a stamped packet. Takes nothing from the heap.
class Deliveries {
 public:
  explicit Deliveries(std::shared_ptr<sim::SendStamps> stamps) : stamps_(std::move(stamps)) {
    latencies_us_.reserve(MOST_LATENCIES);
  }

  void take(std::size_t slot, const std::vector<sensor::SignalFrame>& frames) {
    const std::int64_t now = sensor::perf_now_ns();
    std::lock_guard lock(mutex_);
    if (!counting_) return;
    ++batches_;
    for (const auto& frame : frames) {
      const auto& channels = frame.channelSamples();
      if (frame._notifyKind != sensor::NotifyKind::NTF_EMG || channels.empty() || channels[0].empty()) continue;
      samples_[slot] += channels[0].size();
      sample_rate_ = frame.getSampleRate();
      const auto code = static_cast<std::uint8_t>(sensor::notify_kind_code(frame._notifyKind));
      const std::int64_t sent = stamps_->read(slot, code, static_cast<std::uint64_t>(channels[0].back().sampleIndex()));
      if (sent != 0 && latencies_us_.size() < latencies_us_.capacity()) {
        latencies_us_.push_back(static_cast<double>(now - sent) / 1000.0);
      }
    }
  }

  void count(bool on) {
    std::lock_guard lock(mutex_);
    counting_ = on;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    batches_ = 0;
    samples_.fill(0);
    latencies_us_.clear();
  }
  std::uint64_t batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<double> latencies_us() {
    std::lock_guard lock(mutex_);
    return latencies_us_;
  }
  // Samples delivered per sensor and second over the configured rate, over `sensors` sensors.
  double delivered_to_configured(std::size_t sensors, double seconds) {
    std::lock_guard lock(mutex_);
    double samples = 0;
    for (std::size_t s = 0; s < sensors; ++s) samples += static_cast<double>(samples_[s]);
    const double configured = sample_rate_ * seconds * static_cast<double>(sensors);
    return configured > 0 ? samples / configured : 0;
  }

 private:
  const std::shared_ptr<sim::SendStamps> stamps_;
  std::mutex mutex_;
  bool counting_ = false;
  std::uint64_t batches_ = 0;
  std::array<std::uint64_t, MOST_SENSORS> samples_{};
  double sample_rate_ = 0;
  std::vector<double> latencies_us_;
};

// One worker and one scenario for every size, set up at the first run and ended after the last.
struct Session {
  Session()
      : dir(std::filesystem::temp_directory_path() / fmt::format("bench_hub_scaling_{}", ::getpid())),
        stamps((std::filesystem::create_directories(dir), sim::SendStamps::open((dir / "send_stamps").string()))),
        worker_allocations((dir / "worker_allocations").string()),
        deliveries(stamps) {
    std::ofstream(dir / "scenario.json") << bench::emg_scenario_text(MOST_SENSORS);
    // The worker inherits all of these; the counter is already part of this process.
    ::setenv("BIOLANE_SIM_SENSORS", (dir / "scenario.json").c_str(), 1);
    ::setenv(std::string(sim::kSendStampsEnv).c_str(), (dir / "send_stamps").c_str(), 1);
    ::setenv(std::string(bench::ALLOC_COUNT_FILE_ENV).c_str(), (dir / "worker_allocations").c_str(), 1);
    ::setenv("LD_PRELOAD", alloc_counter_library().c_str(), 1);
    // The simulated sensors run in the worker, on a thread of their own: a radio's work, not the kit's.
    ::setenv(std::string(bench::UNCOUNTED_THREAD_ENV).c_str(), "sim_radio", 1);
    found = sensor::DeviceHub::instance().scan(1000);
  }
  ~Session() {
    sensor::DeviceHub::instance().terminate();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<sim::SendStamps> stamps;
  bench::SharedAllocationCount worker_allocations;
  Deliveries deliveries;
  std::vector<sensor::BLEDevice> found;
  struct Usage {
    double app_cpu_ms_per_s, worker_cpu_ms_per_s, app_threads, worker_threads, app_rss_mb, worker_rss_mb;
  };
  std::optional<Usage> one_sensor;  // what the sizes are set against
  std::optional<double> one_sensor_p50_us;
};

std::optional<Session> running_session;

Session& session() {
  if (!running_session) running_session.emplace();
  return *running_session;
}

// Connects and initialises the sensor of `slot`; its callback reports to `deliveries`.
std::shared_ptr<sensor::DeviceHandle> ready_sensor(Session& s, std::size_t slot) {
  return bench::ready_emg_sensor(s.found, slot, [&deliveries = s.deliveries, slot](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
           deliveries.take(slot, frames);
         }).handle;
}

sensor::DeviceHub::Handles ready_sensors(Session& s, std::size_t count) {
  sensor::DeviceHub::Handles handles;
  for (std::size_t first = 0; first < count; first += CONNECTING_AT_ONCE) {
    std::vector<std::future<std::shared_ptr<sensor::DeviceHandle>>> connecting;
    for (std::size_t slot = first; slot < std::min(count, first + CONNECTING_AT_ONCE); ++slot) {
      connecting.push_back(std::async(std::launch::async, [&s, slot] { return ready_sensor(s, slot); }));
    }
    for (auto& c : connecting) {
      if (auto handle = c.get()) handles.push_back(std::move(handle));
    }
  }
  return handles;
}

void HubScaling(benchmark::State& state) {
  const auto sensors = static_cast<std::size_t>(state.range(0));
  Session& s = session();
  const auto worker = worker_pid();
  if (!worker) {
    state.SkipWithError("no worker process");
    return;
  }
  auto& hub = sensor::DeviceHub::instance();
  for (auto _ : state) {
    const auto handles = ready_sensors(s, sensors);
    if (handles.size() != sensors) {
      state.SkipWithError(fmt::format("{} of {} sensors ready", handles.size(), sensors).c_str());
    } else {
      // The start's synchronisation is not measured here: with 64 sensors on a loaded machine the spread of
      // their first packets passed the default 5 ms in some runs, and the start was refused.
      sensor::MultiStartOptions unchecked;
      unchecked.maxDelayDispersionMs = -1;
      const auto started = hub.multiStartDataNotification(handles, unchecked);
      if (!std::all_of(started.begin(), started.end(), [](const auto& r) { return r.second; })) {
        std::string failed;
        for (const auto& [mac, ok] : started) failed += ok ? "" : " " + mac;
        state.SkipWithError(("the synchronised start failed:" + failed).c_str());
      } else {
        std::this_thread::sleep_for(SETTLING);
        s.deliveries.reset();
        const double app_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double worker_cpu = process_cpu_seconds(*worker);
        const std::uint64_t app_allocations = bench::allocations();
        const std::uint64_t worker_allocations = s.worker_allocations.allocations();
        const auto start = std::chrono::steady_clock::now();
        s.deliveries.count(true);
        std::this_thread::sleep_for(WINDOW);
        s.deliveries.count(false);
        // Taken before the usage below is read: /proc's status through a stream allocates in this process.
        const double app_allocs = static_cast<double>(bench::allocations() - app_allocations);
        const double worker_allocs = static_cast<double>(s.worker_allocations.allocations() - worker_allocations);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double batches = std::max<double>(1, static_cast<double>(s.deliveries.batches()));
        const Session::Usage usage{
            (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - app_cpu) * 1e3 / seconds,
            (process_cpu_seconds(*worker) - worker_cpu) * 1e3 / seconds,
            status_field(::getpid(), "Threads"),
            status_field(*worker, "Threads"),
            status_field(::getpid(), "VmRSS") / 1024,
            status_field(*worker, "VmRSS") / 1024};
        state.counters["app_allocs_per_batch"] = app_allocs / batches;
        state.counters["worker_allocs_per_batch"] = worker_allocs / batches;
        state.counters["batches_per_s"] = batches / seconds;
        state.counters["delivered_to_configured"] = s.deliveries.delivered_to_configured(sensors, seconds);
        auto latencies = s.deliveries.latencies_us();
        const double p50_us = percentile(latencies, 0.5);
        state.counters["p50_us"] = p50_us;
        if (sensors == 1) s.one_sensor_p50_us = p50_us;
        if (s.one_sensor_p50_us && sensors > 1) state.counters["p50_to_one_sensor"] = p50_us / *s.one_sensor_p50_us;
        state.counters["p99_us"] = percentile(latencies, 0.99);
        state.counters["app_cpu_ms_per_s"] = usage.app_cpu_ms_per_s;
        state.counters["worker_cpu_ms_per_s"] = usage.worker_cpu_ms_per_s;
        state.counters["app_threads"] = usage.app_threads;
        state.counters["worker_threads"] = usage.worker_threads;
        state.counters["app_rss_mb"] = usage.app_rss_mb;
        state.counters["worker_rss_mb"] = usage.worker_rss_mb;
        if (sensors == 1) s.one_sensor = usage;
        if (s.one_sensor && sensors > 1) {
          const auto& one = *s.one_sensor;
          const double added = static_cast<double>(sensors - 1);
          state.counters["app_cpu_ms_per_s_added"] = (usage.app_cpu_ms_per_s - one.app_cpu_ms_per_s) / added;
          state.counters["worker_cpu_ms_per_s_added"] = (usage.worker_cpu_ms_per_s - one.worker_cpu_ms_per_s) / added;
          state.counters["app_threads_added"] = (usage.app_threads - one.app_threads) / added;
          state.counters["worker_threads_added"] = (usage.worker_threads - one.worker_threads) / added;
          state.counters["app_rss_mb_added"] = (usage.app_rss_mb - one.app_rss_mb) / added;
          state.counters["worker_rss_mb_added"] = (usage.worker_rss_mb - one.worker_rss_mb) / added;
        }
        hub.multiStopDataNotification(handles);
      }
    }
    for (const auto& h : handles) h->disconnect();
  }
}
BENCHMARK(HubScaling)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  running_session.reset();
  return 0;
}
