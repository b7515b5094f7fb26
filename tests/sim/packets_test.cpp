// One packet of each data kind against its layout: kind byte, package index, samples. The reading
// side here is written from the decoder's layout tables, not taken from the simulator.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "radio_fixture.hpp"
#include "sim/packets.hpp"

using simtest::bytes;
using sim::StreamKind;

namespace {

// Runs from the last byte down, so b[n-1] ends up as the highest. The result is zero-extended, and
// a caller that wants a sign casts it to the narrow type: FE FF reads as 65534, and as int16_t
// that is -2.
std::int64_t le(const std::uint8_t* b, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[i];
  return static_cast<std::int64_t>(v);
}
// The first byte is the most significant: 80 00 00 gives 8388608. As in le(), no sign is extended
// for fewer than eight bytes.
std::int64_t be(const std::uint8_t* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[i];
  return static_cast<std::int64_t>(v);
}

// One value as the decoder's resolution table reads it.
sim::Value read_value(int code, bool is_signed, const std::uint8_t* b) {
  // Integer forms fill raw and leave real at 0; the float form does the reverse. Each case undoes
  // one byte form, so encoder and reader share no code and a common mistake cannot cancel out.
  switch (code) {
    case 0: {
      // The low four bits are an exponent and the upper twelve a signed mantissa. The cast to
      // int16_t comes first so that the right shift keeps the sign. Word 0x0094 is 9 * 2^4 = 144,
      // and 0xFFE0 is -2 * 2^0 = -2.
      const auto w = static_cast<std::int16_t>(le(b, 2));
      return {(w >> 4) * (std::int64_t{1} << (w & 0xF)), 0.0};
    }
    case 7:
      // An offset of 119 maps the bytes 0..255 to -119..136.
      return {b[0] - 119, 0.0};
    case 8:
      return {b[0], 0.0};
    case 12:
      // The stored word carries 2000 on top of the value, so D0 07 (2000) reads as 0 and 00 00 as
      // -2000.
      return {static_cast<std::int16_t>(le(b, 2)) - 2000, 0.0};
    case 16:
      return {is_signed ? static_cast<std::int16_t>(le(b, 2)) : le(b, 2), 0.0};
    case 17:
      // Big-endian, unlike code 16, and read as signed whatever is_signed says.
      return {static_cast<std::int16_t>(be(b, 2)), 0.0};
    case 24:
      // The signed form is offset binary, not two's complement: 00 00 00 is -8388608, 80 00 00 is
      // 0 and FF FF FF is 8388607.
      return {is_signed ? be(b, 3) - 8388608 : be(b, 3), 0.0};
    case 31:
      return {is_signed ? static_cast<std::int32_t>(le(b, 4)) : le(b, 4), 0.0};
    case 33:
      return {is_signed ? static_cast<std::int32_t>(be(b, 4)) : be(b, 4), 0.0};
    case 32:
      return {0, std::bit_cast<float>(static_cast<std::uint32_t>(le(b, 4)))};
  }
  throw std::invalid_argument("code");
}

// Bytes per value. Two is the fallback for codes 0, 12, 16 and 17, so a new code of another width
// has to be added here as well as in read_value().
int width(int code) { return code == 7 || code == 8 ? 1 : code == 24 ? 3 : code == 31 || code == 32 || code == 33 ? 4 : 2; }

// What one packet should look like, written as literals so that the expectation does not come from
// sim::stream_layout(), which is under test.
struct Plain {
  // Used for the trace text and to look up the built-in profile; expect_plain_packet() builds from
  // the profile passed to it, which a test may have changed.
  const char* profile;
  StreamKind kind;
  std::uint8_t first_byte;
  int index_bytes;
  // Where the first sample starts, counted from the kind byte. It is 1 + index_bytes in the cases
  // here except mag_angle, which starts at 4 after a two-byte index.
  int offset;
  int code;
  bool is_signed;
  std::vector<int> channels;  // present channels in packet order
  int rows;
  // Size of the whole packet, header included.
  std::size_t length;
};

// Returns a copy, so a test can change masks and resolutions without affecting the built-in
// profile.
sim::Profile profile(const char* name) { return *sim::builtin_profile(name); }

void expect_plain_packet(const Plain& c, const sim::Profile& p) {
  SCOPED_TRACE(std::string(c.profile) + " " + std::string(sim::to_string(c.kind)) + " code " + std::to_string(c.code));
  const sim::SignalSource src(7);
  const auto layout = sim::stream_layout(c.kind, p);
  // The two bytes of 0x0102 differ, so an index written in the wrong byte order fails the
  // comparison.
  const std::uint32_t index = c.index_bytes == 1 ? 0x05 : 0x0102;
  // Starting at sample 40 rather than 0 shows that the builder honours the first-sample argument:
  // row r must equal sample 40 + r.
  const std::uint64_t first = 40;
  const auto pkt = sim::build_packet(layout, src, index, first);
  // An ASSERT, because the reads below index the packet directly and a short one would be read
  // past its end.
  ASSERT_EQ(pkt.size(), c.length);
  EXPECT_EQ(pkt[0], c.first_byte);
  EXPECT_EQ(le(&pkt[1], c.index_bytes), index);
  const int w = width(c.code);
  std::size_t pos = static_cast<std::size_t>(c.offset);
  std::set<std::pair<std::int64_t, double>> distinct;
  for (int r = 0; r < c.rows; ++r)
    for (int ch : c.channels) {
      const auto got = read_value(c.code, c.is_signed, &pkt[pos]);
      distinct.emplace(got.raw, got.real);
      // The source is asked for the value in the same encoding, so both sides have the same
      // rounding and can be compared exactly.
      EXPECT_EQ(got, src.value(c.kind, ch, first + static_cast<std::uint64_t>(r), {c.code, c.is_signed}))
          << "row " << r << " channel " << ch;
      pos += static_cast<std::size_t>(w);
    }
  // The walk must end exactly at the packet's end, which ties offset, width, rows and channels to
  // the literal length.
  EXPECT_EQ(pos, pkt.size());
  // Packets with one or two values, such as mag_angle and spo2, may hold equal values by chance
  // and are exempt.
  if (c.rows * c.channels.size() > 2) {
    EXPECT_GT(distinct.size(), 1u) << "a flat signal proves nothing";
  }
}

}  // namespace

TEST(Packets, EachPlainKindFollowsItsLayout) {
  const std::vector<int> eight{0, 1, 2, 3, 4, 5, 6, 7};
  // Lengths are spelled as header + width * channels * rows to show their origin; the first one is
  // 3 + 2 * 8 * 15 = 243.
  const Plain cases[] = {
      {"qrv-emg", StreamKind::emg, 0x08, 2, 3, 0, true, eight, 15, 3 + 2 * 8 * 15},
      {"qrv-velmo", StreamKind::emg, 0x08, 1, 2, 7, true, eight, 16, 2 + 8 * 16},
      {"rfstar", StreamKind::eeg, 0x10, 2, 3, 24, true, eight, 10, 3 + 3 * 8 * 10},
      {"rfstar", StreamKind::ecg, 0x11, 2, 3, 24, true, {0}, 10, 3 + 3 * 10},
      {"rfstar", StreamKind::breath, 0x15, 2, 3, 24, true, {0}, 5, 3 + 3 * 5},
      {"rfstar", StreamKind::ppg, 0x18, 2, 3, 24, false, {0, 1}, 5, 3 + 3 * 2 * 5},
      {"rfstar", StreamKind::spo2, 0x17, 2, 3, 17, true, {0, 1}, 1, 3 + 2 * 2},
      {"qrv-emg", StreamKind::euler, 0x04, 1, 2, 32, false, {0, 1, 2}, 1, 2 + 4 * 3},
      {"qrv-emg", StreamKind::quaternion, 0x05, 1, 2, 32, false, {0, 1, 2, 3}, 1, 2 + 4 * 4},
      {"qrv-emg", StreamKind::acc, 0x01, 1, 2, 31, true, {0, 1, 2}, 1, 2 + 4 * 3},
      {"qrv-emg", StreamKind::gyro, 0x02, 1, 2, 31, true, {0, 1, 2}, 1, 2 + 4 * 3},
      {"qrv-emg", StreamKind::mag_angle, 0x0D, 2, 4, 8, false, {0}, 1, 4 + 1},
  };
  for (const auto& c : cases) expect_plain_packet(c, profile(c.profile));
}

TEST(Packets, EegEcgAndBreathingAtEachResolution) {
  // The resolution in bits doubles as the code for read_value(). At 8 and 32 the signed flag does
  // not change how the bytes are read: code 8 is a plain byte and code 32 a float.
  for (std::uint8_t bits : {8, 16, 24, 32}) {
    auto p = profile("rfstar");
    p.eeg.resolution = p.ecg.resolution = p.brth.resolution = bits;
    const std::size_t w = static_cast<std::size_t>(width(bits));
    const bool is_signed = true;
    expect_plain_packet({"rfstar", StreamKind::eeg, 0x10, 2, 3, bits, is_signed, {0, 1, 2, 3, 4, 5, 6, 7}, 10, 3 + w * 80}, p);
    expect_plain_packet({"rfstar", StreamKind::ecg, 0x11, 2, 3, bits, is_signed, {0}, 10, 3 + w * 10}, p);
    expect_plain_packet({"rfstar", StreamKind::breath, 0x15, 2, 3, bits, is_signed, {0}, 5, 3 + w * 5}, p);
  }
}

TEST(Packets, ChannelsOutsideTheMaskTakeNoBytes) {
  auto p = profile("qrv-emg");
  // Bits 0 and 2 are set, so channel 2 follows channel 0 directly and the packet is 3 + 2 * 2 * 15
  // = 63 bytes. Values are still looked up by the original channel numbers, not by position.
  p.emg.channel_mask = 0x05;
  expect_plain_packet({"qrv-emg", StreamKind::emg, 0x08, 2, 3, 0, true, {0, 2}, 15, 3 + 2 * 2 * 15}, p);
}

TEST(Packets, ImuSamplesCarryAccelerationRateAndOptionalQuaternion) {
  const sim::SignalSource src(3);
  for (bool quat : {false, true}) {
    SCOPED_TRACE(quat);
    auto p = profile("rfstar");
    // The third mask bit adds the quaternion: three 4-byte values after six 2-byte ones, which
    // makes 24 bytes a sample instead of 12.
    p.imu_cap.channel_mask = quat ? 0x07 : 0x03;
    p.imu.batch_len = 2;
    const auto pkt = sim::build_packet(sim::stream_layout(StreamKind::imu, p), src, 0x0304, 10);
    const std::size_t sample = quat ? 24 : 12;
    ASSERT_EQ(pkt.size(), 3 + 2 * sample);
    EXPECT_EQ(pkt[0], 19);
    EXPECT_EQ(le(&pkt[1], 2), 0x0304);
    for (std::uint64_t r = 0; r < 2; ++r) {
      const std::uint8_t* s = &pkt[3 + r * sample];
      for (int c = 0; c < 6; ++c)
        EXPECT_EQ(static_cast<std::int16_t>(le(s + 2 * c, 2)), src.value(StreamKind::imu, c, 10 + r, {16, true}).raw);
      if (!quat) continue;
      double norm = 0;
      for (int c = 0; c < 3; ++c) {
        const auto raw = static_cast<std::int32_t>(le(s + 12 + 4 * c, 4));
        // Quaternion values have their own run of source channels, starting at kImuQuatChannel,
        // and follow the 12 bytes of motion data.
        EXPECT_EQ(raw, src.value(StreamKind::imu, sim::kImuQuatChannel + c, 10 + r, {31, true}).raw);
        norm += std::pow(raw / 1073741824.0, 2);  // fixed point, 30 fraction bits
      }
      // Only three of the four components are sent. A unit quaternion's fourth is the root of 1
      // minus this sum, which is real only while the sum stays at or below 1.
      EXPECT_LE(norm, 1.0);
    }
  }
}

TEST(Packets, ImpedanceInBothForms) {
  const sim::SignalSource src(5);
  auto p = profile("rfstar");  // 8 EEG + 1 ECG channels
  const int n = 9;
  for (std::uint8_t kind : {18, 22}) {
    SCOPED_TRACE(kind);
    p.impedance_kind = kind;
    const auto pkt = sim::build_packet(sim::stream_layout(StreamKind::impedance, p), src, 7, 3);
    // Kind 18 stores saturation as a 4-byte float, kind 22 as a 2-byte integer. For nine channels
    // the packet is 3 + 8 * 9 = 75 or 3 + 6 * 9 = 57 bytes.
    const std::size_t sat_width = kind == 18 ? 4 : 2;
    ASSERT_EQ(pkt.size(), 3 + (4 + sat_width) * n);
    EXPECT_EQ(pkt[0], kind);
    for (int c = 0; c < n; ++c) {
      const auto truth = src.impedance(c, 3);
      EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(le(&pkt[3 + 4 * c], 4))), truth.impedance);
      // The values are not interleaved: impedances of all channels come first, then all
      // saturations, hence the skip of 4 * n bytes.
      const std::uint8_t* sat = &pkt[3 + 4 * n + sat_width * c];
      const double stored = kind == 18 ? std::bit_cast<float>(static_cast<std::uint32_t>(le(sat, 4))) : le(sat, 2);
      EXPECT_EQ(stored, truth.saturation_tenths);
    }
  }
}

TEST(Packets, GestureByGeneration) {
  const sim::SignalSource src(9);
  const auto g = src.gesture(4);
  // The index is two bytes here, low byte first (0x0201 as 01 02), and one byte for qrv-velmo
  // below; the fields after it are the same.
  const auto newer = sim::build_packet(sim::stream_layout(StreamKind::gesture, profile("qrv-emg")), src, 0x0201, 4);
  EXPECT_EQ(newer, bytes({7, 0x01, 0x02, g.code, g.raw_code, g.impedance, g.saturation, 0}));
  const auto older = sim::build_packet(sim::stream_layout(StreamKind::gesture, profile("qrv-velmo")), src, 0x05, 4);
  EXPECT_EQ(older, bytes({7, 0x05, g.code, g.raw_code, g.impedance, g.saturation, 0}));
}

TEST(Encoding, ValuesTakeTheDecodersByteForms) {
  struct Case {
    sim::Encoding enc;
    std::int64_t raw;
    duver::Bytes expected;
  };
  // The rows sit on the ends and zero points of each form, where a wrong offset, sign or byte
  // order shows up.
  const Case cases[] = {
      {{24, true}, -8388608, bytes({0x00, 0x00, 0x00})}, {{24, true}, 0, bytes({0x80, 0x00, 0x00})},
      {{24, true}, 8388607, bytes({0xFF, 0xFF, 0xFF})},  {{24, false}, 1, bytes({0x00, 0x00, 0x01})},
      {{17, true}, -2, bytes({0xFF, 0xFE})},             {{16, true}, -2, bytes({0xFE, 0xFF})},
      {{7, true}, -119, bytes({0x00})},                  {{7, true}, 136, bytes({0xFF})},
      {{12, true}, 0, bytes({0xD0, 0x07})},              {{12, true}, -2000, bytes({0x00, 0x00})},
      {{31, true}, -1, bytes({0xFF, 0xFF, 0xFF, 0xFF})}, {{33, true}, 1, bytes({0x00, 0x00, 0x00, 0x01})},
      {{8, false}, 200, bytes({200})},
  };
  for (const auto& c : cases) {
    duver::Bytes out;
    sim::encode_value(out, c.enc, {c.raw, 0.0});
    EXPECT_EQ(out, c.expected) << "code " << c.enc.code << " raw " << c.raw;
  }
  // The compressed form: whatever exponent is chosen, it decodes to the same value.
  for (std::int64_t raw : {144, -2, -2048, 2047 * 8, 0}) {
    duver::Bytes out;
    sim::encode_value(out, {0, true}, {raw, 0.0});
    // Compared by value because a number can have several forms: 144 is both 144 * 2^0 and 9 *
    // 2^4. 2047 * 8 does not fit twelve signed bits, so it needs an exponent.
    EXPECT_EQ(read_value(0, true, out.data()).raw, raw);
  }
  duver::Bytes out;
  EXPECT_THROW(sim::encode_value(out, {24, true}, {8388608, 0.0}), std::out_of_range);
  // 2049 is above the largest mantissa, 2047, and being odd it cannot be halved exactly, so no
  // exponent represents it. The neighbouring cases are each one above the largest value of their
  // form.
  EXPECT_THROW(sim::encode_value(out, {0, true}, {2049, 0.0}), std::out_of_range);
  EXPECT_THROW(sim::encode_value(out, {7, true}, {137, 0.0}), std::out_of_range);
}
