#pragma once
// Ground truth: a seedable generator whose values depend only on (seed, stream, channel, sample
// number), so a test can read back exactly what a sensor sent, and the encoding of one value in each
// of the sample widths the decoder knows.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/bytes.hpp"

namespace sim {

enum class StreamKind { emg, gesture, eeg, ecg, impedance, breath, imu, euler, quaternion, acc, gyro, ppg, spo2, mag_angle };

std::string_view to_string(StreamKind kind);
std::optional<StreamKind> stream_kind_from(std::string_view name);

// How one sample value is laid out: the decoder's resolution code and signedness.
struct Encoding {
  int code = 8;
  bool is_signed = false;
  int width() const;  // bytes per value
};

// One sample value: `raw` for the integer codes, `real` for code 32 (single precision).
struct Value {
  std::int64_t raw = 0;
  double real = 0.0;
  friend bool operator==(const Value&, const Value&) = default;
};

struct ImpedanceSample {
  float impedance = 0.0f;
  std::uint16_t saturation_tenths = 0;  // saturation x 10, as stored in the packet
};

struct GestureSample {
  std::uint8_t code = 0;
  std::uint8_t raw_code = 0;
  std::uint8_t impedance = 0;
  std::uint8_t saturation = 0;
};

// Sample numbers count from the start of each stream: packet number x samples per packet + row, packets
// lost to a fault keeping their numbers, so a decoder that fills lost packets lines up with them.
class SignalSource {
 public:
  explicit SignalSource(std::uint64_t seed) : seed_(seed) {}
  std::uint64_t seed() const { return seed_; }

  // A number in [-0.5, 0.5]: a slow sine per channel with a little deterministic noise.
  double unit(StreamKind kind, int channel, std::uint64_t sample) const;
  // The value of `channel` at `sample`, within what `enc` can carry.
  Value value(StreamKind kind, int channel, std::uint64_t sample, Encoding enc) const;
  ImpedanceSample impedance(int channel, std::uint64_t sample) const;
  GestureSample gesture(std::uint64_t sample) const;

 private:
  std::uint64_t seed_;
};

// Appends v in the layout of `enc`; a value outside the encoding's range throws std::out_of_range.
void encode_value(Bytes& out, Encoding enc, const Value& v);

}  // namespace sim
