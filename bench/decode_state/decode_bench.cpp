// Decoding throughput of one device's data path on one core, for concatenated-frame streams of EMG, EEG
// (8 channels, 24 bit), IMU packets and EEG and ECG in turn, as a ratio to memcpy of the same bytes
// measured in the same run, and heap allocations per packet once the path is warm: for the decoder alone
// (frames, index check, samples, batch cutting) and for the whole pipeline (raw queue, serialised
// batches, parsed queue, rebuilt frames).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/toolbox/crc.hpp"
#include "sensor/toolbox/raw_queue.hpp"

#include "bench/support/ratio.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sensor::FrameConfig;
using sensor::NotifyKind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t NOTIFICATION_BYTES = 244;
constexpr int PACKAGES = 2000;

struct Kind {
  sensor::SignalFrameType slot;
  FrameConfig config;
  std::uint8_t code;
  std::size_t body_bytes;
};

struct Stream {
  std::vector<Kind> kinds;
  std::vector<Bytes> notifications;
  std::size_t bytes = 0;
};

FrameConfig config(NotifyKind kind, int resolution, int channels, int samples, int index_length) {
  FrameConfig c;
  c._deviceMac = "AA:BB:CC:DD:EE:FF";
  c._notifyKind = kind;
  c._sampleRate = 1000;
  c._resolutionBits = resolution;
  c._resolutionSigned = true;
  c._channelCount = channels;
  c._channelMask = (1u << channels) - 1;
  c._packageSampleCount = samples;
  c._minPackageSampleCount = samples;
  c._packageIndexLength = index_length;
  c.K = 0.5;
  return c;
}

// Packages of the kinds in turn, each kind with its own running index, each in a 0x55 frame with its
// CRC-8, cut into notifications.
Stream make_stream(std::vector<Kind> kinds) {
  Bytes all;
  for (int i = 0; i < PACKAGES; ++i) {
    const Kind& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
    const int index = i / static_cast<int>(kinds.size());
    Bytes payload{k.code, static_cast<std::uint8_t>(index & 0xFF)};
    if (k.config._packageIndexLength == 2) payload.push_back(static_cast<std::uint8_t>((index >> 8) & 0xFF));
    while (payload.size() < k.body_bytes) payload.push_back(static_cast<std::uint8_t>(payload.size() * 37 + i));
    all.push_back(0x55);
    all.push_back(static_cast<std::uint8_t>(payload.size()));
    all.insert(all.end(), payload.begin(), payload.end());
    all.push_back(sensor::calc_crc8(payload));
  }
  Stream s{std::move(kinds), {}, all.size()};
  for (std::size_t at = 0; at < all.size(); at += NOTIFICATION_BYTES)
    s.notifications.emplace_back(all.begin() + static_cast<long>(at),
                                 all.begin() + static_cast<long>(std::min(at + NOTIFICATION_BYTES, all.size())));
  return s;
}

Kind eeg_kind() {  // 24-bit, 8 channels, 5 rows
  return {sensor::NOTIFY_KIND_EEG, config(NotifyKind::NTF_EEG, 24, 8, 5, 2), 16, 3 + 8 * 3 * 5};
}

Stream emg_stream() {  // compressed 16-bit words, 8 channels, 8 rows
  return make_stream({{sensor::NOTIFY_KIND_EMG, config(NotifyKind::NTF_EMG, 0, 8, 8, 1), 8, 2 + 8 * 8 * 2}});
}
Stream eeg_stream() { return make_stream({eeg_kind()}); }
Stream imu_stream() {  // acceleration, gyroscope and quaternion, 5 rows, into the new-EMG aggregate
  return make_stream({{sensor::NOTIFY_KIND_ACC, config(NotifyKind::NTF_ACC, 16, 3, 5, 2), 19, 3 + 24 * 5}});
}
// One device streaming two kinds of different channel counts: EEG (8 channels) and ECG (1) in turn.
Stream eeg_ecg_stream() {
  return make_stream({eeg_kind(), {sensor::NOTIFY_KIND_ECG, config(NotifyKind::NTF_ECG, 24, 1, 10, 2), 17, 3 + 3 * 10}});
}

void configure(sensor::DecoderState& state, sensor::DeviceDecoder& decoder, const Stream& s) {
  state._is_running = true;  // batches are queued and delivered only while the stream runs
  state._is_data_transfering = true;
  state.concat_frames = true;
  for (const auto& k : s.kinds) {
    if (k.slot == sensor::NOTIFY_KIND_ACC) {
      state.featureMap = static_cast<std::uint32_t>(sensor::FeatureMaps::GFD_FEAT_IMU);
      state.isNewEMG = true;
      state.isContainQAT6 = true;
      FrameConfig gyro = k.config;
      gyro._notifyKind = NotifyKind::NTF_GYRO;
      decoder.configure_slot(sensor::NOTIFY_KIND_GYRO, gyro);
      FrameConfig quat = config(NotifyKind::NTF_QUATERNION, 31, 4, 5, 2);
      quat._channelMask = 14;
      decoder.configure_slot(sensor::NOTIFY_KIND_QUATERNION, quat);
      decoder.configure_slot(sensor::NOTIFY_KIND_EULER, config(NotifyKind::NTF_EULER_DATA, 8, 3, 5, 2));
    }
    decoder.configure_slot(k.slot, k.config);
  }
}

// Baseline: copying the stream's notifications, as long as the figure was measured.
bench::Passes memcpy_passes(const Stream& s, double as_long_as_ns) {
  Bytes into(NOTIFICATION_BYTES);
  return bench::baseline_passes(
      [&] {
        for (const auto& n : s.notifications) {
          std::memcpy(into.data(), n.data(), n.size());
          benchmark::ClobberMemory();
        }
      },
      1, as_long_as_ns);
}

class CountingSink final : public sensor::BatchSink {
 public:
  std::size_t batches = 0;
  void emit(std::span<const sensor::SampleBatch> b) override { batches += b.size(); }
};

// Feeds the stream once per iteration; the ratio (median iteration against the median baseline pass)
// and the allocation counter come from the timed iterations.
template <class Feed>
void run(benchmark::State& state, const Stream& s, Feed&& feed) {
  feed();  // warm: every container reaches its working capacity
  std::size_t allocations = 0;
  bench::Passes passes;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    passes.add(bench::elapsed_ns(feed), 1);
    allocations += g_allocations.load() - before;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  auto baseline = memcpy_passes(s, passes.total_ns());
  bench::report_ratio(state, "ratio_to_memcpy", passes, baseline);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / (iterations * PACKAGES);
}

void DecoderOnly(benchmark::State& state, Stream (*make)()) {
  const Stream s = make();
  sensor::DecoderState decoder_state;
  CountingSink sink;
  sensor::DeviceDecoder decoder(s.kinds[0].config._deviceMac, false, decoder_state, sink);
  configure(decoder_state, decoder, s);
  run(state, s, [&] {
    decoder.clear();
    for (const auto& n : s.notifications) decoder.on_notification(n);
  });
  benchmark::DoNotOptimize(sink.batches);
}

// The real path: notifications copied into the raw queue in bursts, as the protocol object does, and the
// parse loop's own turns taking them off, decoding, and delivering what they completed.
void WholePipeline(benchmark::State& state, Stream (*make)()) {
  constexpr std::size_t BURST = 8;
  const Stream s = make();
  sensor::RawQueue raw(sensor::DUVER_RESULT_QUEUE_MAXSIZE);
  sensor::DecodePipeline pipeline(s.kinds[0].config._deviceMac, false);
  std::size_t frames = 0;
  pipeline.set_data_callback([&](sensor::FrameList& list) { frames += list.size(); }, sensor::ParsedForm::frames);
  configure(pipeline.state(), pipeline.decoder(), s);
  run(state, s, [&] {
    pipeline.decoder().clear();
    for (std::size_t at = 0; at < s.notifications.size(); at += BURST) {
      for (std::size_t n = at; n < std::min(at + BURST, s.notifications.size()); ++n) {
        if (!raw.try_push(raw.copy(s.notifications[n]))) std::abort();
      }
      while (pipeline.step(raw)) {
      }
    }
  });
  benchmark::DoNotOptimize(frames);
}

BENCHMARK_CAPTURE(DecoderOnly, emg, emg_stream);
BENCHMARK_CAPTURE(DecoderOnly, eeg_8ch_24bit, eeg_stream);
BENCHMARK_CAPTURE(DecoderOnly, imu_aggregate, imu_stream);
BENCHMARK_CAPTURE(WholePipeline, emg, emg_stream);
BENCHMARK_CAPTURE(WholePipeline, eeg_8ch_24bit, eeg_stream);
BENCHMARK_CAPTURE(DecoderOnly, eeg_and_ecg, eeg_ecg_stream);
BENCHMARK_CAPTURE(WholePipeline, imu_aggregate, imu_stream);
BENCHMARK_CAPTURE(WholePipeline, eeg_and_ecg, eeg_ecg_stream);

}  // namespace

BENCHMARK_MAIN();
