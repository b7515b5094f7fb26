#pragma once
// Device state that the decoding path reads and that other threads write: stream switches, device traits,
// supervision times and the stream time base. Every field is atomic.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "sensor/decode_state/decode_vocabulary.hpp"

namespace sensor {

// Monotonic time in seconds with fraction, the unit of the supervision times: a step of the wall clock
// must not look like a stall or a persisting jump.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock time in seconds with fraction, the unit of stamps that leave the process.
inline double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Source of the supervision times; tests inject their own. Must be safe to call from any thread.
using SupervisionClock = std::function<double()>;

// The stream time base a batch is stamped with when it is handed on: stream start in wall-clock
// milliseconds (low 32 bits) and in seconds, and the first packet's delay in milliseconds; and the
// stream's generation, which tells the batches of one start from those of another.
struct StreamTimeBase {
  std::int64_t start_ms = 0;
  double start_sec = 0.0;
  std::int64_t first_delay_ms = 0;
  std::uint64_t generation = 0;
};

// A sensor's stream start holds the decoding of its data until the first packet's delay is known, so that
// every sample is stamped with the stream's time base. The hold ends when the delay is noted, or without it
// once its deadline has passed or the stream has ended; a delay that comes after that is not taken, so the
// stamps of one stream never change their base. Any thread.
class FirstDelayHold {
 public:
  using Clock = std::chrono::steady_clock;

  // A start holds decoding, with no deadline until bound() sets one.
  void begin() {
    deadline_.store(Clock::time_point::max().time_since_epoch().count());
    phase_.store(Phase::holding);
  }
  void bound(Clock::time_point deadline) { deadline_.store(deadline.time_since_epoch().count()); }
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadline_.load())); }
  bool holding() const {
    const Phase p = phase_.load();
    return p == Phase::holding || p == Phase::noting;
  }
  // Stores the delay and marks it known unless a hold ended without it; true when this ended the hold.
  bool note(std::int64_t delay_ms, std::atomic<std::int64_t>& delay, std::atomic<bool>& known) {
    Phase p = Phase::holding;
    if (phase_.compare_exchange_strong(p, Phase::noting)) {
      store(delay_ms, delay, known);
      p = Phase::noting;
      phase_.compare_exchange_strong(p, Phase::free);  // a start meanwhile holds anew
      return true;
    }
    if (p != Phase::unreported) store(delay_ms, delay, known);
    return false;
  }
  // Ends a hold with the delay not reported; true when one was held.
  bool release() {
    Phase p = Phase::holding;
    return phase_.compare_exchange_strong(p, Phase::unreported);
  }
  // release() once the deadline has passed.
  bool expire(Clock::time_point now) { return now >= deadline() && release(); }

 private:
  static void store(std::int64_t delay_ms, std::atomic<std::int64_t>& delay, std::atomic<bool>& known) {
    delay.store(delay_ms);
    known.store(true);  // after the delay: whoever sees it known reads this delay
  }

  enum class Phase : std::uint8_t { free, holding, noting, unreported };
  std::atomic<Phase> phase_{Phase::free};
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

struct DecoderState {
  explicit DecoderState(SupervisionClock supervision_clock = monotonic_seconds)
      : clock(std::move(supervision_clock)) {}

  const SupervisionClock clock;
  std::atomic<bool> _is_running{true};            // the parse loop runs while set
  std::atomic<bool> _is_data_transfering{false};  // the stream is on: data frames are decoded and batches emitted
  std::atomic<bool> concat_frames{false};         // plain notifications carry Concatenated frames
  std::atomic<bool> isNewEMG{false};
  std::atomic<bool> isContainQAT6{false};  // IMU packets carry a quaternion section
  std::atomic<std::uint32_t> featureMap{0};
  std::atomic<bool> ppg_switch_on{true};  // stream switches "NTF_PPG" and "NTF_SPO2"
  std::atomic<bool> spo2_switch_on{true};
  // EEG + ECG + EMG channels of the device information; negative while no device information is known.
  std::atomic<int> impedance_channel_count{-1};

  // Supervision seconds since which packages wait out of order; 0 when none do. Read by the watchdog.
  std::atomic<double> _illegal_jump_start_time{0.0};
  // Supervision seconds of the last parse progress. Read by the watchdog.
  std::atomic<double> _last_progress_time{0.0};
  // Parse progress of the decoding path, counted without a clock read; the watchdog dates it.
  std::atomic<std::uint64_t> progress_count{0};
  std::atomic<std::uint64_t> progress_dated{0};  // the count when the watchdog last dated it
  // Bytes in the reassembly buffer after the last scan pass, for the watchdog's report.
  std::atomic<std::size_t> concat_buffered{0};
  // Set by the watchdog's flush: the data loop empties the reassembly buffer before its next use.
  std::atomic<bool> concat_clear_requested{false};

  // Stream time base: start in wall-clock milliseconds (low 32 bits), the same as seconds, first-packet delay.
  std::atomic<std::int64_t> _stream_start_ts_ms{0};
  std::atomic<double> _stream_start_ts_sec{0.0};
  std::atomic<std::int64_t> _stream_first_delay_ms{0};
  // Whether the stream's first packet gave _stream_first_delay_ms: a packet in the start's own
  // millisecond gives 0, which alone would read as no packet yet.
  std::atomic<bool> first_delay_known{false};
  // Holds a sensor's data from its stream start until the first packet's delay is known.
  FirstDelayHold first_delay;
  // Every stream start takes a number no other start of this process had, so that the application tells
  // the batches of an abandoned start from those of the start that follows it; 0 before the first.
  std::atomic<std::uint64_t> stream_generation{0};

  StreamTimeBase time_base() const {
    return {_stream_start_ts_ms.load(), _stream_start_ts_sec.load(), _stream_first_delay_ms.load(),
            stream_generation.load()};
  }
  // The current stream's first-packet delay; none before its first packet.
  std::optional<std::int64_t> first_packet_delay_ms() const {
    if (!first_delay_known.load()) return std::nullopt;
    return _stream_first_delay_ms.load();
  }
  bool has(FeatureMaps bit) const { return has_feature(featureMap.load(), bit); }
  double now() const { return clock(); }
  void note_progress() { _last_progress_time.store(now()); }
  // Progress on the per-notification path: no clock read there.
  void count_progress() { progress_count.fetch_add(1, std::memory_order_relaxed); }
  // Once per watchdog cycle: progress counted since the last cycle happened by `now`.
  void date_progress(double now) {
    const std::uint64_t count = progress_count.load(std::memory_order_relaxed);
    if (progress_dated.exchange(count, std::memory_order_relaxed) != count) _last_progress_time.store(now);
  }
  // Absolute time in Unix seconds of a sample of a stream at rate; 0.0 while it cannot be known.
  double _abs_ts(double sample_rate, std::int64_t sample_index) const;
};

inline double DecoderState::_abs_ts(double sample_rate, std::int64_t sample_index) const {
  const double anchor = _stream_start_ts_sec.load();
  if (!(anchor > 0.0) || !(sample_rate > 0.0)) return 0.0;
  return (anchor + static_cast<double>(_stream_first_delay_ms.load()) / 1000.0) +
         static_cast<double>(sample_index) / sample_rate;
}

}  // namespace sensor
