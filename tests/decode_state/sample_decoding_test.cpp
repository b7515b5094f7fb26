/*
 * Tests sample decoding at two levels. The first tests call the codec directly to check byte
 * order, sign, scaling and saturation for each resolution code. The later ones configure a slot,
 * feed whole packages to the dispatcher and inspect the batches that reach the sink. A slot has to
 * be configured and put under way before its package is processed, and sample indexes carry on
 * from one package to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sensor/decode_state/sample_codec.hpp"
#include "tests/decode_state/decoder_fixture.hpp"

namespace sensor::test {
namespace {

// The expected raw value is 64 bits wide because unsigned 32-bit samples do not fit a signed
// 32-bit integer.
struct ValueCase {
  int code;
  bool is_signed;
  Bytes bytes;
  std::int64_t raw;
};

// Codes differ in layout as well as width. Code 0 fits a little-endian word with a 4-bit shift
// below a signed 12-bit number: 0x0123 gives 18 shifted by 3, which is 144. Codes 7 and 12
// subtract 119 and 2000. Code 16 is little-endian, 17 and 33 are big-endian, and 17 ignores the
// sign flag. Signed code 24 subtracts 8388608, so 0x800000 is zero.
TEST(DecodeStateSampleCodec, RawValuesByResolution) {
  const std::vector<ValueCase> cases = {
      {0, true, {0x23, 0x01}, 144},
      {0, true, {0xF1, 0xFF}, -2},
      {0, true, {0x00, 0x80}, -2048},
      {0, true, {0x1F, 0x00}, 32768},
      {0, true, {0xFF, 0xFF}, -32768},
      {7, false, {0x00}, -119},
      {7, false, {0xFF}, 136},
      {8, false, {0xFF}, 255},
      {12, true, {0xD0, 0x07}, 0},
      {12, true, {0x00, 0x00}, -2000},
      {16, true, {0xFE, 0xFF}, -2},
      {16, false, {0xFE, 0xFF}, 65534},
      {17, false, {0xFF, 0xFE}, -2},
      {17, true, {0xFF, 0xFE}, -2},
      {24, true, {0x00, 0x00, 0x00}, -8388608},
      {24, true, {0x80, 0x00, 0x00}, 0},
      {24, true, {0xFF, 0xFF, 0xFF}, 8388607},
      {24, false, {0xFF, 0xFF, 0xFF}, 16777215},
      {31, true, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {31, false, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295},
      {33, true, {0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {33, false, {0x00, 0x00, 0x01, 0x00}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + (c.is_signed ? " signed" : " unsigned"));
    // Stops the test before decoding if the byte count is wrong, since the decoder is given
    // exactly that many bytes.
    ASSERT_EQ(static_cast<std::size_t>(bytes_read_per_value(c.code)), c.bytes.size());
    const auto v = decode_value(c.code, c.is_signed, 0.5, c.bytes);
    EXPECT_EQ(v.raw, c.raw);
    EXPECT_DOUBLE_EQ(v.value, static_cast<double>(c.raw) * 0.5);
  }
}

// Code 32 carries a finished float, so the factor 100 has no effect and the raw value stays 0.
TEST(DecodeStateSampleCodec, FloatCodeIgnoresScaleAndUnknownCodesReadNothing) {
  Bytes b;
  put_f32(b, 1.5f);
  const auto v = decode_value(32, true, 100.0, b);
  EXPECT_EQ(v.raw, 0);
  EXPECT_DOUBLE_EQ(v.value, 1.5);
  // An unknown code reads no bytes yet still counts as two per channel, so the two functions are
  // not interchangeable.
  EXPECT_EQ(bytes_read_per_value(5), 0);
  EXPECT_EQ(bytes_per_channel(5), 2);
  EXPECT_EQ(decode_value(5, true, 3.0, {}).value, 0.0);
}

// Values beyond either end are clamped instead of wrapping, fractions are cut off, and NaN becomes
// 0.
TEST(DecodeStateSampleCodec, SaturationToInt32) {
  EXPECT_EQ(saturate_i32(std::int64_t{4294967295}), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(std::int64_t{-5000000000}), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i32(1e30), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(123.9), 123);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
}

// ---- rows decoded through the dispatcher -------------------------------------------------------------

// EEG slot: 2-byte index, offset 3, one batch per package.
FrameConfig& eeg(DecoderFixture& f, int resolution, int channels, std::uint32_t mask, int samples) {
  f.decoder.configure_slot(NOTIFY_KIND_EEG,
                           slot_config(NotifyKind::NTF_EEG, resolution, channels, mask, samples, samples, 2.0));
  under_way(f.decoder.slot(NOTIFY_KIND_EEG));
  // The reference points at the slot's live configuration, so a test can still change it after
  // setup.
  return f.decoder.slot(NOTIFY_KIND_EEG).config;
}

// The package holds bytes for the selected channels only. Mask 0b101 skips channel 1, whose list
// stays empty but keeps its place, so channel 2 is still found at position 2.
TEST(DecodeStateReadSamples, MaskSelectsChannelsFromConsecutiveBytes) {
  DecoderFixture f;
  eeg(f, 8, 3, 0b101, 2);
  // kind, index 1, one spare byte, rows: (ch0, ch2) = (1, 2), (3, 4)
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 1, 2, 3, 4}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  const auto& ch = batches[0].channels;
  ASSERT_EQ(ch.size(), 3u);
  ASSERT_EQ(ch[0].size(), 2u);
  EXPECT_TRUE(ch[1].empty());
  ASSERT_EQ(ch[2].size(), 2u);
  EXPECT_EQ(ch[0][0]._rawData, 1);
  EXPECT_EQ(ch[2][0]._rawData, 2);
  EXPECT_EQ(ch[0][1]._rawData, 3);
  EXPECT_EQ(ch[2][1]._rawData, 4);
  // The raw value 4 times the slot's factor of 2.0.
  EXPECT_DOUBLE_EQ(ch[2][1]._data, 8.0);
  EXPECT_EQ(ch[2][1]._channelIndex, 2);
  EXPECT_EQ(ch[0][0]._sampleIndex, 0);
  EXPECT_EQ(ch[0][1]._sampleIndex, 1);
}

TEST(DecodeStateReadSamples, SampleIndexesAndTimeStampsContinueAcrossPackages) {
  DecoderFixture f;
  eeg(f, 8, 1, 1, 2);
  f.state._stream_start_ts_sec = 1.0;
  f.state._stream_first_delay_ms = 25;
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 9, 9}));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 2, 0, 9, 9}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 2u);
  const Sample& s = batches[1].channels[0][1];
  // The second package's second sample follows indexes 0 to 2. Its time is the start of 1.0 s plus
  // the 25 ms delay plus 3 / 100 s, so 1.055 s.
  EXPECT_EQ(s._sampleIndex, 3);
  EXPECT_DOUBLE_EQ(s._absTimeStampInSec, (1.0 + 0.025) + 3.0 / 100);
}

// Only the stored raw value is clamped. The scaled value is computed from the full 4294967295, so
// clamping before scaling would break it.
TEST(DecodeStateReadSamples, UnsignedThirtyTwoBitRawSaturatesAndKeepsItsValue) {
  DecoderFixture f;
  auto& c = eeg(f, 31, 1, 1, 1);
  c._resolutionSigned = false;
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].channels[0][0]._rawData, std::numeric_limits<std::int32_t>::max());
  EXPECT_DOUBLE_EQ(batches[0].channels[0][0]._data, 4294967295.0 * 2.0);
}

TEST(DecodeStateReadSamples, UnknownResolutionGivesZeroSamples) {
  DecoderFixture f;
  eeg(f, 5, 2, 3, 1);
  // Two channels at two bytes each make up the four data bytes. Their contents are ignored, but
  // the samples are still emitted.
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 0x11, 0x22, 0x33, 0x44}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].channels[1][0]._rawData, 0);
  EXPECT_EQ(batches[0].channels[1][0]._data, 0.0);
}

TEST(DecodeStateReadSamples, EcgChannelsTakeImpedanceAfterTheEegChannels) {
  DecoderFixture f;
  eeg(f, 8, 2, 3, 1);
  // Two EEG channels plus one ECG channel share one impedance list.
  f.state.impedance_channel_count = 3;
  Bytes imp{18, 1, 0};
  // All impedances come first, then all saturations in the same channel order.
  for (float v : {10.f, 20.f, 30.f}) put_f32(imp, v);
  for (float v : {1.f, 2.f, 3.f}) put_f32(imp, v);
  FrameConfig ic;
  ic._notifyKind = NotifyKind::NTF_IMPEDANCE;
  ic._sampleRate = 1;
  ic._channelCount = 3;
  ic._channelMask = 7;
  ic._packageSampleCount = 1;
  ic._minPackageSampleCount = 1;
  ic.K = 1;
  f.decoder.configure_slot(NOTIFY_KIND_IMPEDANCE, ic);
  under_way(f.decoder.slot(NOTIFY_KIND_IMPEDANCE));
  ASSERT_TRUE(f.decoder._processDataPackage(imp));
  // A copy, so turning it into an ECG configuration leaves the EEG slot unchanged.
  FrameConfig ecg = f.decoder.slot(NOTIFY_KIND_EEG).config;
  ecg._notifyKind = NotifyKind::NTF_ECG;
  ecg._channelCount = 1;
  ecg._channelMask = 1;
  f.decoder.configure_slot(NOTIFY_KIND_ECG, ecg);
  under_way(f.decoder.slot(NOTIFY_KIND_ECG));
  // Drops whatever the impedance package emitted, so the single batch counted below is the ECG
  // one.
  f.sink.emissions.clear();
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{17, 1, 0, 5}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  // ECG channel 0 reads entry 0 + 2, past the two EEG channels, which is 30. The matching
  // saturation of 3 is divided by ten.
  EXPECT_DOUBLE_EQ(batches[0].channels[0][0]._impedance, 30.0);
  EXPECT_DOUBLE_EQ(batches[0].channels[0][0]._saturation, 0.3);
}

}  // namespace
}  // namespace sensor::test
