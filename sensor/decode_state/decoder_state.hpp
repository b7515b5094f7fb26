#pragma once
// Device state that the decoding path reads and that other threads write: stream switches, device traits,
// supervision times and the stream time base. Every field is one atomic value.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sensor/decode_state/decode_vocabulary.hpp"

namespace sensor {

// Wall-clock time in seconds with fraction, the unit of the supervision times.
inline double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct DecoderState {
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

  // Wall-clock seconds since which packages wait out of order; 0 when none do. Read by the watchdog.
  std::atomic<double> _illegal_jump_start_time{0.0};
  // Wall-clock seconds of the last parse progress. Read by the watchdog.
  std::atomic<double> _last_progress_time{0.0};

  // Stream time base: start in wall-clock milliseconds (low 32 bits), the same as seconds, first-packet delay.
  std::atomic<std::int64_t> _stream_start_ts_ms{0};
  std::atomic<double> _stream_start_ts_sec{0.0};
  std::atomic<std::int64_t> _stream_first_delay_ms{0};

  bool has(FeatureMaps bit) const { return has_feature(featureMap.load(), bit); }
  void note_progress() { _last_progress_time.store(wall_clock_seconds()); }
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
