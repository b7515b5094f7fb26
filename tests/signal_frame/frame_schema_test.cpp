// SignalFrame <-> FlatBuffers: round trips, decoding of buffers the encoder
// never writes, and rejection of malformed input.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "sensor/fb/sensor_generated.h"
#include "sensor/signal_frame/frame_encoder.hpp"
#include "sensor/signal_frame/signal_frame.hpp"

namespace fb = sensor::fb;
using sensor::ChannelSource;
using sensor::FrameCodecError;
using sensor::FrameEncoder;
using sensor::NotifyKind;
using sensor::Sample;
using sensor::SignalFrame;
using sensor::schema_round_trip;

namespace {

// The values follow from channel and index, so a misplaced sample shows: channel 2, index 10 gives
// a raw value of -210 and data of 5.0. Odd positive indices count as lost. The raw value negates
// the index, so on channel 0 the lowest int64 would overflow and must not be passed.
Sample sample(std::int32_t channel, std::int64_t index) {
  Sample s;
  s._channelIndex = channel;
  s._sampleIndex = index;
  s._rawData = -100 * channel - index;
  s._data = 0.5 * static_cast<double>(index);
  s._impedance = 1000.0 + channel;
  s._saturation = 0.25;
  s._isLost = index % 2 == 1;
  s._absTimeStampInSec = 1.7e9 + 0.001 * static_cast<double>(index);
  return s;
}

// Either half may throw FrameCodecError, so a test that expects a throw from here does not tell
// whether encoding or decoding refused the frame.
SignalFrame round_trip(const SignalFrame& frame) {
  const std::vector<std::uint8_t> bytes = frame.to_flatbuffers();
  return SignalFrame::from_flatbuffers(bytes);
}

// Returns a reference into the caller's bytes, which must therefore stay alive in a named
// variable. GetSignalFrame only follows the root offset and verifies nothing, so pass well-formed
// buffers.
const fb::SignalFrame& table_of(const std::vector<std::uint8_t>& bytes) { return *fb::GetSignalFrame(bytes.data()); }

// A buffer the encoder would not write: a samples vector of `n` structs and
// the given per-channel counts.
std::vector<std::uint8_t> counts_over_samples(const std::vector<std::int32_t>& counts, int n) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<fb::Sample> structs;
  // Both sampleIndex and rawData are set to the struct's position, so a decoded sample tells which
  // struct it came from.
  for (int i = 0; i < n; ++i) structs.emplace_back(0.0, 0, i, i, 0.0f, 0.0f, 0.0f, false);
  auto samples = builder.CreateVectorOfStructs(structs);
  auto per_channel = builder.CreateVector(counts);
  // FlatBuffers cannot nest objects under construction, so both vectors are finished before the
  // table is started.
  fb::SignalFrameBuilder table(builder);
  table.add_notifyKind(fb::NotifyKind::NTF_EEG);
  table.add_samples(samples);
  table.add_samplesPerChannel(per_channel);
  builder.Finish(table.Finish());
  // Copied out because the builder owns the memory and is destroyed on return.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Empty channels stay in the list as 0, so one comparison checks the number of channels, their
// order and their lengths.
std::vector<std::size_t> channel_sizes(const SignalFrame& f) {
  std::vector<std::size_t> sizes;
  for (const auto& channel : f._channelSamples) sizes.push_back(channel.size());
  return sizes;
}

// Hand-laid buffer: root offset, a vtable of `vtable_slots` entries, and a
// table whose only field is notifyKind (slot 1) when the vtable reaches it.
std::vector<std::uint8_t> kind_only_table(int vtable_slots, std::uint8_t kind) {
  // A vtable starts with two 16-bit sizes, its own and the table's, followed by a 16-bit offset
  // per slot. Two slots give 8 bytes, which puts the table at 12 and makes the buffer 20 bytes
  // long.
  const std::uint16_t vtable_size = static_cast<std::uint16_t>(4 + 2 * vtable_slots);
  const std::uint32_t table_pos = 4 + vtable_size;  // vtable right after the root offset
  // Zero fill matters: a vtable entry of 0 means the field is absent, so slot 0 needs no further
  // writing.
  std::vector<std::uint8_t> b(table_pos + 8, 0);
  // FlatBuffers stores scalars in little-endian order, hence the low byte first.
  auto put16 = [&](std::size_t at, std::uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; };
  // The offset is 32 bits wide, but a small position fits its lowest byte and the other three stay
  // zero.
  b[0] = static_cast<std::uint8_t>(table_pos);  // root uoffset
  put16(4, vtable_size);
  put16(6, 8);                                  // table: soffset + kind byte + fill
  // The entries begin at byte 8, after the root offset and the two sizes, so slot 1 lies at 8 + 2
  // * 1 = 10.
  if (vtable_slots > 1) put16(10, 4);           // slot 1 at table + 4
  // The signed offset is the table position minus the vtable position: 12 - 4 = 8 for two slots.
  b[table_pos] = static_cast<std::uint8_t>(table_pos - 4);  // soffset back to the vtable
  b[table_pos + 4] = kind;
  return b;
}

}  // namespace

TEST(FrameSchema, RoundTripKeepsChannelsAndValues) {
  SignalFrame f;
  f._deviceMac = "C0:FF:EE:00:11:22";
  f._notifyKind = NotifyKind::NTF_PPG;
  f._lastPackageCounter = -1;
  f._lastPackageIndex = 65535;
  f._lostPackageCount = 4;
  f._resolutionBits = 24;
  f._resolutionSigned = 1;
  // 0.1 has no exact float form, so this value shows whether the rate passed through single
  // precision.
  f._sampleRate = 0.1;
  f._channelCount = 3;
  // Bit 63 is set, so a mask that went through a signed or narrower type would show.
  f._channelMask = 0x8000000000000005ull;
  f._minPackageSampleCount = 6;
  f._packageSampleCount = 7;
  f._packageIndexLength = 2;
  f.K = 0.1;
  // The empty channel in the middle can be restored only from the counts, since no sample carries
  // its number.
  f._channelSamples = {{sample(0, 10), sample(0, 11)}, {}, {sample(2, 10), sample(2, 11), sample(2, 12)}};
  f._startTimeStamp = 5;
  f._delay = 6;
  f._startTimeSec = 7.0;

  const std::vector<std::uint8_t> bytes = f.to_flatbuffers();
  const fb::SignalFrame& table = table_of(bytes);
  // Fatal, because the next statement dereferences the vector.
  ASSERT_NE(table.samplesPerChannel(), nullptr);
  EXPECT_EQ(std::vector<std::int32_t>(table.samplesPerChannel()->begin(), table.samplesPerChannel()->end()),
            (std::vector<std::int32_t>{2, 0, 3}));
  ASSERT_EQ(table.samples()->size(), 5u);
  EXPECT_EQ(table.samples()->Get(2)->channelIndex(), 2);  // channel-major, empty channel skipped
  // Each value here fits in int32, so the encoder leaves out both the wide samples and the wide
  // counter.
  EXPECT_EQ(table.wideSamples(), nullptr);
  EXPECT_FALSE(table.lastPackageCounterWide().has_value());

  const SignalFrame back = SignalFrame::from_flatbuffers(bytes);
  EXPECT_EQ(back._deviceMac, f._deviceMac);
  EXPECT_EQ(back._notifyKind, NotifyKind::NTF_PPG);
  EXPECT_EQ(back._lastPackageCounter, -1);
  EXPECT_EQ(back._lastPackageIndex, 65535);
  EXPECT_EQ(back._lostPackageCount, 4);
  EXPECT_EQ(back._resolutionBits, 24);
  EXPECT_EQ(back._resolutionSigned, 1);
  EXPECT_EQ(back._sampleRate, static_cast<double>(0.1f));
  // Confirms that the narrowing really changes 0.1; without this the line above could not tell a
  // float field from a double one.
  EXPECT_NE(back._sampleRate, 0.1);
  EXPECT_EQ(back._channelCount, 3);
  EXPECT_EQ(back._channelMask, 0x8000000000000005ull);
  EXPECT_EQ(back._minPackageSampleCount, 6);
  EXPECT_EQ(back._packageSampleCount, 7);
  EXPECT_EQ(back._packageIndexLength, 2);
  // K is compared with the plain double, because unlike the rate it keeps full precision.
  EXPECT_EQ(back.K, 0.1);
  EXPECT_EQ(back._startTimeStamp, 0);  // the time base is not in the schema
  EXPECT_EQ(back._delay, 0);
  EXPECT_EQ(back._startTimeSec, 0.0);

  // Fatal, because the loops below index the decoded channels by the sizes of the original.
  ASSERT_EQ(channel_sizes(back), (std::vector<std::size_t>{2, 0, 3}));
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t j = 0; j < f._channelSamples[c].size(); ++j) {
      const Sample& want = f._channelSamples[c][j];
      const Sample& got = back._channelSamples[c][j];
      EXPECT_EQ(got._absTimeStampInSec, want._absTimeStampInSec);
      EXPECT_EQ(got._channelIndex, want._channelIndex);
      EXPECT_EQ(got._sampleIndex, want._sampleIndex);
      EXPECT_EQ(got._rawData, want._rawData);
      // The expected value takes the same detour through float as the encoded one, so the
      // comparison can be exact.
      EXPECT_EQ(got._data, static_cast<double>(static_cast<float>(want._data)));
      EXPECT_EQ(got._impedance, static_cast<double>(static_cast<float>(want._impedance)));
      // 0.25 is exact in a float and needs no cast.
      EXPECT_EQ(got._saturation, want._saturation);
      EXPECT_EQ(got._isLost, want._isLost);
    }
  }
}

TEST(FrameSchema, EmptyShapesAndAbsentMac) {
  SignalFrame none;
  // Kept in a variable because table_of returns a reference into these bytes.
  const auto none_bytes = none.to_flatbuffers();
  // With nothing to store, the vectors and the MAC are left out of the table rather than written
  // empty, and an absent MAC decodes to an empty string.
  EXPECT_EQ(table_of(none_bytes).samples(), nullptr);
  EXPECT_EQ(table_of(none_bytes).samplesPerChannel(), nullptr);
  EXPECT_EQ(table_of(none_bytes).deviceMac(), nullptr);
  const SignalFrame none_back = SignalFrame::from_flatbuffers(none_bytes);
  EXPECT_TRUE(none_back._channelSamples.empty());
  EXPECT_EQ(none_back._deviceMac, "");

  SignalFrame three_empty;
  // Three empty channels differ from no channels: there are still no samples to write, but the
  // counts 0, 0, 0 must be, or the decoder could not restore the three.
  three_empty._channelSamples.resize(3);
  const auto bytes = three_empty.to_flatbuffers();
  EXPECT_EQ(table_of(bytes).samples(), nullptr);
  ASSERT_NE(table_of(bytes).samplesPerChannel(), nullptr);
  EXPECT_EQ(table_of(bytes).samplesPerChannel()->size(), 3u);
  EXPECT_EQ(channel_sizes(SignalFrame::from_flatbuffers(bytes)), (std::vector<std::size_t>{0, 0, 0}));
}

TEST(FrameSchema, ValuesBeyondInt32TravelExactly) {
  // 2147483653, which is 6 above the largest int32.
  constexpr std::int64_t kLongStream = (std::int64_t{1} << 31) + 5;
  // 4294967295 as a signed 64-bit value; cut to 32 bits it would read as -1.
  constexpr std::int64_t kUnsignedRaw = 0xFFFFFFFF;
  SignalFrame f;
  f._lastPackageCounter = std::int64_t{1} << 40;
  Sample big = sample(0, kLongStream);
  big._rawData = kUnsignedRaw;
  // An ordinary sample beside one that needs the wide form: its small negative raw value must come
  // back with its sign.
  Sample negative = sample(0, 3);
  negative._rawData = -4;
  f._channelSamples = {{big, negative}};

  const auto bytes = f.to_flatbuffers();
  const fb::SignalFrame& table = table_of(bytes);
  // The 32-bit slots hold clamped values, never a wrapped negative index.
  EXPECT_EQ(table.lastPackageCounter(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(table.samples()->Get(0)->sampleIndex(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(table.samples()->Get(0)->rawData(), std::numeric_limits<std::int32_t>::max());

  const SignalFrame back = SignalFrame::from_flatbuffers(bytes);
  EXPECT_EQ(back._lastPackageCounter, std::int64_t{1} << 40);
  EXPECT_EQ(back._channelSamples[0][0]._sampleIndex, kLongStream);
  EXPECT_EQ(back._channelSamples[0][0]._rawData, kUnsignedRaw);
  EXPECT_EQ(back._channelSamples[0][1]._sampleIndex, 3);
  EXPECT_EQ(back._channelSamples[0][1]._rawData, -4);

  // -2147483649, one below the smallest int32, checks the lower side of the range for the counter.
  f._lastPackageCounter = std::numeric_limits<std::int32_t>::min() - std::int64_t{1};
  EXPECT_EQ(SignalFrame::from_flatbuffers(f.to_flatbuffers())._lastPackageCounter, f._lastPackageCounter);
}

TEST(FrameSchema, CountsThatDisagreeWithTheSamples) {
  // Counts are served in order until the structs run out. (3, 3) over 4 leaves 1 for the second
  // channel, and (2, 2, 2) over 3 leaves 1 and then 0. Structs beyond the counts are dropped, as
  // with (1, 1) over 5, and a negative count acts as 0 without moving the position.
  const struct {
    std::vector<std::int32_t> counts;
    int samples;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {{3, 3}, 4, {3, 1}},
      {{2, 2, 2}, 3, {2, 1, 0}},
      {{1, 1}, 5, {1, 1}},
      {{-2, 2}, 2, {0, 2}},
  };
  for (const auto& c : cases) {
    const SignalFrame f = SignalFrame::from_flatbuffers(counts_over_samples(c.counts, c.samples));
    EXPECT_EQ(channel_sizes(f), c.sizes);
  }
  // Channels are filled from a running position: the second channel of (3, 3)
  // over 4 gets struct 3.
  EXPECT_EQ(SignalFrame::from_flatbuffers(counts_over_samples({3, 3}, 4))._channelSamples[1][0]._sampleIndex, 3);
}

TEST(FrameSchema, HandLaidTableAndUnknownKinds) {
  EXPECT_EQ(SignalFrame::from_flatbuffers(kind_only_table(2, 16))._notifyKind, NotifyKind::NTF_EEG);
  EXPECT_EQ(SignalFrame::from_flatbuffers(kind_only_table(2, 24))._notifyKind, NotifyKind::NTF_PPG);
  // The codes 3, 255 and 0 belong to no kind and must not be mapped to a default. The last buffer
  // does contain the byte 16, but its one-slot vtable offers no way to reach it.
  for (const auto& bytes : {kind_only_table(2, 3), kind_only_table(2, 255), kind_only_table(2, 0),
                            kind_only_table(1, 16) /* slot 1 beyond the vtable: absent */}) {
    EXPECT_THROW(SignalFrame::from_flatbuffers(bytes), FrameCodecError);
  }

  // A failed decode leaves the target reset, holding at most the MAC.
  flatbuffers::FlatBufferBuilder builder;
  // The string has to be complete before the table builder starts.
  auto mac = builder.CreateString("AA:BB");
  fb::SignalFrameBuilder table(builder);
  table.add_deviceMac(mac);
  // The schema's enum has this kind, yet the decoder refuses it. By then the MAC has already been
  // stored in the target, which is why it is the one field that survives.
  table.add_notifyKind(fb::NotifyKind::NTF_MAG_DATA);
  // Differs from both the stale 9 and the default 0, so the check below shows that neither the old
  // nor the new count remains.
  table.add_channelCount(4);
  builder.Finish(table.Finish());
  SignalFrame target;
  target._channelCount = 9;
  target._channelSamples.resize(2);
  EXPECT_THROW(SignalFrame::from_flatbuffers_pooled({builder.GetBufferPointer(), builder.GetSize()}, target),
               FrameCodecError);
  EXPECT_EQ(target._deviceMac, "AA:BB");
  EXPECT_EQ(target._channelCount, 0);
  EXPECT_TRUE(target._channelSamples.empty());
}

// The verifier lets a vector of structs start at any 4-byte boundary, though a Sample holds a double: such a
// buffer decodes without reading anything in place at a misaligned address.
TEST(FrameSchema, StructVectorOnlyFourByteAlignedDecodes) {
  // The float fields hold values that a float represents exactly, so the decoded doubles can be
  // compared without rounding.
  const fb::Sample sample_struct(1.5, 2, 7, -42, 0.25f, 100.0f, 0.5f, true);
  flatbuffers::FlatBufferBuilder builder;
  // The builder fills its memory from the back, so where the vector lands depends on what is
  // written after it. If the first layout happens to fall on a multiple of 8, the second adds 4
  // bytes to shift it.
  for (int pad = 0; pad < 2; ++pad) {
    // Drops the first attempt, so that the second starts from an empty buffer.
    builder.Clear();
    builder.StartVector(sizeof(fb::Sample) / 4, 4);  // counted in 4-byte units: aligned to 4 only
    builder.PushBytes(reinterpret_cast<const std::uint8_t*>(&sample_struct), sizeof(fb::Sample));
    // EndVector takes the length to record, here 1 struct, although StartVector was told the size
    // in 4-byte units. The offset is then retyped so that the table accepts it as a vector of
    // samples.
    const auto samples = flatbuffers::Offset<flatbuffers::Vector<const fb::Sample*>>(builder.EndVector(1));
    const auto counts = builder.CreateVector(std::vector<std::int32_t>{1});
    if (pad == 1) builder.PushElement(std::int32_t{0});  // moves the vector by 4 bytes
    fb::SignalFrameBuilder table(builder);
    table.add_notifyKind(fb::NotifyKind::NTF_EEG);
    table.add_samples(samples);
    table.add_samplesPerChannel(counts);
    builder.Finish(table.Finish());
    // Measured from the start of the buffer rather than by address, because the bytes are copied
    // elsewhere before decoding.
    const auto* placed = fb::GetSignalFrame(builder.GetBufferPointer())->samples();
    if ((placed->Data() - builder.GetBufferPointer()) % 8 != 0) break;  // off 8 from the buffer's start
  }
  const std::vector<std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  // The decoder reads from an 8-aligned copy of the buffer, as here: the vector stays misaligned in it.
  std::vector<std::uint64_t> aligned_store((bytes.size() + 7) / 8);
  std::memcpy(aligned_store.data(), bytes.data(), bytes.size());
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(aligned_store.data()), bytes.size());
  // Without this precondition the test could pass on a well-aligned vector and prove nothing.
  ASSERT_NE(reinterpret_cast<std::uintptr_t>(fb::GetSignalFrame(view.data())->samples()->Data()) % 8, 0u)
      << "the fixture must place the vector off an 8-byte boundary";

  const SignalFrame f = SignalFrame::from_flatbuffers(view);
  ASSERT_EQ(channel_sizes(f), std::vector<std::size_t>{1});
  const Sample& s = f._channelSamples[0][0];
  EXPECT_EQ(s._absTimeStampInSec, 1.5);
  EXPECT_EQ(s._channelIndex, 2);
  EXPECT_EQ(s._sampleIndex, 7);
  EXPECT_EQ(s._rawData, -42);
  EXPECT_EQ(s._data, 0.25);
  EXPECT_EQ(s._impedance, 100.0);
  EXPECT_EQ(s._saturation, 0.5);
  EXPECT_TRUE(s._isLost);
}

TEST(FrameSchema, MalformedBuffersAreRejected) {
  SignalFrame f;
  f._deviceMac = "AA:BB:CC:DD:EE:FF";
  f._channelSamples = {{sample(0, 1), sample(0, 2)}, {sample(1, 1)}};
  const std::vector<std::uint8_t> good = f.to_flatbuffers();
  // Tries each proper prefix, from the empty buffer up to one byte short; the loop stops before
  // the full length, which is valid.
  for (std::size_t len = 0; len < good.size(); ++len) {
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_THROW(SignalFrame::from_flatbuffers(truncated), FrameCodecError) << "length " << len;
  }

  std::vector<std::uint8_t> far_root = good;
  // The low half of the little-endian root offset becomes 0xFFF0, or 65520, while this buffer
  // holds only three samples.
  far_root[0] = 0xF0, far_root[1] = 0xFF;  // root offset far past the end
  EXPECT_THROW(SignalFrame::from_flatbuffers(far_root), FrameCodecError);
}

TEST(FrameSchema, WideSamplesMustMatchAndMacMustBeUtf8) {
  flatbuffers::FlatBufferBuilder builder;
  // Two samples but one wide sample: the decoder cannot pair them, so it must refuse the buffer
  // instead of applying the wide value to one of them.
  std::vector<fb::Sample> structs(2);
  std::vector<fb::WideSample> wide(1);
  auto samples = builder.CreateVectorOfStructs(structs);
  auto wides = builder.CreateVectorOfStructs(wide);
  fb::SignalFrameBuilder table(builder);
  table.add_notifyKind(fb::NotifyKind::NTF_EEG);
  table.add_samples(samples);
  table.add_wideSamples(wides);
  builder.Finish(table.Finish());
  EXPECT_THROW(SignalFrame::from_flatbuffers({builder.GetBufferPointer(), builder.GetSize()}), FrameCodecError);

  // A stray byte in the first or second eight bytes of a MAC-long text, or after them.
  for (const std::string bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "A\xFF", "AA:BB:C\xFF:DD:EE:FF",
                                "AA:BB:CC:DD\xFF:EE:FF", "AA:BB:CC:DD:EE:F\xFF"}) {
    // The first four texts are a lead byte without its continuation, an overlong zero, a UTF-16
    // surrogate and a code point above U+10FFFF. The others contain 0xFF, a byte that UTF-8 does
    // not use at all.
    SignalFrame f;
    f._deviceMac = bad;
    EXPECT_THROW(round_trip(f), FrameCodecError);
  }
  SignalFrame chinese;
  // Valid sequences of one, three and four bytes must pass unchanged, so the check may not simply
  // demand ASCII.
  chinese._deviceMac = "设备-01 \xF0\x9F\x98\x80";
  EXPECT_EQ(round_trip(chinese)._deviceMac, chinese._deviceMac);
}

TEST(FrameSchema, FloatBeyondSinglePrecisionFailsTheEncoding) {
  SignalFrame f;
  // The largest float is about 3.4e38, so this rate cannot be narrowed.
  f._sampleRate = 1e300;
  EXPECT_THROW(f.to_flatbuffers(), FrameCodecError);
  // The rate is made valid again, so that the second failure can come only from the sample.
  f._sampleRate = 250.0;
  f._channelSamples = {{sample(0, 1)}};
  f._channelSamples[0][0]._data = -1e39;
  EXPECT_THROW(f.to_flatbuffers(), FrameCodecError);
  // A failed encoding must leave the source frame as it was.
  EXPECT_EQ(f._channelSamples[0][0]._data, -1e39);
}

// Channels come from the given source; a reused encoder gives the same bytes as a fresh one each time.
TEST(FrameSchema, PooledChannelsAndAReusedEncoder) {
  // Hands out channels from the back of the list. It has no check for an empty list, so the test
  // must supply at least as many channels as the frame decodes to.
  struct Source final : ChannelSource {
    std::vector<SignalFrame::Channel> spare;
    SignalFrame::Channel acquire_channel() override {
      // Moving the vector keeps its heap storage, which the address comparison below relies on.
      SignalFrame::Channel c = std::move(spare.back());
      spare.pop_back();
      return c;
    }
  } source;
  source.spare.resize(2);
  // Room for 64 samples means that storing two per channel needs no new allocation, so the address
  // stays the same.
  source.spare[0].reserve(64);
  source.spare[1].reserve(64);
  // Element 1 is last in the list and is handed out first, so its storage should end up in channel
  // 0.
  const auto* storage_first = source.spare[1].data();

  SignalFrame big;
  big._deviceMac = "AA:BB";
  big._channelSamples = {{sample(0, 1), sample(0, 2)}, {sample(1, 1), sample(1, 2)}};
  big._channelSamples[1][1]._rawData = 1LL << 40;  // takes the wide slots
  SignalFrame small;
  small._channelSamples = {{sample(0, 9)}};

  FrameEncoder encoder;
  // The small frame after the big one would expose a MAC or wide values left in the encoder; the
  // second big frame shows that it recovers from the small one.
  for (const SignalFrame* f : {&big, &small, &big}) {
    const auto bytes = encoder.encode(*f);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), f->to_flatbuffers());
  }
  const auto bytes = encoder.encode(big);
  SignalFrame target;
  SignalFrame::from_flatbuffers_pooled(bytes, target, &source);
  // Exactly one spare channel was taken for each of the two decoded channels.
  EXPECT_TRUE(source.spare.empty());
  EXPECT_EQ(target._channelSamples[0].data(), storage_first);
  EXPECT_EQ(target._channelSamples[1][1]._rawData, 1LL << 40);
  EXPECT_EQ(channel_sizes(target), (std::vector<std::size_t>{2, 2}));
}

TEST(FrameSchema, DecodesIntoTheGivenFrameAndFromMisalignedViews) {
  SignalFrame source;
  source._channelSamples = {{sample(0, 1)}, {sample(1, 1), sample(1, 2)}};
  const std::vector<std::uint8_t> bytes = source.to_flatbuffers();

  SignalFrame target;
  // Starts with more channels than the buffer has, so the decode must shrink the list from five to
  // two.
  target._channelSamples.resize(5);
  // Whoever holds a reference to the channel list must see the new content, so decoding has to
  // refill this same vector.
  const auto* holder = &target.channelSamples();
  SignalFrame& result = SignalFrame::from_flatbuffers_pooled(bytes, target);
  EXPECT_EQ(&result, &target);
  EXPECT_EQ(holder, &target._channelSamples);
  EXPECT_EQ(channel_sizes(target), (std::vector<std::size_t>{1, 2}));

  // The extra byte in front puts the data at an odd address, which no multi-byte field tolerates
  // without a copy or bytewise reads.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  const SignalFrame from_odd = SignalFrame::from_flatbuffers({shifted.data() + 1, bytes.size()});
  EXPECT_EQ(channel_sizes(from_odd), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(from_odd._channelSamples[1][1]._sampleIndex, 2);
}

namespace {

// Comparing doubles directly would fail for two identical NaNs and would accept 0.0 in place of
// -0.0.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Every field alike, the doubles bit for bit (NaN payloads and signed zeros included).
void expect_identical(const SignalFrame& got, const SignalFrame& want) {
  EXPECT_EQ(got._deviceMac, want._deviceMac);
  EXPECT_EQ(got._notifyKind, want._notifyKind);
  EXPECT_EQ(bits(got._sampleRate), bits(want._sampleRate));
  EXPECT_EQ(got._channelCount, want._channelCount);
  EXPECT_EQ(got._packageSampleCount, want._packageSampleCount);
  EXPECT_EQ(got._packageIndexLength, want._packageIndexLength);
  EXPECT_EQ(got._lastPackageCounter, want._lastPackageCounter);
  EXPECT_EQ(got._lastPackageIndex, want._lastPackageIndex);
  EXPECT_EQ(got._lostPackageCount, want._lostPackageCount);
  EXPECT_EQ(got._resolutionBits, want._resolutionBits);
  EXPECT_EQ(got._resolutionSigned, want._resolutionSigned);
  EXPECT_EQ(got._channelMask, want._channelMask);
  EXPECT_EQ(got._minPackageSampleCount, want._minPackageSampleCount);
  EXPECT_EQ(bits(got.K), bits(want.K));
  EXPECT_EQ(got._startTimeStamp, want._startTimeStamp);
  EXPECT_EQ(got._delay, want._delay);
  EXPECT_EQ(bits(got._startTimeSec), bits(want._startTimeSec));
  // Fatal, since the loops index both frames by the sizes of the wanted one. It leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(channel_sizes(got), channel_sizes(want));
  for (std::size_t c = 0; c < want._channelSamples.size(); ++c) {
    for (std::size_t j = 0; j < want._channelSamples[c].size(); ++j) {
      const Sample& g = got._channelSamples[c][j];
      const Sample& w = want._channelSamples[c][j];
      SCOPED_TRACE(testing::Message() << "channel " << c << " sample " << j);
      EXPECT_EQ(g._rawData, w._rawData);
      EXPECT_EQ(bits(g._data), bits(w._data));
      EXPECT_EQ(bits(g._impedance), bits(w._impedance));
      EXPECT_EQ(bits(g._saturation), bits(w._saturation));
      EXPECT_EQ(g._sampleIndex, w._sampleIndex);
      EXPECT_EQ(g._isLost, w._isLost);
      EXPECT_EQ(bits(g._absTimeStampInSec), bits(w._absTimeStampInSec));
      EXPECT_EQ(g._channelIndex, w._channelIndex);
    }
  }
}

// What an earlier batch leaves in a frame that the pool keeps for the next batch of its shape: every field
// unlike the cases' header, and more channels and samples than any case has.
SignalFrame left_over() {
  SignalFrame f;
  f._deviceMac = "11:22:33:44:55:66";
  f._notifyKind = NotifyKind::NTF_ACC;
  f._sampleRate = 250;
  f._channelCount = 4;
  f._packageSampleCount = 3;
  f._packageIndexLength = 2;
  f._lastPackageCounter = 77;
  f._lastPackageIndex = 8;
  f._lostPackageCount = 1;
  f._resolutionBits = 16;
  f._resolutionSigned = 0;
  f._channelMask = 0xF;
  f._minPackageSampleCount = 3;
  f.K = 2.5;
  f._startTimeStamp = 99;
  f._delay = 98;
  f._startTimeSec = 97.5;
  f._channelSamples.assign(4, SignalFrame::Channel(3, sample(3, 42)));
  return f;
}

// Turns the outcome into text, so that two paths can be compared by their messages as well as by
// success. Exceptions of other types are not caught and fail the test.
std::string codec_error(const std::function<void()>& run) {
  try {
    run();
  } catch (const FrameCodecError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// The in-process hand-over gives exactly what encoding and decoding give, edge values included, and fails
// where they fail.
TEST(FrameSchema, RoundTripInPlaceGivesWhatTheEncodingDecodesTo) {
  using Limits = std::numeric_limits<double>;
  const double flt_max = std::numeric_limits<float>::max();
  // A float keeps 23 of a double's 52 fraction bits, so the low 29 bits of this payload cannot
  // survive. The direct path must lose the same bits as the encoding does.
  const double payload_nan = std::bit_cast<double>(0x7FF8'0000'DEAD'BEEFull);
  // The function receives a header that is already filled in and an empty channel list, and
  // changes only what its case is about.
  struct Case {
    const char* what;
    std::function<void(SignalFrame& header, std::vector<SignalFrame::Channel>& channels)> make;
  };
  const std::vector<Case> cases = {
      {"plain", [](SignalFrame&, auto& ch) { ch = {{sample(0, 1), sample(0, 2)}, {sample(1, 1), sample(1, 2)}}; }},
      {"no channels, no MAC", [](SignalFrame& h, auto&) { h._deviceMac.clear(); }},
      {"empty channels", [](SignalFrame&, auto& ch) { ch = {{}, {sample(1, 4)}, {}}; }},
      {"wide slots",
       [](SignalFrame& h, auto& ch) {
         h._lastPackageCounter = std::numeric_limits<std::int64_t>::min();
         ch = {{sample(0, std::numeric_limits<std::int64_t>::max()), sample(0, (std::int64_t{1} << 31) + 5)},
               {sample(1, 7)}};
         // One raw value of -2^40 in the second channel, whose index fits in int32, so the need
         // for wide slots differs between samples and fields.
         ch[1][0]._rawData = -(std::int64_t{1} << 40);
       }},
      {"int32 edges",
       [](SignalFrame& h, auto& ch) {
         h._lastPackageCounter = std::numeric_limits<std::int32_t>::max();
         // The indices are the int32 limits and still fit. The raw value is the negated index, so
         // the first sample gets 2147483648, one too many for int32.
         ch = {{sample(0, std::numeric_limits<std::int32_t>::min()), sample(0, std::numeric_limits<std::int32_t>::max())}};
       }},
      {"NaN, infinities, signed zero",
       [&](SignalFrame& h, auto& ch) {
         h._sampleRate = Limits::infinity();
         h.K = Limits::quiet_NaN();
         ch = {{sample(0, 1), sample(0, 2), sample(0, 3)}};
         // The double fields of a sample are narrowed separately, so the special values are spread
         // over data, impedance and saturation.
         ch[0][0]._data = payload_nan;
         ch[0][0]._impedance = Limits::signaling_NaN();
         ch[0][0]._saturation = -0.0;
         ch[0][1]._data = -Limits::infinity();
         ch[0][1]._impedance = Limits::infinity();
         ch[0][2]._absTimeStampInSec = Limits::quiet_NaN();
       }},
      {"denormals and the float range's edges",
       [&](SignalFrame& h, auto& ch) {
         h._sampleRate = Limits::denorm_min();
         ch = {{sample(0, 1), sample(0, 2)}};
         // About 4.9e-324, far below the smallest float, so narrowing gives zero.
         ch[0][0]._data = Limits::denorm_min();
         ch[0][0]._impedance = 1e-40;  // a float denormal
         ch[0][0]._saturation = -1e-45;
         ch[0][1]._data = flt_max;
         ch[0][1]._impedance = -flt_max;
         ch[0][1]._saturation = 0.1;
       }},
      {"a value beyond float range", [](SignalFrame&, auto& ch) {
         ch = {{sample(0, 1)}, {sample(1, 1), sample(1, 2)}};
         // Two bad values sit in the same channel, a later sample's impedance and an earlier
         // sample's saturation. Both paths must report the same one, as their messages are
         // compared.
         ch[1][1]._impedance = -1e300;
         ch[1][0]._saturation = 1e39;
       }},
      {"just beyond float range", [&](SignalFrame&, auto& ch) {
         ch = {{sample(0, 1)}};
         // This double exceeds the largest float but would round back to it when narrowed.
         // Checking before or after the cast would decide differently, so the case pins both paths
         // to one answer.
         ch[0][0]._data = std::nextafter(flt_max, Limits::infinity());
       }},
      {"a rate beyond float range", [](SignalFrame& h, auto& ch) {
         h._sampleRate = -1e300;
         ch = {{sample(0, 1)}};
       }},
      {"MAC not UTF-8", [](SignalFrame& h, auto& ch) {
         h._deviceMac = "AA:\xFF";
         ch = {{sample(0, 1)}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled before the case's function runs, so that the function can override single fields.
    SignalFrame header;
    header._deviceMac = "C0:FF:EE:00:11:22";
    header._notifyKind = NotifyKind::NTF_ECG;
    header._sampleRate = 0.1;
    header._channelCount = 2;
    header._packageSampleCount = 7;
    header._packageIndexLength = 1;
    header._lastPackageCounter = 9;
    header._lastPackageIndex = 3;
    header._lostPackageCount = 2;
    header._resolutionBits = 24;
    header._resolutionSigned = 1;
    header._channelMask = 0x8000000000000003ull;
    header._minPackageSampleCount = 5;
    header.K = 0.1;
    header._startTimeStamp = 11;  // never carried
    header._delay = 12;
    header._startTimeSec = 13.5;
    std::vector<SignalFrame::Channel> channels;
    c.make(header, channels);
    // The spans point into the channels, so they are built after the case has filled them, and the
    // channels must not change from here on.
    const std::vector<std::span<const Sample>> spans(channels.begin(), channels.end());

    FrameEncoder encoder;
    SignalFrame decoded;
    // The reference result: the frame from a real encode and decode, or the message of whichever
    // step failed.
    const std::string encode_error = codec_error([&] {
      const auto bytes = encoder.encode(header, spans);
      SignalFrame::from_flatbuffers_pooled(bytes, decoded);
    });
    // Run once on a default frame and once on a used one, since a field that is not overwritten
    // would go unnoticed in the default frame.
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(reused ? "into a frame left from an earlier batch" : "into a reset frame");
      SignalFrame handed = reused ? left_over() : SignalFrame{};
      bool decodable = false;
      const std::string hand_error = codec_error([&] { decodable = schema_round_trip(header, spans, handed, nullptr); });
      // The one intended difference between the paths: for a MAC that is not UTF-8 the direct path
      // does not throw but returns false and leaves a reset frame, even if the target held old
      // data.
      if (encode_error.find("not valid UTF-8") != std::string::npos) {
        EXPECT_EQ(hand_error, "no error");
        EXPECT_FALSE(decodable);
        expect_identical(handed, SignalFrame{});
        continue;
      }
      EXPECT_EQ(hand_error, encode_error);
      // After an error there is no decoded frame to compare with, and the content of the target is
      // not checked.
      if (encode_error != "no error") continue;
      EXPECT_TRUE(decodable);
      expect_identical(handed, decoded);
    }
  }
}
