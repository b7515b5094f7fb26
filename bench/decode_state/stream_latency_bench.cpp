// What a device's data path costs in time and memory with many sensors streaming at once, in one
// process, as the worker runs them: each sensor's raw queue, its parse loop on a data loop thread of its
// own, and the data callback.
//
// Latency: simulated sensors send one EEG package per packet interval, stamping each at send; the callback
// reads the stamp back. Reported as p50 and p99 of the whole run, and that p99 as a share of the packet
// interval (aim: 0.1); "p99_windows_us" is the median of the p99s of consecutive windows of the run, and
// "p99_spread" how far those move around it (how steady the tail is from run to run).
// Memory: resident memory per added sensor's data path in KiB, and as a share of the bytes one minute of
// its stream carries.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/toolbox/crc.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"
#include "sensor/toolbox/raw_queue.hpp"
#include "bench/support/ratio.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto PACKET_INTERVAL = 10ms;
constexpr int CHANNELS = 8;
constexpr int ROWS = 5;

sensor::FrameConfig eeg_config() {
  sensor::FrameConfig c;
  c._deviceMac = "AA:BB:CC:DD:EE:FF";
  c._notifyKind = sensor::NotifyKind::NTF_EEG;
  c._sampleRate = 500;
  c._resolutionBits = 24;
  c._resolutionSigned = true;
  c._channelCount = CHANNELS;
  c._channelMask = (1u << CHANNELS) - 1;
  c._packageSampleCount = ROWS;
  c._minPackageSampleCount = ROWS;
  c._packageIndexLength = 2;
  c.K = 0.5;
  return c;
}

// Package `index` in its 0x55 frame with its CRC-8: one notification.
Bytes eeg_package(int index) {
  Bytes payload{16, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>((index >> 8) & 0xFF)};
  while (payload.size() < 3 + CHANNELS * 3 * ROWS) payload.push_back(static_cast<std::uint8_t>(payload.size() + index));
  Bytes frame{0x55, static_cast<std::uint8_t>(payload.size())};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  frame.insert(frame.end(), payload.begin(), payload.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  frame.push_back(sensor::calc_crc8(payload));
  return frame;
}

// One sensor's data path as the worker builds it.
struct SensorPath {
  explicit SensorPath(std::size_t packages) : sent(packages) {
    pipeline.state().concat_frames = true;
    pipeline.state()._is_data_transfering = true;
    pipeline.decoder().configure_slot(sensor::NOTIFY_KIND_EEG, eeg_config());
    loop.loop().spawn(pipeline.run(raw, [this](sensor::FrameList& frames) { on_frames(frames); }));
  }
  ~SensorPath() {
    pipeline.stop();
    loop.stop(5s);
  }

  void on_frames(sensor::FrameList& frames) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (const auto& f : frames) {
      const auto package = static_cast<std::size_t>(f->channelSamples()[0][0]._sampleIndex / ROWS);
      if (package < sent.size()) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[package]).count());
        latency_packages.push_back(package);
      }
    }
  }

  sensor::RawQueue raw{sensor::DUVER_RESULT_QUEUE_MAXSIZE};
  sensor::DecodePipeline pipeline{"AA:BB:CC:DD:EE:FF", false};
  std::vector<Clock::time_point> sent;  // written before the package is queued, read after it is taken
  std::mutex mutex;
  std::vector<double> latencies;  // microseconds
  std::vector<std::size_t> latency_packages;  // the package of each latency
  sensor::LoopThread loop{"bench_data_event"};
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// The packages of the run: the first WARMUP_PACKAGES (thread wake-ups, pools and rings growing to their
// use) are not counted; then WINDOWS windows of at least WINDOW_LATENCIES latencies each, so that a
// window's p99 rests on a few of its slowest rather than on its single slowest.
constexpr std::size_t WARMUP_PACKAGES = 50;
constexpr std::size_t WINDOWS = 8;
constexpr std::size_t WINDOW_LATENCIES = 800;

void NotificationToCallback(benchmark::State& state) {
  const auto sensors = static_cast<std::size_t>(state.range(0));
  const std::size_t window_packages = (WINDOW_LATENCIES + sensors - 1) / sensors;
  const std::size_t packages_sent = WARMUP_PACKAGES + WINDOWS * window_packages;
  std::vector<Bytes> packages;
  for (std::size_t i = 0; i < packages_sent; ++i) packages.push_back(eeg_package(static_cast<int>(i)));
  std::vector<double> all;
  std::vector<std::vector<double>> windows(WINDOWS);
  for (auto _ : state) {
    std::vector<std::unique_ptr<SensorPath>> paths;
    for (std::size_t s = 0; s < sensors; ++s) paths.push_back(std::make_unique<SensorPath>(packages_sent));
    // The sensors' radio: every interval, each sensor's next package, stamped as it is sent.
    auto tick = Clock::now();
    for (std::size_t i = 0; i < packages_sent; ++i) {
      std::this_thread::sleep_until(tick += PACKET_INTERVAL);
      for (auto& p : paths) {
        p->sent[i] = Clock::now();
        p->raw.try_push(p->raw.copy(packages[i]));
      }
    }
    std::this_thread::sleep_for(100ms);  // the last packages reach their callbacks
    for (auto& p : paths) {
      std::lock_guard lock(p->mutex);
      for (std::size_t i = 0; i < p->latencies.size(); ++i) {
        if (p->latency_packages[i] < WARMUP_PACKAGES) continue;
        all.push_back(p->latencies[i]);
        windows[(p->latency_packages[i] - WARMUP_PACKAGES) / window_packages].push_back(p->latencies[i]);
      }
    }
  }
  bench::Passes window_p99;
  for (auto& w : windows) window_p99.add(percentile(w, 0.99), 1);
  const double interval_us = std::chrono::duration<double, std::micro>(PACKET_INTERVAL).count();
  state.counters["p50_us"] = percentile(all, 0.5);
  const double p99 = percentile(all, 0.99);
  state.counters["p99_us"] = p99;
  state.counters["p99_to_interval"] = p99 / interval_us;
  state.counters["p99_windows_us"] = window_p99.median();
  state.counters["p99_spread"] = window_p99.spread();
  state.counters["delivered"] = static_cast<double>(all.size());
}
BENCHMARK(NotificationToCallback)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory each added sensor's data path costs once it has streamed a little.
void ResidentMemoryPerSensor(benchmark::State& state) {
  constexpr std::size_t SENSORS = 16;
  const auto package = eeg_package(0);
  double per_sensor = 0;
  for (auto _ : state) {
    const auto before = resident_bytes();
    std::vector<std::unique_ptr<SensorPath>> paths;
    for (std::size_t s = 0; s < SENSORS; ++s) paths.push_back(std::make_unique<SensorPath>(100));
    for (int i = 0; i < 100; ++i) {
      for (auto& p : paths) p->raw.try_push(p->raw.copy(eeg_package(i)));
    }
    std::this_thread::sleep_for(200ms);
    per_sensor = static_cast<double>(resident_bytes() - before) / SENSORS;
  }
  const double minute_bytes = static_cast<double>(package.size()) * 60'000.0 / PACKET_INTERVAL.count();
  state.counters["rss_kib_per_sensor"] = per_sensor / 1024;
  state.counters["ratio_to_one_minute_of_stream"] = per_sensor / minute_bytes;
}
BENCHMARK(ResidentMemoryPerSensor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
