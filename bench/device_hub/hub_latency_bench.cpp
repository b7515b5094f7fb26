// Notification-to-callback latency across the process boundary, through the kit's public interface:
// 8 simulated sensors in the real worker process stream together, and DeviceHub hands their batches to
// each handle's onDataCallback in this process.
//
// Each simulated sensor stamps a packet the moment it sends it, into a table both processes map
// (sim::SendStamps, keyed by the sensor's position, the packet's notify code and the index of each of
// its samples), so no byte of the stream changes. The callback reads back the stamp of the packet that
// brought each batch's last sample, the packet that completed the batch.
// Reported: p50 and p99 in microseconds, and p99 as a share of the sensors' packet interval (aim: p99
// under 2 ms); also the slowest of the streams' first batches.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/signal_frame/notify_kind.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sim/send_stamps.hpp"
#include "bench/device_hub/emg_fleet.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t SENSORS = 8;
constexpr auto STREAMING = 5s;
// The profile's EMG packets carry 15 samples each (concatenated) at 500 Hz: one packet every 30 ms.
constexpr double kSamplesPerPacket = 15;

using bench::percentile;

// What the callbacks saw: the latency of every batch whose last sample came in a stamped packet, and per
// stream the first and last such batch, for the packet interval.
class Latencies {
 public:
  explicit Latencies(std::shared_ptr<sim::SendStamps> stamps) : stamps_(std::move(stamps)) {}

  void take(std::size_t slot, const std::vector<sensor::SignalFrame>& frames) {
    const std::int64_t now = sensor::perf_now_ns();
    std::lock_guard lock(mutex_);
    for (const auto& frame : frames) {
      const auto& channels = frame.channelSamples();
      if (channels.empty() || channels[0].empty()) continue;
      const auto code = static_cast<std::uint8_t>(sensor::notify_kind_code(frame._notifyKind));
      const auto last = static_cast<std::uint64_t>(channels[0].back().sampleIndex());
      const std::int64_t sent = stamps_->read(slot, code, last);
      if (sent == 0) {  // its packet's stamp was written over already
        ++unmatched_;
        continue;
      }
      const double latency_us = static_cast<double>(now - sent) / 1000.0;
      latencies_us_.push_back(latency_us);
      auto& span = spans_[{slot, code}];
      if (span.first_ns == 0) {
        span.first_ns = sent;
        span.first_sample = last;
        first_batches_max_us_ = std::max(first_batches_max_us_, latency_us);
      }
      span.last_ns = sent;
      span.last_sample = last;
    }
  }

  std::vector<double> latencies_us() {
    std::lock_guard lock(mutex_);
    return latencies_us_;
  }
  std::size_t unmatched() {
    std::lock_guard lock(mutex_);
    return unmatched_;
  }
  // The slowest of the streams' first batches: a stream's first batch meets memory and threads not yet
  // used, so this shows whether the start of the streams or their steady state sets p99.
  double first_batches_max_us() {
    std::lock_guard lock(mutex_);
    return first_batches_max_us_;
  }
  // The mean time between two packets of one stream, over every stream seen.
  double packet_interval_us() {
    std::lock_guard lock(mutex_);
    double ns = 0;
    double packets = 0;
    for (const auto& [key, span] : spans_) {
      ns += static_cast<double>(span.last_ns - span.first_ns);
      packets += static_cast<double>(span.last_sample - span.first_sample) / kSamplesPerPacket;
    }
    return packets > 0 ? ns / packets / 1000.0 : 0;
  }

 private:
  struct Span {
    std::int64_t first_ns = 0, last_ns = 0;
    std::uint64_t first_sample = 0, last_sample = 0;
  };
  const std::shared_ptr<sim::SendStamps> stamps_;
  std::mutex mutex_;
  std::vector<double> latencies_us_;
  std::size_t unmatched_ = 0;
  double first_batches_max_us_ = 0;
  std::map<std::pair<std::size_t, std::uint8_t>, Span> spans_;
};

void HubNotificationToCallback(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_hub_latency_{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "scenario.json") << bench::emg_scenario_text(SENSORS);
  const auto stamps_path = (dir / "send_stamps").string();
  const auto stamps = sim::SendStamps::open(stamps_path);
  // The worker inherits both and its simulated sensors stamp into the same file.
  ::setenv("BIOLANE_SIM_SENSORS", (dir / "scenario.json").c_str(), 1);
  ::setenv(std::string(sim::kSendStampsEnv).c_str(), stamps_path.c_str(), 1);

  auto& hub = sensor::DeviceHub::instance();
  Latencies seen(stamps);
  for (auto _ : state) {
    const auto found = hub.scan(1000);
    sensor::DeviceHub::Handles handles;
    for (std::size_t slot = 0; slot < SENSORS; ++slot) {
      auto ready = bench::ready_emg_sensor(found, slot, [&seen, slot](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
        seen.take(slot, frames);
      });
      if (!ready.handle) {
        state.SkipWithError(ready.failure.c_str());
        break;
      }
      handles.push_back(std::move(ready.handle));
    }
    if (handles.size() == SENSORS) {
      const auto started = hub.multiStartDataNotification(handles);
      if (std::all_of(started.begin(), started.end(), [](const auto& r) { return r.second; })) {
        std::this_thread::sleep_for(STREAMING);
        hub.multiStopDataNotification(handles);
      } else {
        state.SkipWithError("the synchronised start failed");
      }
    }
    for (const auto& h : handles) h->disconnect();
  }
  hub.terminate();
  std::filesystem::remove_all(dir);

  auto all = seen.latencies_us();
  const double interval_us = seen.packet_interval_us();
  state.counters["p50_us"] = percentile(all, 0.5);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["packet_interval_us"] = interval_us;
  state.counters["p99_to_interval"] = interval_us > 0 ? state.counters["p99_us"].value / interval_us : 0;
  state.counters["batches"] = static_cast<double>(all.size());
  state.counters["unmatched"] = static_cast<double>(seen.unmatched());
  state.counters["first_batches_max_us"] = seen.first_batches_max_us();
}
BENCHMARK(HubNotificationToCallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
