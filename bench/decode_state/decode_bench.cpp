// Decoding throughput of one device's data path on one core, for concatenated-frame streams of EMG, EEG
// (8 channels, 24 bit), IMU packets and EEG and ECG in turn, as a ratio to memcpy of the same bytes
// measured in the same run, and heap allocations per packet once the path is warm: for the decoder alone
// (frames, index check, samples, batch cutting) and for the whole pipeline (raw queue, parsed queue,
// delivered frames). The whole pipeline's speed is also given as a share of the decoder alone's on the
// same stream ("speed_to_decoder_alone", aim 0.6), the two measured in turns.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/toolbox/crc.hpp"
#include "sensor/toolbox/raw_queue.hpp"

#include "bench/support/alloc_counter.hpp"
#include "bench/support/ratio.hpp"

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

// Baseline: copying the stream's notifications, each to the same place. That place starts a 256-byte block,
// so no copy straddles a page: one that did took two and a half to four times as long (its last stores
// split between two pages), and where the heap or the stack had put a buffer of its own decided that from
// one benchmark, build or run to the next (the EMG stream's ratio read 89-94 in one build and about 220 in
// another, the EEG and ECG stream's 79 in one run and about 190 in the others).
using Notification = std::array<std::uint8_t, NOTIFICATION_BYTES>;

auto memcpy_of(const Stream& s, Notification& into) {
  return [&s, &into] {
    for (const auto& n : s.notifications) {
      std::memcpy(into.data(), n.data(), n.size());
      benchmark::ClobberMemory();
    }
  };
}

class CountingSink final : public sensor::BatchSink {
 public:
  std::size_t batches = 0;
  void emit(std::span<const sensor::SampleBatch> b) override { batches += b.size(); }
};

// The decoder with nothing after it but a count of its batches: frames, index check, samples, batch cutting.
struct DecoderAlone {
  explicit DecoderAlone(const Stream& s) : stream(s), decoder(s.kinds[0].config._deviceMac, false, state, sink) {
    configure(state, decoder, s);
  }
  void feed() {
    decoder.clear();
    for (const auto& n : stream.notifications) decoder.on_notification(n);
  }

  const Stream& stream;
  sensor::DecoderState state;
  CountingSink sink;
  sensor::DeviceDecoder decoder;
};

// Feeds the stream once per iteration, each feed followed by a pass of the memcpy baseline as long (and of
// the decoder alone, when given, as long), all on one CPU, so that a change of the machine's load falls on
// every side alike. The ratios are medians against medians; the allocation counter and the benchmark's own
// time and bytes per second (manual time) come from the feeds alone.
template <class Feed>
void run(benchmark::State& state, const Stream& s, Feed&& feed, DecoderAlone* decoder_alone = nullptr) {
  const bench::PinnedCpus pin(1);
  feed();  // warm: every container reaches its working capacity
  if (decoder_alone) decoder_alone->feed();
  alignas(256) Notification into{};
  const auto copy = memcpy_of(s, into);
  std::size_t allocations = 0;
  bench::Passes figure;
  bench::Passes baseline;
  bench::Passes decoder;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocations();
    const double ns = bench::elapsed_ns(feed);
    allocations += bench::allocations() - before;
    state.SetIterationTime(ns / 1e9);
    figure.add(ns, 1);
    bench::add_pass_of_at_least(baseline, copy, 1, ns);
    if (decoder_alone) bench::add_pass_of_at_least(decoder, [&] { decoder_alone->feed(); }, 1, ns);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  bench::report_ratio(state, "ratio_to_memcpy", figure, baseline);
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * PACKAGES);
  if (decoder_alone) {
    state.counters["speed_to_decoder_alone"] = decoder.median() / figure.median();
    state.counters["decoder_spread"] = decoder.spread();
  }
}

void DecoderOnly(benchmark::State& state, Stream (*make)()) {
  const Stream s = make();
  DecoderAlone decoder(s);
  run(state, s, [&] { decoder.feed(); });
  benchmark::DoNotOptimize(decoder.sink.batches);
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
  DecoderAlone decoder_alone(s);
  run(state, s, [&] {
    pipeline.decoder().clear();
    for (std::size_t at = 0; at < s.notifications.size(); at += BURST) {
      for (std::size_t n = at; n < std::min(at + BURST, s.notifications.size()); ++n) {
        if (!raw.try_push(raw.copy(s.notifications[n]))) std::abort();
      }
      while (pipeline.step(raw)) {
      }
    }
  }, &decoder_alone);
  benchmark::DoNotOptimize(frames);
}

BENCHMARK_CAPTURE(DecoderOnly, emg, emg_stream)->UseManualTime();
BENCHMARK_CAPTURE(DecoderOnly, eeg_8ch_24bit, eeg_stream)->UseManualTime();
BENCHMARK_CAPTURE(DecoderOnly, imu_aggregate, imu_stream)->UseManualTime();
BENCHMARK_CAPTURE(WholePipeline, emg, emg_stream)->UseManualTime();
BENCHMARK_CAPTURE(WholePipeline, eeg_8ch_24bit, eeg_stream)->UseManualTime();
BENCHMARK_CAPTURE(DecoderOnly, eeg_and_ecg, eeg_ecg_stream)->UseManualTime();
BENCHMARK_CAPTURE(WholePipeline, imu_aggregate, imu_stream)->UseManualTime();
BENCHMARK_CAPTURE(WholePipeline, eeg_and_ecg, eeg_ecg_stream)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
