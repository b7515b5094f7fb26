/*
 * Produces repeatable synthetic sensor readings and packs them into wire bytes. Each reading is
 * computed afresh from the seed, stream kind, channel and sample index, with no running state, so
 * samples can be asked for in any order and come out the same. A sine plus hashed noise gives a
 * fraction, value() scales it to the range of the chosen encoding, and encode_value() appends it
 * to a byte buffer. The switches over resolution codes must stay in step: a code added to one
 * needs its width, its scaling and its packing.
 */
#include "sim/signal.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Serves lookups in both directions. A kind left out of it prints as "unknown", a name that
// stream_kind_from does not accept back.
constexpr std::array<std::pair<StreamKind, std::string_view>, 14> kNames{{
    {StreamKind::emg, "emg"},
    {StreamKind::gesture, "gesture"},
    {StreamKind::eeg, "eeg"},
    {StreamKind::ecg, "ecg"},
    {StreamKind::impedance, "impedance"},
    {StreamKind::breath, "breath"},
    {StreamKind::imu, "imu"},
    {StreamKind::euler, "euler"},
    {StreamKind::quaternion, "quaternion"},
    {StreamKind::acc, "acc"},
    {StreamKind::gyro, "gyro"},
    {StreamKind::ppg, "ppg"},
    {StreamKind::spo2, "spo2"},
    {StreamKind::mag_angle, "mag_angle"},
}};

// One-to-one on 64-bit values, so distinct inputs never collide; the unsigned arithmetic wraps by
// design.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t mix(std::uint64_t seed, StreamKind kind, int channel, std::uint64_t sample) {
  std::uint64_t h = splitmix64(seed ^ (static_cast<std::uint64_t>(kind) << 56));
  // The shift binds tighter than the xor, so only the channel is moved up. Hashing between the
  // steps keeps kind, channel and sample from cancelling each other out.
  h = splitmix64(h ^ static_cast<std::uint64_t>(channel) << 40);
  return splitmix64(h ^ sample);
}

std::int64_t scaled(double u, double full_scale) { return std::llround(u * full_scale); }

}  // namespace

std::string_view to_string(StreamKind kind) {
  for (const auto& [k, n] : kNames)
    if (k == kind) return n;
  return "unknown";
}

std::optional<StreamKind> stream_kind_from(std::string_view name) {
  for (const auto& [k, n] : kNames)
    if (n == name) return k;
  return std::nullopt;
}

int Encoding::width() const {
  switch (code) {
    case 7:
    case 8:
      return 1;
    case 0:
    case 12:
    case 16:
    case 17:
      return 2;
    case 24:
      return 3;
    case 31:
    case 32:
    case 33:
      return 4;
    default:
      throw std::invalid_argument("unknown resolution code " + std::to_string(code));
  }
}

// Stays within [-0.5, 0.5]: the wave adds at most 0.45 and the noise at most 0.05. The full scales
// in value() rely on this bound. Period and phase vary by channel, so channel 0 repeats every 40
// samples and channel 1 every 53, noise aside.
double SignalSource::unit(StreamKind kind, int channel, std::uint64_t sample) const {
  const double period = 40.0 + 13.0 * channel;
  const double phase = 0.7 * channel;
  const double wave = std::sin(2.0 * std::numbers::pi * static_cast<double>(sample) / period + phase);
  const double noise = static_cast<double>(mix(seed_, kind, channel, sample) % 2001) / 2000.0 - 0.5;  // [-0.5, 0.5]
  return 0.45 * wave + 0.1 * noise;
}

Value SignalSource::value(StreamKind kind, int channel, std::uint64_t sample, Encoding enc) const {
  const double u = unit(kind, channel, sample);
  const double p = u + 0.5;  // [0, 1] for unsigned forms
  switch (enc.code) {
    case 0: {
      // A 12-bit mantissa shifted by an exponent; keep the exponent small so values stay plausible.
      const int exponent = static_cast<int>(mix(seed_, kind, channel, ~sample) % 4);
      return {scaled(u, 4094) * (std::int64_t{1} << exponent), 0.0};
    }
    case 7:
      return {scaled(p, 255) - 119, 0.0};
    case 8:
      return {scaled(p, 255), 0.0};
    case 12:
      return {scaled(u, 4000), 0.0};
    case 16:
      // The signed scale is twice the largest positive value, so u = 0.5 gives 32767 and u = -0.5
      // gives -32767; rounding cannot leave the range. The signed 24-bit and 32-bit forms work
      // alike.
      return {enc.is_signed ? scaled(u, 65534) : scaled(p, 65535), 0.0};
    case 17:
      return {scaled(u, 65534), 0.0};
    case 24:
      return {enc.is_signed ? scaled(u, 16777214) : scaled(p, 16777215), 0.0};
    case 31:
    case 33:
      // The IMU's quaternion components are fixed point with 30 fraction bits; keep them inside the
      // unit sphere so the derived w is real.
      if (kind == StreamKind::imu) return {scaled(u, 1073741824.0), 0.0};
      return {enc.is_signed ? scaled(u, 4294967294.0) : scaled(p, 4294967295.0), 0.0};
    case 32:
      // Euler angles span -180 to 180, other float streams -0.5 to 0.5. Narrowing to float first
      // makes the returned value equal the one encode_value() writes.
      return {0, static_cast<double>(static_cast<float>(u * (kind == StreamKind::euler ? 360.0 : 1.0)))};
    default:
      throw std::invalid_argument("unknown resolution code " + std::to_string(enc.code));
  }
}

ImpedanceSample SignalSource::impedance(int channel, std::uint64_t sample) const {
  const double z = unit(StreamKind::impedance, channel, sample) + 0.5;
  // Adding 64 to the channel gives the second figure its own wave and noise, distinct from the
  // first as long as real channels stay below 64.
  const double s = unit(StreamKind::impedance, channel + 64, sample) + 0.5;
  return {static_cast<float>(5.0 + 200.0 * z), static_cast<std::uint16_t>(std::lround(1000.0 * s))};
}

GestureSample SignalSource::gesture(std::uint64_t sample) const {
  // One hash feeds all fields, each from a different shift.
  const auto h = mix(seed_, StreamKind::gesture, 0, sample);
  const auto code = static_cast<std::uint8_t>(h % 8);
  // Now and then the raw code disagrees with the reported one, as the firmware's filter does.
  const auto raw = static_cast<std::uint8_t>((h >> 8) % 5 == 0 ? (code + 1) % 8 : code);
  return {code, raw, static_cast<std::uint8_t>((h >> 16) % 121), static_cast<std::uint8_t>((h >> 24) % 121)};
}

void encode_value(Bytes& out, Encoding enc, const Value& v) {
  // Runs before anything is written, since the narrowing casts below would otherwise wrap an
  // oversized value silently.
  auto check = [&](std::int64_t lo, std::int64_t hi) {
    if (v.raw < lo || v.raw > hi) throw std::out_of_range("value outside its encoding");
  };
  ByteWriter w(out);
  switch (enc.code) {
    case 0: {
      // Smallest exponent that represents raw exactly with a signed 12-bit mantissa.
      for (int e = 0; e < 16; ++e) {
        const std::int64_t step = std::int64_t{1} << e;
        // Once a step fails to divide the value, no larger power of two can. For example 16376
        // passes exponents 0 to 2 with mantissas too large, then fits as 2047 with exponent 3.
        if (v.raw % step != 0) break;
        const std::int64_t m = v.raw / step;
        if (m >= -2048 && m <= 2047) {
          w.le(static_cast<std::uint16_t>((static_cast<std::uint16_t>(m) << 4) | e));
          return;
        }
      }
      throw std::out_of_range("value not representable as mantissa and exponent");
    }
    case 7:
      check(-119, 136);
      w.u8(static_cast<std::uint8_t>(v.raw + 119));
      return;
    case 8:
      check(0, 255);
      w.u8(static_cast<std::uint8_t>(v.raw));
      return;
    case 12:
      check(-32768 - (-2000), 32767 - 2000);
      w.le(static_cast<std::int16_t>(v.raw + 2000));
      return;
    case 16:
      enc.is_signed ? check(-32768, 32767) : check(0, 65535);
      w.le(static_cast<std::uint16_t>(v.raw));
      return;
    case 17:
      check(-32768, 32767);
      w.be(static_cast<std::uint16_t>(v.raw), 2);
      return;
    case 24:
      if (enc.is_signed) {
        check(-8388608, 8388607);
        // Moves the range to start at zero: -8388608 is stored as 0 and 0 as 0x800000.
        w.be(static_cast<std::uint64_t>(v.raw + 8388608), 3);  // offset binary
      } else {
        check(0, 16777215);
        w.be(static_cast<std::uint64_t>(v.raw), 3);
      }
      return;
    case 31:
    case 33:
      enc.is_signed ? check(INT32_MIN, INT32_MAX) : check(0, UINT32_MAX);
      if (enc.code == 31)
        w.le(static_cast<std::uint32_t>(v.raw));
      else
        w.be(static_cast<std::uint32_t>(v.raw), 4);
      return;
    case 32:
      w.f32(static_cast<float>(v.real));
      return;
    default:
      throw std::invalid_argument("unknown resolution code " + std::to_string(enc.code));
  }
}

}  // namespace sim
