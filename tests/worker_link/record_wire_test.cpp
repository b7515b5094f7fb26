/*
 * Checks the record wire encoder and the CBOR decoder against nlohmann's own to_cbor and
 * from_cbor. A frame is a length header, the CBOR map with its byte strings emptied and their
 * lengths declared under the tail key, then the bytes of those strings. reference_encoding builds
 * that frame the plain way, and the table from encode_cases is compared with it for writing and
 * with from_cbor for reading. A second table holds byte sequences the decoder must refuse, each
 * marked with whether nlohmann reads it.
 */
#include "sensor/worker_link/record_wire.hpp"

#include "sensor/worker_link/cbor_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reference form, built with nlohmann alone: the map with its byte strings emptied and their
// lengths declared last, `to_cbor` of that, then the byte strings' bytes.
void empty_binaries(WireRecord& value, WireRecord& lengths, Bytes& tail) {
  if (value.is_binary()) {
    lengths.push_back(value.get_binary().size());
    tail.insert(tail.end(), value.get_binary().begin(), value.get_binary().end());
    // Length and bytes must be taken before this, which throws both away. The subtype goes too, so
    // a byte string with subtype 42 is written as a plain empty one.
    value = WireRecord::binary({});
  } else if (value.is_structured()) {
    // Depth first in the map's own order, so the declared lengths and the bytes in the tail line
    // up one to one.
    for (auto& element : value) empty_binaries(element, lengths, tail);
  }
}

Bytes reference_encoding(const WireRecord& record) {
  WireRecord map = record;
  Bytes tail;
  if (map.is_object()) {
    auto lengths = WireRecord::array();
    empty_binaries(map, lengths, tail);
    // An empty byte string still declares a length of 0. Only a map without byte strings goes
    // without the tail key.
    if (!lengths.empty()) map[std::string(record_wire::TAIL_KEY)] = lengths;
  }
  // to_cbor appends to the vector, so room for the header has to be there first and is filled in
  // once the size is known.
  Bytes bytes(record_wire::HEADER_BYTES);
  WireRecord::to_cbor(map, bytes);
  // Taken before the tail is added: the header gives the length of the CBOR part alone, which is
  // how a reader finds where the tail begins.
  const auto n = bytes.size() - record_wire::HEADER_BYTES;
  // Low byte first, so a length of 300 starts with 0x2C, 0x01.
  for (std::size_t i = 0; i < record_wire::HEADER_BYTES; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

WireRecord members(std::size_t count) {
  auto map = WireRecord::object();
  for (std::size_t i = 0; i < count; ++i) map["k" + std::to_string(i)] = i;
  return map;
}

WireRecord with(WireRecord map, const char* key, WireRecord value) {
  map[key] = std::move(value);
  return map;
}

struct EncodeCase {
  // Becomes part of the test's name, so it has to be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  WireRecord record;
};

// GoogleTest finds this by argument type and prints the name on a failure in place of the whole
// record.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncodeCase> encode_cases() {
  using limits64 = std::numeric_limits<std::int64_t>;
  // Values on both sides of each step in a CBOR head: 23 fits in the first byte, 24 takes one byte
  // more, 256 two, 65536 four and 2^32 eight.
  const auto unsigned_edges = WireRecord::array({0u, 23u, 24u, 255u, 256u, 65535u, 65536u, 0xFFFF'FFFFu,
                                                 0x1'0000'0000u, std::numeric_limits<std::uint64_t>::max()});
  // The same steps held as signed integers, a separate type inside nlohmann that must still be
  // written in the same form.
  const auto signed_edges = WireRecord::array({std::int64_t{0}, std::int64_t{23}, std::int64_t{24}, std::int64_t{255},
                                               std::int64_t{256}, std::int64_t{65535}, std::int64_t{65536},
                                               std::int64_t{0xFFFF'FFFF}, std::int64_t{0x1'0000'0000}, limits64::max()});
  // CBOR stores a negative n as -1 - n, so -24 is kept as 23 and fits in the first byte, while -25
  // is kept as 24 and needs another.
  const auto negative_edges =
      WireRecord::array({std::int64_t{-1}, std::int64_t{-24}, std::int64_t{-25}, std::int64_t{-256}, std::int64_t{-257},
                         std::int64_t{-65536}, std::int64_t{-65537}, std::int64_t{-0x1'0000'0000},
                         std::int64_t{-0x1'0000'0001}, limits64::min()});
  // nlohmann writes a double as a four-byte float when it is in float range and survives the round
  // trip: 1.5 does, 0.1 does not. The neighbours of flt_max fall just outside that range.
  const double flt_max = std::numeric_limits<float>::max();
  const auto floats = WireRecord::array(
      {0.0, -0.0, 1.5, 0.1, -2.75, flt_max, -flt_max, std::nextafter(flt_max, INFINITY), -std::nextafter(flt_max, INFINITY),
       double(std::numeric_limits<float>::denorm_min()), std::numeric_limits<double>::denorm_min(), 1e300,
       std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
       std::numeric_limits<double>::signaling_NaN(), INFINITY, -INFINITY});
  // The head counts UTF-8 bytes and not characters: "µV" is two characters but three bytes.
  const auto texts = WireRecord::array({"", "µV", "日本語のテキスト", std::string(23, 'a'), std::string(24, 'b'),
                                        std::string(255, 'c'), std::string(256, 'd'), std::string(65536, 'e')});
  const auto batch = [](Bytes bytes) {
    return WireRecord{{"flatbuffers", WireRecord::binary(std::move(bytes))}, {"startTimeStamp", 1.5e9}, {"delay", 12}};
  };
  WireRecord many_parts = {{"type", "signal_frame"}, {"data", WireRecord::array()}};
  // Lengths of 0, 3, 6 and so on up to 18, each part filled with its own index, so a swapped or
  // skipped part shows.
  for (std::uint8_t i = 0; i < 7; ++i) many_parts["data"].push_back(batch(Bytes(i * 3u, i)));

  return {
      {"every_value_type", {{"type", "x"}, {"null", nullptr}, {"yes", true}, {"no", false}, {"int", -7},
                            {"unsigned", 7u}, {"float", 0.5}, {"text", "t"}, {"list", {1, "a", nullptr}},
                            {"map", {{"a", 1}}}, {"bytes", WireRecord::binary({1, 2, 3})}}},
      {"empty_map", WireRecord::object()},
      {"empty_ones", {{"type", "x"}, {"list", WireRecord::array()}, {"map", WireRecord::object()}, {"text", ""}}},
      {"nested", {{"type", "x"}, {"a", {{{"b", {{"c", {1, {2, {3, WireRecord::object()}}}}}}}}}}},
      {"unsigned_widths", {{"type", "x"}, {"values", unsigned_edges}}},
      {"signed_widths", {{"type", "x"}, {"values", signed_edges}}},
      {"negative_widths", {{"type", "x"}, {"values", negative_edges}}},
      {"floats", {{"type", "x"}, {"values", floats}}},
      {"texts_and_keys", {{"type", "x"}, {"values", texts}, {std::string(300, 'k'), "long key"}, {"ключ", "значение"}}},
      {"list_and_map_size_widths",
       {{"type", "x"}, {"list24", WireRecord(std::vector<int>(24, 1))},
        {"list256", WireRecord(std::vector<int>(256, 2))}, {"map24", members(24)}, {"map256", members(256)}}},
      {"signal_frame", {{"type", "signal_frame"}, {"data", WireRecord::array({batch(Bytes(900, 0xAB))})}}},
      {"byte_strings_empty_and_over_64_KiB",
       {{"type", "x"}, {"empty", WireRecord::binary({})}, {"big", WireRecord::binary(Bytes(70'000, 0x5A))}}},
      {"more_byte_strings_than_kept_inline", many_parts},
      {"byte_string_with_subtype", {{"type", "x"}, {"b", WireRecord::binary({9}, 42)}}},
      // The declaration makes the top map one member longer: its head grows by a byte at 24 and 256.
      {"declaration_widens_the_head_at_24", with(members(23), "b", WireRecord::binary({1}))},
      {"declaration_widens_the_head_at_256", with(members(255), "b", WireRecord::binary({1}))},
      {"declaration_keeps_the_head_at_23", with(members(22), "b", WireRecord::binary({1}))},
      {"not_a_map_keeps_its_bytes_inline", WireRecord::array({1, WireRecord::binary({1, 2}, 7), "x"})},
      {"scalar", 5},
  };
}

// One fixture for the writing and the reading test, so a case added to the table runs through
// both.
class RecordWireEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(RecordWireEncode, WritesWhatNlohmannWritesForTheSameMap) {
  const auto& record = GetParam().record;
  EXPECT_EQ(record_wire::encode(record, std::size_t{1} << 30), reference_encoding(record));
  // A spent frame's old bytes and capacity do not show.
  EXPECT_EQ(record_wire::encode(record, std::size_t{1} << 30, Bytes(100'000, 0xEE)), reference_encoding(record));
}

INSTANTIATE_TEST_SUITE_P(Table, RecordWireEncode, testing::ValuesIn(encode_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RecordWireEncode, SizeLimitCountsMapAndTail) {
  const WireRecord record{{"type", "x"}, {"b", WireRecord::binary(Bytes(100, 1))}};
  // The limit leaves the header out: a limit of exactly map plus tail passes, and one byte less
  // throws.
  const auto exact = reference_encoding(record).size() - record_wire::HEADER_BYTES;
  EXPECT_EQ(record_wire::encode(record, exact).size(), exact + record_wire::HEADER_BYTES);
  EXPECT_THROW(record_wire::encode(record, exact - 1), std::length_error);
}

// Equal values, NaN and the sign of zero included; an integer and an unsigned of one value alike.
void expect_same(const WireRecord& got, const WireRecord& expected) {
  // Comparing the encoded bytes is what makes this work: with == a NaN would differ from itself
  // and 0.0 would equal -0.0.
  EXPECT_EQ(WireRecord::to_cbor(got), WireRecord::to_cbor(expected));
}

// The same value as nlohmann reads, or refused where it refuses.
void expect_read_alike(std::span<const std::uint8_t> bytes) {
  WireRecord expected;
  try {
    expected = WireRecord::from_cbor(bytes);
  } catch (const nlohmann::json::exception&) {
    EXPECT_THROW(decode_cbor_record(bytes), std::invalid_argument);
    return;
  }
  expect_same(decode_cbor_record(bytes), expected);
}

TEST_P(RecordWireEncode, ReadsBackWhatNlohmannReads) {
  const auto& record = GetParam().record;
  const auto bytes = record_wire::encode(record, std::size_t{1} << 30);
  // Only the part between header and tail is CBOR, so its byte strings read back empty beside
  // their declared lengths.
  expect_read_alike({bytes.data() + record_wire::HEADER_BYTES, record_wire::read_length(bytes.data())});
  // Byte strings inside the CBOR, as a record without the tail would hold them (a subtype's tag is
  // refused by both).
  expect_read_alike(WireRecord::to_cbor(record));
}

struct RefusedCbor {
  const char* name;
  Bytes bytes;
  bool nlohmann_reads;  // a form the writer never emits
};

void PrintTo(const RefusedCbor& c, std::ostream* os) { *os << c.name; }

class CborRecordRefuses : public testing::TestWithParam<RefusedCbor> {};

TEST_P(CborRecordRefuses, AsAnUndecodableRecord) {
  const auto& bytes = GetParam().bytes;
  EXPECT_THROW(decode_cbor_record(bytes), std::invalid_argument);
  // The flag is checked as well, so the table stays a true account of where this decoder is
  // stricter than nlohmann.
  bool nlohmann_reads = true;
  try {
    [[maybe_unused]] const auto read = WireRecord::from_cbor(bytes);
  } catch (const nlohmann::json::exception&) {
    nlohmann_reads = false;
  }
  EXPECT_EQ(nlohmann_reads, GetParam().nlohmann_reads);
}

// `depth` arrays of one element each around a zero.
Bytes arrays_around_zero(std::size_t depth) {
  // 0x81 opens an array of one element, so a depth of 2 gives 81 81 00, which is [[0]].
  Bytes bytes(depth, 0x81);
  bytes.push_back(0x00);
  return bytes;
}

// The claimed lengths run up to 2^64 - 1, so they have to be compared with the bytes left; added
// to a position they would overflow. In negative_below_int64 the value is -1 - 2^63, one below the
// smallest int64.
INSTANTIATE_TEST_SUITE_P(
    Table, CborRecordRefuses,
    testing::Values(RefusedCbor{"empty", {}, false},
                    RefusedCbor{"indefinite_list", {0x9F, 0x01, 0xFF}, true},
                    RefusedCbor{"indefinite_map", {0xBF, 0x61, 'a', 0x01, 0xFF}, true},
                    RefusedCbor{"indefinite_text", {0x7F, 0x61, 'a', 0xFF}, true},
                    RefusedCbor{"indefinite_bytes", {0x5F, 0x41, 0x01, 0xFF}, true},
                    RefusedCbor{"negative_below_int64", {0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}, true},
                    RefusedCbor{"tag", {0xC1, 0x01}, false},
                    RefusedCbor{"undefined", {0xF7}, false},
                    RefusedCbor{"simple_value", {0xF8, 0x20}, false},
                    RefusedCbor{"reserved_head", {0x1C}, false},
                    RefusedCbor{"key_not_text", {0xA1, 0x01, 0x02}, false},
                    RefusedCbor{"bytes_after_the_item", {0x01, 0x02}, false},
                    RefusedCbor{"truncated_head", {0x19, 0x01}, false},
                    RefusedCbor{"text_longer_than_the_bytes_left", {0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false},
                    RefusedCbor{"bytes_longer_than_the_bytes_left", {0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
                    RefusedCbor{"list_longer_than_the_bytes_left", {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false},
                    RefusedCbor{"map_longer_than_the_bytes_left", {0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 'a', 0x01}, false},
                    RefusedCbor{"nested_too_deep", arrays_around_zero(MAX_RECORD_NESTING + 1), true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CborRecord, ReadsNestingUpToItsBoundAndOddFormsNlohmannReads) {
  // One level less than the refused nested_too_deep case, so the two together fix the bound
  // exactly.
  const auto deepest = arrays_around_zero(MAX_RECORD_NESTING);
  expect_same(decode_cbor_record(deepest), WireRecord::from_cbor(deepest));
  // Longer heads than needed, half floats, and a key given twice (first place, last value).
  const Bytes odd = {0xA3, 0x61, 'a', 0x18, 0x05, 0x61, 'b', 0xF9, 0x3C, 0x00, 0x61, 'a', 0x39, 0x01, 0x00};
  const auto got = decode_cbor_record(odd);
  expect_same(got, WireRecord::from_cbor(odd));
  // "a" is first 5, in a longer head than it needs, then -1 - 256 = -257, which replaces the value
  // but keeps the place before "b".
  EXPECT_EQ(got.dump(), R"({"a":-257,"b":1.0})");
}

}  // namespace
}  // namespace sensor
