#pragma once
// Raw-data configuration and capability records with their packed little-endian wire forms.
// Fields hold any integer: decoding keeps what the sensor sent, encoding refuses (never clamps)
// a value that does not fit its field.

#include <cstdint>
#include <optional>
#include <vector>

#include "sensor/kavrin/protocol.hpp"

namespace sensor::kavrin {

struct EegRawDataConfig {
  std::int64_t fs = 0;
  std::uint64_t channel_mask = 0;  // up to 64 channels
  std::int64_t batch_len = 0;
  std::int64_t resolution = 0;
  double K = 0.0;

  static constexpr std::size_t kSize = 20;
  Bytes to_bytes() const;
  static EegRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EegRawDataConfig&) const = default;
};

struct EcgRawDataConfig {
  std::int64_t fs = value_of(SamplingRate::HZ_250);
  std::int64_t channel_mask = 0;
  std::int64_t batch_len = 16;
  std::int64_t resolution = value_of(SampleResolution::BITS_24);
  double K = 0.0;

  static constexpr std::size_t kSize = 14;
  Bytes to_bytes() const;
  static EcgRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EcgRawDataConfig&) const = default;
};

// EEG and ECG capabilities: `fs` is the rate bit mask read by decode_cap_fs_bitmask.
struct EegRawDataCap {
  std::int64_t fs = 0;
  std::int64_t channel_count = 0;
  std::int64_t batch_len = 0;
  std::int64_t resolution = 0;

  static constexpr std::size_t kSize = 4;
  Bytes to_bytes() const;
  static EegRawDataCap from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EegRawDataCap&) const = default;
};

struct EcgRawDataCap {
  std::int64_t fs = 0;
  std::int64_t channel_count = 0;
  std::int64_t batch_len = 0;
  std::int64_t resolution = 0;

  static constexpr std::size_t kSize = 4;
  Bytes to_bytes() const;
  static EcgRawDataCap from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EcgRawDataCap&) const = default;
};

struct EmgRawDataConfig {
  std::int64_t fs = value_of(SamplingRate::HZ_500);
  std::int64_t channel_mask = 0x00FF;
  std::int64_t batch_len = 16;
  std::int64_t resolution = value_of(SampleResolution::BITS_8);

  static constexpr std::size_t kSize = 6;
  Bytes to_bytes() const;
  static EmgRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EmgRawDataConfig&) const = default;
};

struct EmgRawDataCap {
  std::int64_t fs = 0;
  std::int64_t channel_mask = 0;
  std::int64_t batch_len = 0;
  std::int64_t resolution = 0;

  static constexpr std::size_t kSize = 6;
  Bytes to_bytes() const;
  static EmgRawDataCap from_bytes(const std::optional<Bytes>& data);
  bool operator==(const EmgRawDataCap&) const = default;
};

struct BrthRawDataConfig {
  std::int64_t fs = 0;
  std::int64_t channel_mask = 0;
  std::int64_t batch_len = 0;
  std::int64_t resolution = 0;
  double K = 0.0;

  static constexpr std::size_t kSize = 14;
  Bytes to_bytes() const;
  static BrthRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const BrthRawDataConfig&) const = default;
};

// Written in a short form without the scale factors, read in a long form with them.
struct ImuRawDataConfig {
  // The IMU channel field. It receives the capability's unsigned 32-bit channel mask, so it is
  // encoded as 32 bits from either a signed value or such a mask; decoding reads it signed.
  std::int64_t channel_count = 0;
  std::int64_t fs = 0;
  std::int64_t batch_len = 0;
  double accK = 0.0;
  double gyroK = 0.0;

  static constexpr std::size_t kWrittenSize = 7;
  static constexpr std::size_t kReadSize = 23;
  Bytes to_bytes() const;
  static ImuRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const ImuRawDataConfig&) const = default;
};

// The IMU capability reply: at least 7 bytes, extra bytes ignored.
struct ImuCap {
  std::uint32_t channel_mask = 0;  // bit 2 set: the IMU data carry a quaternion section
  int samp_rate = 0;
  int sample_count = 0;

  static constexpr std::size_t kMinSize = 7;
  // Nothing for a missing or short reply.
  static std::optional<ImuCap> from_reply(const std::optional<Bytes>& data);
  bool operator==(const ImuCap&) const = default;
};

struct PpgRawDataConfig {
  std::int64_t mode = 0;
  std::int64_t period = 0;
  std::int64_t fs = 0;
  std::int64_t batch_len = 0;
  std::vector<std::int64_t> reserved{0, 0, 0, 0, 0};  // the first five are written

  static constexpr std::size_t kSize = 12;
  static constexpr std::size_t kReservedBytes = 5;
  Bytes to_bytes() const;
  // At least 12 bytes; bytes from the twelfth on are not read.
  static PpgRawDataConfig from_bytes(const std::optional<Bytes>& data);
  bool operator==(const PpgRawDataConfig&) const = default;
};

}  // namespace sensor::kavrin
