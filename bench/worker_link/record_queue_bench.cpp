// What the worker queues cost, as ratios to a raw AF_UNIX socket pair measured in the same run:
// the latency of one small record (put, then get it back), the rate of small records streamed from
// a writer thread, the rate of "signal_frame" messages of realistic size, and how much of that is
// the record's encoding alone. Figure and baseline run on one CPU: every thread's work counts and
// the ratio does not move with where the scheduler puts the two ends.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/worker_link/record_queue.hpp"
#include "sensor/worker_link/record_wire.hpp"
#include "bench/support/ratio.hpp"
#include "bench/worker_link/socket_baseline.hpp"

namespace {

using namespace sensor;
using namespace sensor::bench;
using namespace std::chrono_literals;

constexpr std::size_t CAPACITY = 2000;

WireRecord small_record() {
  return make_message("state_changed", {{"device_mac", "0A:1B:2C:3D:4E:5F"}, {"state", "Ready"}});
}

// One EEG batch list as the worker publishes it: 8 channels of 16 samples, two batches.
WireRecord frame_message() {
  SignalFrame frame;
  frame._deviceMac = "0A:1B:2C:3D:4E:5F";
  frame._notifyKind = NotifyKind::NTF_EEG;
  frame._sampleRate = 500;
  frame._channelCount = 8;
  frame._packageSampleCount = 16;
  for (int c = 0; c < 8; ++c) {
    SignalFrame::Channel channel(16);
    for (int s = 0; s < 16; ++s) channel[s] = Sample{s * 100, s * 0.5, 0, 0, s, false, 1.7e9 + s / 500.0, c};
    frame._channelSamples.push_back(std::move(channel));
  }
  return make_message("signal_frame",
                      {{"device_mac", frame._deviceMac}, {"data", frames_to_wire(std::vector<SignalFrame>{frame, frame})}});
}

// Baseline: the same bytes through a bare socket pair, n records per run, the reader on another
// thread when `streamed`; repeated for as long as the figure was measured.
::bench::Passes raw_socketpair_passes(const WireRecord& record, int n, bool streamed, double as_long_as_ns) {
  auto [a, b] = make_socket_pair();
  const auto bytes = wire_bytes(record);
  std::vector<std::uint8_t> buf(bytes.size());
  const auto run = [&, writer = a.get(), reader_fd = b.get()] {
    if (streamed) {
      std::thread reader([&] {
        for (int i = 0; i < n; ++i) recv_all(reader_fd, buf);
      });
      for (int i = 0; i < n; ++i) send_all(writer, bytes);
      reader.join();
    } else {
      for (int i = 0; i < n; ++i) {
        send_all(writer, bytes);
        recv_all(reader_fd, buf);
      }
    }
  };
  return ::bench::baseline_passes(run, n, as_long_as_ns);
}

struct Queue {
  Queue() {
    auto [a, b] = make_socket_pair();
    writer = std::make_unique<RecordWriter>(std::move(a), CAPACITY);
    reader = std::make_unique<RecordReader>(std::move(b));
  }
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<RecordReader> reader;
};

// Runs `body` (per_iteration records) once per iteration; the passes are the iterations.
template <class Body>
::bench::Passes timed(benchmark::State& state, int per_iteration, Body&& body) {
  auto passes = ::bench::iteration_passes(state, per_iteration, body);
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["ns_per_record"] = passes.median();
  return passes;
}

void report(benchmark::State& state, ::bench::Passes& figure, const WireRecord& record, int n, bool streamed) {
  auto baseline = raw_socketpair_passes(record, n, streamed, figure.total_ns());
  ::bench::report_ratio(state, "ratio_to_raw_socketpair", figure, baseline);
}

void SmallRecordLatency(benchmark::State& state) {
  constexpr int ROUND_TRIPS = 1'000;
  const ::bench::PinnedCpus pin(1);
  Queue q;
  const auto record = small_record();
  auto passes = timed(state, ROUND_TRIPS, [&] {
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      q.writer->put_for(record, 1s);
      benchmark::DoNotOptimize(q.reader->get_for(1s));
    }
  });
  report(state, passes, record, ROUND_TRIPS, false);
}
BENCHMARK(SmallRecordLatency)->Unit(benchmark::kMillisecond);

void StreamRecords(benchmark::State& state, const WireRecord& record, int n) {
  const ::bench::PinnedCpus pin(1);
  Queue q;
  auto passes = timed(state, n, [&] {
    std::thread writer([&] {
      for (int i = 0; i < n; ++i) q.writer->put_for(record, 10s);
    });
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(q.reader->get_for(10s));
    writer.join();
  });
  report(state, passes, record, n, true);
}

void SmallRecordsPerSecond(benchmark::State& state) { StreamRecords(state, small_record(), 10'000); }
BENCHMARK(SmallRecordsPerSecond)->Unit(benchmark::kMillisecond);

void SignalFrameMessagesPerSecond(benchmark::State& state) {
  const auto record = frame_message();
  state.counters["record_bytes"] = static_cast<double>(wire_bytes(record).size());
  StreamRecords(state, record, 2'000);
}
BENCHMARK(SignalFrameMessagesPerSecond)->Unit(benchmark::kMillisecond);

// The share of the above that is the record's own encoding and decoding (CBOR map and binary tail),
// without the queue.
void SignalFrameCborRoundTrip(benchmark::State& state) {
  constexpr int RECORDS = 1'000;
  const ::bench::PinnedCpus pin(1);
  const auto record = frame_message();
  const std::size_t limit = RecordQueueLimits{}.max_record_bytes;
  std::vector<std::uint8_t> frame;
  auto passes = timed(state, RECORDS, [&] {
    for (int i = 0; i < RECORDS; ++i) {
      frame = record_wire::encode(record, limit, std::move(frame));
      const std::span<const std::uint8_t> bytes(frame);
      const auto map_bytes = record_wire::read_length(bytes.data());
      auto decoded = record_wire::decode_map(bytes.subspan(record_wire::HEADER_BYTES, map_bytes));
      record_wire::attach_tail(decoded, bytes.subspan(record_wire::HEADER_BYTES + map_bytes));
      benchmark::DoNotOptimize(decoded);
    }
  });
  report(state, passes, record, 2'000, true);
}
BENCHMARK(SignalFrameCborRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
