// Decoding throughput of one device's data path on one core, for concatenated-frame streams of EMG, EEG
// (8 channels, 24 bit) and IMU packets, as a ratio to memcpy of the same bytes measured in the same run,
// and heap allocations per packet once the path is warm: for the decoder alone (frames, index check,
// samples, batch cutting) and for the whole pipeline (serialised batches, queue, rebuilt frames).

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

struct Stream {
  sensor::SignalFrameType slot;
  FrameConfig config;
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

// Packages with running indexes, each in a 0x55 frame with its CRC-8, cut into notifications.
Stream make_stream(sensor::SignalFrameType slot, FrameConfig c, std::uint8_t kind, std::size_t body_bytes) {
  Bytes all;
  for (int i = 0; i < PACKAGES; ++i) {
    Bytes payload{kind, static_cast<std::uint8_t>(i & 0xFF)};
    if (c._packageIndexLength == 2) payload.push_back(static_cast<std::uint8_t>((i >> 8) & 0xFF));
    while (payload.size() < body_bytes) payload.push_back(static_cast<std::uint8_t>(payload.size() * 37 + i));
    all.push_back(0x55);
    all.push_back(static_cast<std::uint8_t>(payload.size()));
    all.insert(all.end(), payload.begin(), payload.end());
    all.push_back(sensor::calc_crc8(payload));
  }
  Stream s{slot, std::move(c), {}, all.size()};
  for (std::size_t at = 0; at < all.size(); at += NOTIFICATION_BYTES)
    s.notifications.emplace_back(all.begin() + static_cast<long>(at),
                                 all.begin() + static_cast<long>(std::min(at + NOTIFICATION_BYTES, all.size())));
  return s;
}

Stream emg_stream() {  // compressed 16-bit words, 8 channels, 8 rows
  return make_stream(sensor::NOTIFY_KIND_EMG, config(NotifyKind::NTF_EMG, 0, 8, 8, 1), 8, 2 + 8 * 8 * 2);
}
Stream eeg_stream() {  // 24-bit, 8 channels, 5 rows
  return make_stream(sensor::NOTIFY_KIND_EEG, config(NotifyKind::NTF_EEG, 24, 8, 5, 2), 16, 3 + 8 * 3 * 5);
}
Stream imu_stream() {  // acceleration, gyroscope and quaternion, 5 rows, into the new-EMG aggregate
  return make_stream(sensor::NOTIFY_KIND_ACC, config(NotifyKind::NTF_ACC, 16, 3, 5, 2), 19, 3 + 24 * 5);
}

void configure(sensor::DecoderState& state, sensor::DeviceDecoder& decoder, const Stream& s) {
  state._is_running = true;  // batches are queued and delivered only while the stream runs
  state._is_data_transfering = true;
  state.concat_frames = true;
  if (s.slot == sensor::NOTIFY_KIND_ACC) {
    state.featureMap = static_cast<std::uint32_t>(sensor::FeatureMaps::GFD_FEAT_IMU);
    state.isNewEMG = true;
    state.isContainQAT6 = true;
    FrameConfig gyro = s.config;
    gyro._notifyKind = NotifyKind::NTF_GYRO;
    decoder.configure_slot(sensor::NOTIFY_KIND_GYRO, gyro);
    FrameConfig quat = config(NotifyKind::NTF_QUATERNION, 31, 4, 5, 2);
    quat._channelMask = 14;
    decoder.configure_slot(sensor::NOTIFY_KIND_QUATERNION, quat);
    decoder.configure_slot(sensor::NOTIFY_KIND_EULER, config(NotifyKind::NTF_EULER_DATA, 8, 3, 5, 2));
  }
  decoder.configure_slot(s.slot, s.config);
}

double memcpy_ns(const Stream& s) {
  Bytes into(NOTIFICATION_BYTES);
  constexpr int ROUNDS = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < ROUNDS; ++r)
    for (const auto& n : s.notifications) {
      std::memcpy(into.data(), n.data(), n.size());
      benchmark::ClobberMemory();
    }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
}

class CountingSink final : public sensor::BatchSink {
 public:
  std::size_t batches = 0;
  void emit(std::span<const sensor::SampleBatch> b) override { batches += b.size(); }
};

// Feeds the stream once per iteration; the ratio and allocation counters come from the timed iterations.
template <class Feed>
void run(benchmark::State& state, const Stream& s, Feed&& feed) {
  feed();  // warm: every container reaches its working capacity
  const double baseline = memcpy_ns(s);
  std::size_t allocations = 0;
  double spent_ns = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    feed();
    spent_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    allocations += g_allocations.load() - before;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  state.counters["ratio_to_memcpy"] = spent_ns / iterations / baseline;
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / (iterations * PACKAGES);
}

void DecoderOnly(benchmark::State& state, Stream (*make)()) {
  const Stream s = make();
  sensor::DecoderState decoder_state;
  CountingSink sink;
  sensor::DeviceDecoder decoder(s.config._deviceMac, false, decoder_state, sink);
  configure(decoder_state, decoder, s);
  run(state, s, [&] {
    decoder.clear();
    for (const auto& n : s.notifications) decoder.on_notification(n);
  });
  benchmark::DoNotOptimize(sink.batches);
}

// The parse loop at sensor pace: each notification is decoded, and what it completed is delivered while
// the raw queue waits for the next one.
void WholePipeline(benchmark::State& state, Stream (*make)()) {
  const Stream s = make();
  sensor::DecodePipeline pipeline(s.config._deviceMac, false);
  std::size_t frames = 0;
  pipeline.set_data_callback([&](sensor::FrameList& list) { frames += list.size(); });
  configure(pipeline.state(), pipeline.decoder(), s);
  run(state, s, [&] {
    pipeline.decoder().clear();
    for (const auto& n : s.notifications) {
      pipeline.handle_notification(n);
      pipeline.deliver_queued();
    }
  });
  benchmark::DoNotOptimize(frames);
}

BENCHMARK_CAPTURE(DecoderOnly, emg, emg_stream);
BENCHMARK_CAPTURE(DecoderOnly, eeg_8ch_24bit, eeg_stream);
BENCHMARK_CAPTURE(DecoderOnly, imu_aggregate, imu_stream);
BENCHMARK_CAPTURE(WholePipeline, emg, emg_stream);
BENCHMARK_CAPTURE(WholePipeline, eeg_8ch_24bit, eeg_stream);
BENCHMARK_CAPTURE(WholePipeline, imu_aggregate, imu_stream);

}  // namespace

BENCHMARK_MAIN();
