#pragma once
// Configuration and capability records a sensor reports and accepts, with their wire forms.

#include <array>
#include <cstdint>
#include <span>

#include "sim/bytes.hpp"

namespace sim {

// EMG configuration and capability: fs u16, channel_mask u16, batch_len u8, resolution u8.
struct EmgConfig {
  std::uint16_t fs = 500;
  std::uint16_t channel_mask = 0xFF;
  std::uint8_t batch_len = 16;
  std::uint8_t resolution = 8;
  Bytes encode() const;
  static EmgConfig decode(std::span<const std::uint8_t> body);
};

// EEG configuration: fs u16, channel_mask u64, batch_len u8, resolution u8, K f64.
struct EegConfig {
  std::uint16_t fs = 250;
  std::uint64_t channel_mask = 0xFF;
  std::uint8_t batch_len = 10;
  std::uint8_t resolution = 24;
  double K = 1.0;
  Bytes encode() const;
  static EegConfig decode(std::span<const std::uint8_t> body);
};

// ECG and breathing configuration: fs u16, channel_mask u16, batch_len u8, resolution u8, K f64.
struct ChannelConfig {
  std::uint16_t fs = 250;
  std::uint16_t channel_mask = 1;
  std::uint8_t batch_len = 10;
  std::uint8_t resolution = 24;
  double K = 1.0;
  Bytes encode() const;
  static ChannelConfig decode(std::span<const std::uint8_t> body);
};

// EEG and ECG capability: rate bit mask (bit 0 250 Hz, bit 1 500 Hz), channel count, batch, resolution.
struct RateCap {
  std::uint8_t fs_mask = 3;
  std::uint8_t channel_count = 8;
  std::uint8_t batch_len = 10;
  std::uint8_t resolution = 24;
  Bytes encode() const;
};

// IMU capability: channel_mask u32 (bit 2: quaternion section), samp_rate u16, sample_count u8.
struct ImuCap {
  std::uint32_t channel_mask = 0x07;
  std::uint16_t samp_rate = 50;
  std::uint8_t sample_count = 1;
  bool has_quaternion() const { return (channel_mask & 0x04) != 0; }
  Bytes encode() const;
};

// IMU configuration: written as 7 bytes (channel_count i32, fs u16, batch_len u8), reported as 23
// (the same and accK f64, gyroK f64).
struct ImuConfig {
  std::int32_t channel_count = 7;
  std::uint16_t fs = 50;
  std::uint8_t batch_len = 1;
  double accK = 1.0 / 2048.0;
  double gyroK = 1.0 / 16.4;
  Bytes encode() const;
  // Takes the written form into this record; the scale factors stay.
  void apply_written(std::span<const std::uint8_t> body);
};

// PPG configuration, 12 bytes both ways: mode u8, period u16, fs u16, batch_len u8, 5 reserved, 0.
struct PpgConfig {
  std::uint8_t mode = 2;
  std::uint16_t period = 1;
  std::uint16_t fs = 50;
  std::uint8_t batch_len = 5;
  std::array<std::uint8_t, 5> reserved{};
  Bytes encode() const;
  static PpgConfig decode(std::span<const std::uint8_t> body);
};

}  // namespace sim
