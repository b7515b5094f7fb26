// A sample message read from its record's bytes without a tree: the fields the intake routes by and each
// batch's bytes and time base, or a refusal that sends the record to the whole decoder. The fixtures are
// CBOR written out by hand in the record layout: [map][tail].

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sensor/worker_link/batch_record.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sensor::batch_record_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The left side is taken by value, so a chain of + keeps extending a temporary and leaves the
// shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A text of fewer than 24 bytes: its head holds the length.
Bytes text(const std::string& s) {
  // 0x60 marks a CBOR text and the low five bits hold its length: "type" gives 0x64. From 24 on,
  // those bits announce separate length bytes, which this helper does not write.
  Bytes out{static_cast<std::uint8_t>(0x60 + s.size())};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  out.insert(out.end(), s.begin(), s.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  return out;
}
// The count is of key and value pairs, not of items, and must match what is appended after it:
// map_of(4) is 0xA4 and expects four keys with their values. It has to stay below 24, as must that
// of list_of.
Bytes map_of(std::uint8_t n) { return {static_cast<std::uint8_t>(0xA0 + n)}; }
Bytes list_of(std::uint8_t n) { return {static_cast<std::uint8_t>(0x80 + n)}; }

// One key with its value, so it counts as one in map_of; the same goes for MAC.
const Bytes TYPE = text("type") + text("signal_frame");
const Bytes MAC = text("device_mac") + text("AA:BB:CC:DD:EE:FF");
// startTimeStamp 1000 (two bytes), delay -1, startTimeSec 1.5 as a single-precision float.
const Bytes TIME_BASE = text("startTimeStamp") + Bytes{0x19, 0x03, 0xE8} + text("delay") + Bytes{0x20} +
                        text("startTimeSec") + Bytes{0xFA, 0x3F, 0xC0, 0x00, 0x00};
// 0x40 is a byte string of length 0: the batch's bytes are not in the map but in the tail.
const Bytes EMPTY_BYTES = text("flatbuffers") + Bytes{0x40};
// Four pairs, one from EMPTY_BYTES and three from TIME_BASE. Constants in one source file are
// initialized from top to bottom, so this must stay below the two it is built from.
const Bytes TRANSFER = map_of(4) + EMPTY_BYTES + TIME_BASE;

bool read(const Bytes& map, const Bytes& tail, BatchRecord& out) { return read_batch_record({map, tail}, out); }

TEST(BatchRecord, ReadsTheMacAndEachBatchWithItsTailBytesAndTimeBase) {
  // Five pairs; 0x18 0x2A is the number 42 in a byte of its own. The binary_tail list [3, 1] gives
  // the sizes of the parts in batch order, so the tail 1 2 3 9 is cut into 1 2 3 and 9.
  const Bytes two = map_of(5) + TYPE + MAC + text("stream_generation") + Bytes{0x18, 0x2A} + text("data") + list_of(2) +
                    TRANSFER + TRANSFER + text("binary_tail") + list_of(2) + Bytes{0x03, 0x01};
  const Bytes tail{1, 2, 3, 9};
  BatchRecord record;
  ASSERT_TRUE(read(two, tail, record));
  EXPECT_EQ(record.device_mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(record.stream_generation, 42u);
  ASSERT_EQ(record.batches.size(), 2u);
  EXPECT_EQ(Bytes(record.batches[0].flatbuffers.begin(), record.batches[0].flatbuffers.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(record.batches[1].flatbuffers.begin(), record.batches[1].flatbuffers.end()), (Bytes{9}));
  // 0x19 announces two bytes, most significant first: 0x03E8 is 1000. For the delay, 0x20 is the
  // first negative number, -1.
  EXPECT_EQ(record.batches[1].start_time_stamp, 1000);
  EXPECT_EQ(record.batches[1].delay, -1);
  // 1.5 has an exact single-precision form, 0x3FC00000, so comparing for equality is sound.
  EXPECT_EQ(record.batches[1].start_time_sec, 1.5);

  // The same record object, refilled by a message with fewer batches, no MAC and its bytes inline.
  const Bytes inline_one = map_of(3) + TYPE + text("device_mac") + Bytes{0xF6} + text("data") + list_of(1) + map_of(4) +
                           text("flatbuffers") + Bytes{0x42, 7, 8} + TIME_BASE;
  // 0xF6 is null, and 0x42 a byte string of two bytes. With the bytes in the map there is no
  // binary_tail, and the tail is empty.
  ASSERT_TRUE(read(inline_one, {}, record));
  EXPECT_FALSE(record.device_mac);
  // The key is absent from this message, so the 42 of the first one must be cleared and not
  // carried over.
  EXPECT_EQ(record.stream_generation, 0u);
  ASSERT_EQ(record.batches.size(), 1u);
  EXPECT_EQ(Bytes(record.batches[0].flatbuffers.begin(), record.batches[0].flatbuffers.end()), (Bytes{7, 8}));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct Refused {
  const char* name;
  Bytes map;
  Bytes tail;
};

class BatchRecordRefusal : public ::testing::TestWithParam<Refused> {};

// Each of these is left to the whole decoder, which routes it or fails the queue as for any record.
TEST_P(BatchRecordRefusal, LeavesTheRecordToTheWholeDecoder) {
  BatchRecord record;
  // Just the return value is checked: what a refused read leaves in the record is not fixed here.
  EXPECT_FALSE(read(GetParam().map, GetParam().tail, record));
}

const Bytes DATA = text("data") + list_of(1) + TRANSFER;
// Declares one part of two bytes, which matches the tail {1, 2} that many cases below pass.
const Bytes ONE_PART = text("binary_tail") + list_of(1) + Bytes{0x02};

// The cases start from TYPE, MAC, DATA and ONE_PART with the tail {1, 2} and change one thing. The
// map counts are adjusted with them, so a case is not refused merely for a wrong count; keep that
// when adding one. In delay_beyond_int64, 0x1B announces eight bytes holding 2^63, one more than
// an int64 can hold. In tail_longer_than_declared, three bytes face a declared two. In
// bytes_in_map_and_tail, the batch has an inline byte although a part is declared for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRecordRefusal,
    ::testing::Values(
        Refused{"another_type", map_of(4) + text("type") + text("state_changed") + MAC + DATA + ONE_PART, {1, 2}},
        Refused{"no_type", map_of(3) + MAC + DATA + ONE_PART, {1, 2}},
        Refused{"no_data", map_of(2) + TYPE + MAC, {}},
        Refused{"a_key_it_does_not_know", map_of(5) + TYPE + MAC + text("extra") + Bytes{0x01} + DATA + ONE_PART, {1, 2}},
        Refused{"a_key_twice", map_of(5) + TYPE + MAC + MAC + DATA + ONE_PART, {1, 2}},
        Refused{"generation_negative",
                map_of(5) + TYPE + MAC + text("stream_generation") + Bytes{0x20} + DATA + ONE_PART, {1, 2}},
        Refused{"mac_not_a_text", map_of(4) + TYPE + text("device_mac") + Bytes{0x07} + DATA + ONE_PART, {1, 2}},
        Refused{"data_not_a_list", map_of(3) + TYPE + MAC + text("data") + TRANSFER, {}},
        Refused{"transfer_with_a_fifth_key",
                map_of(4) + TYPE + MAC + text("data") + list_of(1) + map_of(5) + EMPTY_BYTES + TIME_BASE + text("x") +
                    Bytes{0x01} + ONE_PART,
                {1, 2}},
        Refused{"time_stamp_a_float",
                map_of(4) + TYPE + MAC + text("data") + list_of(1) + map_of(4) + EMPTY_BYTES + text("startTimeStamp") +
                    Bytes{0xFA, 0x3F, 0xC0, 0x00, 0x00} + text("delay") + Bytes{0x20} + text("startTimeSec") + Bytes{0x01} +
                    ONE_PART,
                {1, 2}},
        Refused{"delay_beyond_int64",
                map_of(4) + TYPE + MAC + text("data") + list_of(1) + map_of(4) + EMPTY_BYTES + text("startTimeStamp") +
                    Bytes{0x01} + text("delay") + Bytes{0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0} + text("startTimeSec") + Bytes{0x01} +
                    ONE_PART,
                {1, 2}},
        Refused{"fewer_parts_than_batches", map_of(4) + TYPE + MAC + text("data") + list_of(2) + TRANSFER + TRANSFER + ONE_PART,
                {1, 2}},
        Refused{"tail_longer_than_declared", map_of(4) + TYPE + MAC + DATA + ONE_PART, {1, 2, 3}},
        Refused{"bytes_in_map_and_tail",
                map_of(4) + TYPE + MAC + text("data") + list_of(1) + map_of(4) + text("flatbuffers") + Bytes{0x41, 5} +
                    TIME_BASE + ONE_PART,
                {1, 2}},
        Refused{"a_tail_not_declared", map_of(3) + TYPE + MAC + DATA, {1, 2}},
        Refused{"not_a_map", list_of(1) + Bytes{0x01}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sensor::batch_record_test
