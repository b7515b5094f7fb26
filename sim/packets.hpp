#pragma once
// Data packets per stream, laid out as the decoder reads them: notification kind, package index,
// samples.

#include <chrono>
#include <cstdint>

#include "sim/bytes.hpp"
#include "sim/profile.hpp"
#include "sim/signal.hpp"

namespace sim {

struct StreamLayout {
  StreamKind kind = StreamKind::emg;
  std::uint8_t notify_code = 0;  // first byte of the packet
  int index_bytes = 2;           // little-endian package index after the first byte
  int data_offset = 3;           // first sample byte
  Encoding enc;
  int channels = 1;  // channel positions; a position whose mask bit is clear takes no bytes
  std::uint64_t channel_mask = 1;
  int samples_per_packet = 1;
  double rate_hz = 1.0;  // samples per second per channel
  bool imu_quaternion = false;  // IMU: each sample also carries quaternion x, y, z
  int impedance_channels = 0;   // impedance: values per packet section

  std::chrono::nanoseconds packet_period() const;
  std::uint32_t index_modulus() const { return index_bytes >= 4 ? 0 : 1u << (8 * index_bytes); }
};

// Ground-truth channel numbers of the IMU stream: acceleration 0-2, angular rate 3-5, quaternion
// x, y, z 10-12 (the aggregate's positions; w at 9 and the Euler angles at 6-8 are derived).
inline constexpr int kImuAccChannel = 0;
inline constexpr int kImuGyroChannel = 3;
inline constexpr int kImuQuatChannel = 10;
inline constexpr Encoding kImuMotionEncoding{16, true};
inline constexpr Encoding kImuQuatEncoding{31, true};

// The stream of `kind` as the sensor currently configured by `state` sends it.
StreamLayout stream_layout(StreamKind kind, const Profile& state);

// One packet: samples first_sample .. first_sample + samples_per_packet - 1 of the source.
Bytes build_packet(const StreamLayout& layout, const SignalSource& source, std::uint32_t package_index,
                   std::uint64_t first_sample);

}  // namespace sim
