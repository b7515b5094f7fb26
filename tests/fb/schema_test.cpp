// The generated schema code against the fixed layout: the 40-byte Sample
// struct, the table's vtable slots and defaults.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "sensor/fb/sensor_generated.h"

namespace fb = sensor::fb;

namespace {

// One table holding a samples vector of the given structs; returns the bytes
// and the position of element 0.
struct SamplesBuffer {
  // A copy of the finished buffer, so it stays readable after the builder that made it is
  // destroyed.
  std::vector<std::uint8_t> bytes;
  // Kept as an offset into bytes, not a pointer, so it still holds when the struct is copied or
  // its vector reallocates.
  std::size_t first = 0;
};

SamplesBuffer with_samples(const std::vector<fb::Sample>& samples) {
  flatbuffers::FlatBufferBuilder builder;
  // The vector has to be written before the table is started: FlatBuffers allows no nested
  // building, so creating it while a table is open would trip the builder's assertion.
  auto vec = builder.CreateVectorOfStructs(samples.data(), samples.size());
  fb::SignalFrameBuilder table(builder);
  table.add_samples(vec);
  builder.Finish(table.Finish());
  SamplesBuffer out{{builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()}, 0};
  // The root is taken from the copy, not from the builder, because the subtraction below needs
  // both pointers inside the same array.
  const auto* root = fb::GetSignalFrame(out.bytes.data());
  out.first = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(root->samples()->Get(0)) - out.bytes.data());
  return out;
}

}  // namespace

TEST(FbSample, FixtureBytes) {
  // One 8-byte double, six 4-byte fields and the flag byte make 8 + 24 + 1 = 33 bytes; the
  // double's alignment of 8 rounds that up to 40.
  static_assert(sizeof(fb::Sample) == 40 && alignof(fb::Sample) == 8);
  // Scalars are little-endian: 1.5 is 0x3FF8000000000000, so its F8 3F comes last, and -4 is
  // 0xFFFFFFFC.
  const std::array<std::uint8_t, 40> expected = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // absTimeStampInSec 1.5
      0x02, 0x00, 0x00, 0x00,                          // channelIndex 2
      0x03, 0x00, 0x00, 0x00,                          // sampleIndex 3
      0xFC, 0xFF, 0xFF, 0xFF,                          // rawData -4
      0x00, 0x00, 0x00, 0x3F,                          // data 0.5
      0x00, 0x00, 0x00, 0x00,                          // impedance
      0x00, 0x00, 0x00, 0x00,                          // saturation
      0x01,                                            // isLost
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // fill
  };
  const auto buf = with_samples({fb::Sample(1.5, 2, 3, -4, 0.5f, 0.0f, 0.0f, true)});
  EXPECT_EQ(buf.first % 8, 0u);
  // Fatal on failure, since the comparison below would otherwise read past the end of the vector.
  ASSERT_LE(buf.first + 40, buf.bytes.size());
  EXPECT_EQ(0, std::memcmp(buf.bytes.data() + buf.first, expected.data(), expected.size()));

  // Structs have no defaults to leave out, unlike table fields: an all-zero sample still takes its
  // full 40 bytes, fill included.
  const auto zero = with_samples({fb::Sample(0.0, 0, 0, 0, 0.0f, 0.0f, 0.0f, false)});
  const std::array<std::uint8_t, 40> zeros{};
  EXPECT_EQ(0, std::memcmp(zero.bytes.data() + zero.first, zeros.data(), zeros.size()));
}

TEST(FbSample, ReadsBackFieldsAndAnyNonZeroLostByte) {
  auto buf = with_samples({fb::Sample(1234567890.123456789, 2, 3, -4, 0.1f, 7.0f, 8.0f, false),
                           fb::Sample(2.0, 5, 6, 7, 1.0f, 0.0f, 0.0f, false)});
  // The flag sits behind the double and six 4-byte fields, at 8 + 6 * 4 = 32. The writer was given
  // a bool, so a value other than 0 or 1 has to be patched in by hand.
  buf.bytes[buf.first + 32] = 2;  // element 0's isLost byte

  const auto* samples = fb::GetSignalFrame(buf.bytes.data())->samples();
  ASSERT_EQ(samples->size(), 2u);
  const fb::Sample& s0 = *samples->Get(0);
  EXPECT_EQ(s0.absTimeStampInSec(), 1234567890.123456789);
  EXPECT_EQ(s0.rawData(), -4);
  // The nearest float to 0.1, widened exactly to double; comparing with the double 0.1 would fail.
  EXPECT_EQ(static_cast<double>(s0.data()), 0.10000000149011612);
  EXPECT_TRUE(s0.isLost());
  // Elements lie 40 bytes apart, in the writer's order.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(samples->Get(1)) - reinterpret_cast<const std::uint8_t*>(&s0), 40);
  EXPECT_EQ(samples->Get(1)->channelIndex(), 5);
  EXPECT_FALSE(samples->Get(1)->isLost());
}

TEST(FbSignalFrame, VtableSlotsAndEnumCodes) {
  // Slot s has its vtable entry at 4 + 2 * s.
  EXPECT_EQ(fb::SignalFrame::VT_DEVICEMAC, 4);
  EXPECT_EQ(fb::SignalFrame::VT_NOTIFYKIND, 6);
  EXPECT_EQ(fb::SignalFrame::VT_LASTPACKAGECOUNTER, 8);
  // Slot 7, as 4 + 2 * 7 = 18. The numbers are part of the wire format: moving a field to another
  // slot makes existing buffers read wrongly.
  EXPECT_EQ(fb::SignalFrame::VT_SAMPLERATE, 18);
  EXPECT_EQ(fb::SignalFrame::VT_CHANNELMASK, 22);
  EXPECT_EQ(fb::SignalFrame::VT_K, 30);
  EXPECT_EQ(fb::SignalFrame::VT_SAMPLES, 32);
  EXPECT_EQ(fb::SignalFrame::VT_SAMPLESPERCHANNEL, 34);

  EXPECT_EQ(static_cast<int>(fb::NotifyKind::NONE), 0);
  EXPECT_EQ(static_cast<int>(fb::NotifyKind::NTF_TAVELO_STATUS), 15);
  EXPECT_EQ(static_cast<int>(fb::NotifyKind::NTF_PPG), 24);
  EXPECT_EQ(static_cast<int>(fb::NotifyKind::NTF_PARTIAL_DATA), 255);
}

TEST(FbSignalFrame, EmptyTableReadsDefaultsAndDefaultsAreNotStored) {
  flatbuffers::FlatBufferBuilder empty_builder;
  empty_builder.Finish(fb::SignalFrameBuilder(empty_builder).Finish());

  flatbuffers::FlatBufferBuilder zero_builder;
  fb::SignalFrameBuilder zeros(zero_builder);
  zeros.add_notifyKind(fb::NotifyKind::NONE);
  zeros.add_lastPackageCounter(0);
  // Negative zero compares equal to the default 0.0, so it is left out as well and its sign is
  // lost: a reader gets plain zero.
  zeros.add_sampleRate(-0.0f);
  zeros.add_k(-0.0);
  zero_builder.Finish(zeros.Finish());
  // Equal sizes show that none of the four values took up space in the table.
  EXPECT_EQ(empty_builder.GetSize(), zero_builder.GetSize());

  const auto* table = fb::GetSignalFrame(empty_builder.GetBufferPointer());
  EXPECT_EQ(table->deviceMac(), nullptr);
  EXPECT_EQ(table->notifyKind(), fb::NotifyKind::NONE);
  EXPECT_EQ(table->lastPackageCounter(), 0);
  EXPECT_EQ(table->sampleRate(), 0.0f);
  EXPECT_EQ(table->k(), 0.0);
  // An absent vector or string reads as null rather than as an empty one, so readers must check
  // before using it.
  EXPECT_EQ(table->samples(), nullptr);
  EXPECT_EQ(table->samplesPerChannel(), nullptr);
  // An optional scalar has no default: absence can be told apart from a stored 0, which the plain
  // counter above cannot do.
  EXPECT_FALSE(table->lastPackageCounterWide().has_value());
}

TEST(FbSignalFrame, WideScalarsKeepTheirBits) {
  flatbuffers::FlatBufferBuilder builder;
  fb::SignalFrameBuilder table(builder);
  table.add_notifyKind(fb::NotifyKind::NTF_PARTIAL_DATA);
  // Bits 63 and 0 are both set, so a detour through 32 bits or through a double, with its 53
  // significant bits, would lose at least one of them.
  table.add_channelMask(0x8000000000000001ull);
  table.add_lastPackageCounter(-1);
  builder.Finish(table.Finish());
  const auto* root = fb::GetSignalFrame(builder.GetBufferPointer());
  EXPECT_EQ(static_cast<int>(root->notifyKind()), 255);
  EXPECT_EQ(root->channelMask(), 0x8000000000000001ull);
  EXPECT_EQ(root->lastPackageCounter(), -1);
}
