// What the worker queues cost, as ratios to a raw AF_UNIX socket pair measured in the same run:
// the latency of one small record (put, then get it back), the rate of small records streamed from
// a writer thread, the rate of "signal_frame" messages of realistic size, and how much of that is
// the record's encoding alone. Figure and baseline run on one CPU, so every thread's work counts and
// the ratio does not move with where the scheduler puts the two ends, and take turns, so a change of
// the machine's load falls on both.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

// Baseline: the record's bytes through a bare socket pair, `n` records per run, sent by this thread a
// window of them at a time (a send each) and then read back (with as few reads as the socket allows). One
// thread and no hand-over between threads: how often a woken reader would cut into its writer is the
// scheduler's choice, and it moved a streamed socket pair's time per signal frame by a factor of two
// from one run to the next (3 against 7 us) while the queue's own time moved far less.
auto raw_windows(const WireRecord& record, int n, int window) {
  return [bytes = wire_bytes(record), buf = std::vector<std::uint8_t>(), n, window, ends = make_socket_pair()]() mutable {
    for (int done = 0; done < n;) {
      const int now = std::min(window, n - done);
      for (int i = 0; i < now; ++i) send_all(ends.first.get(), bytes);
      buf.resize(bytes.size() * static_cast<std::size_t>(now));
      recv_all(ends.second.get(), buf);
      done += now;
    }
  };
}

// As many records as a window that the socket surely holds: 64 KiB of them, at most 64 (each send is a
// buffer of its own, charged to the socket at more than its bytes).
int stream_window(const WireRecord& record) {
  return static_cast<int>(std::clamp<std::size_t>(64 * 1024 / wire_bytes(record).size(), 1, 64));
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

// The queue with a writer thread that lives through all the passes, as the worker's threads live
// through a session, and puts `n` records each time a pass starts; the pass gets them on this thread.
// A thread started per pass made every pass begin with a new thread's first allocations and placement.
class StreamedQueue {
 public:
  StreamedQueue(const WireRecord& record, int n) : record_(record), n_(n), writer_([this] { write_passes(); }) {}
  ~StreamedQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    go_.notify_one();
    writer_.join();
  }
  StreamedQueue(const StreamedQueue&) = delete;
  StreamedQueue& operator=(const StreamedQueue&) = delete;

  void run() {
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    go_.notify_one();
    for (int i = 0; i < n_; ++i) {
      if (!queue_.reader->get_for(10s)) std::abort();  // a stuck writer ends the bench instead of hanging it
    }
  }

 private:
  void write_passes() {
    for (std::uint64_t done = 0;; ++done) {
      {
        std::unique_lock lock(mutex_);
        go_.wait(lock, [&] { return stopping_ || started_ > done; });
        if (stopping_) return;
      }
      for (int i = 0; i < n_; ++i) {
        if (!queue_.writer->put_for(record_, 10s)) std::abort();
      }
    }
  }

  const WireRecord record_;
  const int n_;
  Queue queue_;
  std::mutex mutex_;
  std::condition_variable go_;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // started last: it uses every member above
};

// Passes of figure and baseline take turns, after passes of both that warm them up uncounted (the
// first ones fault pages in and grow the queue's buffers: several times a later pass).
constexpr int WARM_UP_PASSES = 8;

template <class Figure, class Baseline>
::bench::PassesPair warmed_alternating_passes(benchmark::State& state, Figure&& figure, int figure_records,
                                              Baseline&& baseline, int baseline_records) {
  for (int i = 0; i < WARM_UP_PASSES; ++i) {
    figure();
    baseline();
  }
  return ::bench::alternating_passes(state, figure, figure_records, baseline, baseline_records);
}

void report(benchmark::State& state, ::bench::PassesPair& passes, int per_pass) {
  state.SetItemsProcessed(state.iterations() * per_pass);
  state.counters["ns_per_record"] = passes.figure.median();
  ::bench::report_ratio(state, "ratio_to_raw_socketpair", passes.figure, passes.baseline);
}

void SmallRecordLatency(benchmark::State& state) {
  constexpr int ROUND_TRIPS = 1'000;
  const ::bench::PinnedCpus pin(1);
  Queue q;
  const auto record = small_record();
  const auto round_trips = [&] {
    for (int i = 0; i < ROUND_TRIPS; ++i) {
      q.writer->put_for(record, 1s);
      benchmark::DoNotOptimize(q.reader->get_for(1s));
    }
  };
  auto passes = warmed_alternating_passes(state, round_trips, ROUND_TRIPS, raw_windows(record, ROUND_TRIPS, 1), ROUND_TRIPS);
  report(state, passes, ROUND_TRIPS);
}
BENCHMARK(SmallRecordLatency)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// Records streamed from the writer thread, all the queue's threads on one CPU, against the same bytes
// through a bare socket pair in windows. The threads do not preempt each other when they wake: a pass
// whose reader cut its writer off at every send (the scheduler's choice, pass by pass) took twice as
// long as one whose writer ran ahead, as it does with a CPU of its own.
void StreamRecords(benchmark::State& state, const WireRecord& record, int n) {
  const ::bench::PinnedCpus pin(1);
  const ::bench::NoWakeupPreemption no_preemption;
  StreamedQueue queue(record, n);
  auto passes = warmed_alternating_passes(state, [&] { queue.run(); }, n, raw_windows(record, n, stream_window(record)), n);
  report(state, passes, n);
}

void SmallRecordsPerSecond(benchmark::State& state) { StreamRecords(state, small_record(), 10'000); }
BENCHMARK(SmallRecordsPerSecond)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void SignalFrameMessagesPerSecond(benchmark::State& state) {
  const auto record = frame_message();
  state.counters["record_bytes"] = static_cast<double>(wire_bytes(record).size());
  StreamRecords(state, record, 2'000);
}
BENCHMARK(SignalFrameMessagesPerSecond)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// The share of the above that is the record's own encoding and decoding (CBOR map and binary tail),
// without the queue, against the socket pair of the streams.
void SignalFrameCborRoundTrip(benchmark::State& state) {
  constexpr int RECORDS = 1'000;
  const ::bench::PinnedCpus pin(1);
  const auto record = frame_message();
  const std::size_t limit = RecordQueueLimits{}.max_record_bytes;
  std::vector<std::uint8_t> frame;
  const auto round_trips = [&] {
    for (int i = 0; i < RECORDS; ++i) {
      frame = record_wire::encode(record, limit, std::move(frame));
      const std::span<const std::uint8_t> bytes(frame);
      const auto map_bytes = record_wire::read_length(bytes.data());
      auto decoded = record_wire::decode_map(bytes.subspan(record_wire::HEADER_BYTES, map_bytes));
      record_wire::attach_tail(decoded, bytes.subspan(record_wire::HEADER_BYTES + map_bytes));
      benchmark::DoNotOptimize(decoded);
    }
  };
  auto passes =
      warmed_alternating_passes(state, round_trips, RECORDS, raw_windows(record, RECORDS, stream_window(record)), RECORDS);
  report(state, passes, RECORDS);
}
BENCHMARK(SignalFrameCborRoundTrip)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
