#include "sensor/trace_store/bin_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sensor/trace_store/format_mac.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::trace_store {
namespace {

using sensor::test::ScratchDir;
using test::Bytes;
using test::bytes_of;
using test::concat;
using test::record;
using test::stamp_record;

std::vector<BinRecord> read_all(const std::filesystem::path& p) {
  std::vector<BinRecord> out;
  auto reader = iter_bin_records(p);
  while (auto r = reader.next()) out.push_back(std::move(*r));
  return out;
}

std::vector<PreciseBinRecord> read_all_precise(const std::filesystem::path& p) {
  std::vector<PreciseBinRecord> out;
  auto reader = iter_bin_records_precise(p);
  while (auto r = reader.next()) out.push_back(std::move(*r));
  return out;
}

// What a reader hands out: the records, and the damage it passed, in file order.
struct Reading {
  std::vector<BinRecord> records;
  std::vector<CaptureDamage> damage;
};
Reading read_damaged(const std::filesystem::path& p) {
  Reading reading;
  auto reader = iter_bin_records(p);
  const auto take_damage = [&] { reading.damage.insert(reading.damage.end(), reader.damage().begin(), reader.damage().end()); };
  while (auto r = reader.next()) {
    take_damage();
    reading.records.push_back(std::move(*r));
  }
  take_damage();
  return reading;
}

TEST(BinRecordReader, FilesShorterThanAHeaderYieldNothing) {
  ScratchDir dir;
  const Bytes full = record(2, 1, {0xAA});
  for (std::size_t n = 0; n <= 12; ++n) {
    const auto p = dir.write("short.bin", Bytes(full.begin(), full.begin() + static_cast<long>(n)));
    EXPECT_TRUE(read_all(p).empty()) << n << " bytes";
  }
}

TEST(BinRecordReader, YieldsEveryKindInOrderAndStopsAtACutRecord) {
  ScratchDir dir;
  const Bytes header_payload(16, 0);
  const Bytes complete = concat({record(3, 100, header_payload), record(2, 101, {1, 2, 3}), record(9, 102),
                                 record(6, 103, bytes_of("connect"))});
  const Bytes last = record(2, 104, {7, 7});
  struct Case {
    const char* name;
    Bytes tail;
  };
  const Case cases[] = {
      {"nothing after", {}},
      {"header cut", Bytes(last.begin(), last.begin() + 5)},
      {"payload cut", record(2, 104, {7, 7}, 3)},
  };
  for (const auto& c : cases) {
    const auto records = read_all(dir.write("f.bin", concat({complete, c.tail})));
    ASSERT_EQ(records.size(), 4u) << c.name;
    EXPECT_EQ(records[0].record_type, BIN_RECORD_HEADER);
    EXPECT_EQ(records[0].payload, header_payload);
    EXPECT_EQ(records[1].ts_ms, 101u);
    EXPECT_EQ(records[1].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(records[2].record_type, 9) << "unknown kinds are yielded";
    EXPECT_TRUE(records[2].payload.empty());
    EXPECT_EQ(records[3].payload, bytes_of("connect"));
  }
}

TEST(BinRecordReader, TwoRecordingsBackToBackReadAsOneSequence) {
  ScratchDir dir;
  const Bytes h(16, 0);
  const auto records =
      read_all(dir.write("two.bin", concat({record(3, 1, h), record(2, 2, {1}), record(3, 3, h), record(2, 4, {2})})));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].record_type, BIN_RECORD_HEADER);
  EXPECT_EQ(records[3].payload, Bytes{2});
}

// A length at the limit is read; one above it is damage even when the bytes are there. The big
// payloads are holes of a sparse file, so the test costs no disk space.
TEST(BinRecordReader, LengthLimitIs64MiB) {
  ScratchDir dir;
  for (const std::uint64_t length : {std::uint64_t{MAX_RECORD_LENGTH}, std::uint64_t{MAX_RECORD_LENGTH} + 1}) {
    const auto p = dir.file("big.bin");
    {
      const Bytes head = record(2, 1, {}, length);
      const Bytes tail = record(6, 2, bytes_of("stream_stop"));
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + length)),
                static_cast<ssize_t>(tail.size()));
      ::close(fd);
    }
    const auto reading = read_damaged(p);
    if (length == MAX_RECORD_LENGTH) {
      ASSERT_EQ(reading.records.size(), 2u);
      EXPECT_EQ(reading.records[0].payload.size(), MAX_RECORD_LENGTH);
      EXPECT_EQ(reading.records[1].payload, bytes_of("stream_stop"));
      EXPECT_TRUE(reading.damage.empty());
    } else {
      ASSERT_EQ(reading.records.size(), 1u);
      EXPECT_EQ(reading.records[0].payload, bytes_of("stream_stop"));
      EXPECT_EQ(reading.damage, (std::vector<CaptureDamage>{{0, HEADER_SIZE + length, 0}}));
    }
  }
}

// ---- damage in a capture: the reader goes on at the next record that reads consistently ----------------------

constexpr std::uint64_t T0 = 1'700'000'000'000;
constexpr std::size_t RECORDS = 20;

// The intact capture's records: packets of 4 to 8 bytes 10 ms apart, no payload byte a kind.
Bytes intact_record(std::size_t i) {
  return record(BIN_RECORD_DATA, T0 + 10 * i, Bytes(4 + i % 5, static_cast<std::uint8_t>(0x40 + i)));
}

struct DamageCase {
  std::string name;
  Bytes file;
  std::vector<std::string> records;  // the intact record each read is, by number; "?" for a damaged one
  std::vector<CaptureDamage> damage;
};

// The intact records with `inserted` before record `at` (RECORDS: at the end), and where it begins.
std::pair<Bytes, std::uint64_t> with_inserted(std::size_t at, const Bytes& inserted) {
  Bytes file;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i <= RECORDS; ++i) {
    if (i == at) {
      offset = file.size();
      file.insert(file.end(), inserted.begin(), inserted.end());
    }
    if (i < RECORDS) file = concat({file, intact_record(i)});
  }
  return {file, offset};
}

std::vector<std::string> numbers(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}
std::vector<std::string> every_record() { return numbers(0, RECORDS); }
// Every record, the one at `at` read damaged.
std::vector<std::string> damaged_at(std::size_t at) {
  auto out = every_record();
  out[at] = "?";
  return out;
}
std::vector<std::string> all_but(std::size_t at) {
  auto out = every_record();
  out.erase(out.begin() + static_cast<long>(at));
  return out;
}

// Zeros frame as records of kind 0 and length 0: a whole number of them is a run, anything else bytes unread.
DamageCase zeros_case(std::size_t count, bool at_end) {
  const auto [file, offset] = with_inserted(at_end ? RECORDS : RECORDS / 2, Bytes(count, 0));
  const std::uint64_t whole = count / HEADER_SIZE * HEADER_SIZE;
  std::vector<CaptureDamage> damage;
  auto records = every_record();  // and the records of kind 0 handed out where they stand
  const std::size_t zero_records = count % HEADER_SIZE == 0 || at_end ? count / HEADER_SIZE : 0;
  records.insert(records.begin() + static_cast<long>(at_end ? RECORDS : RECORDS / 2), zero_records, "?");
  if (count % HEADER_SIZE == 0) {
    damage.push_back({offset, count, count / HEADER_SIZE});
  } else if (!at_end || whole == 0) {
    damage.push_back({offset, count, 0});
  } else {  // at the end, the whole records, then a header cut there
    damage.push_back({offset, whole, whole / HEADER_SIZE});
    damage.push_back({offset + whole, count - whole, 0});
  }
  return {fmt::format("{}_zeros_{}", count, at_end ? "at_the_end" : "mid_capture"), file, records, damage};
}

// The intact records with one byte of record `at`'s header changed by `mask`; where the record begins.
std::pair<Bytes, std::uint64_t> with_flip(std::size_t at, std::size_t header_byte, std::uint8_t mask) {
  auto [file, offset] = with_inserted(at, {});
  file[offset + header_byte] ^= mask;
  return {file, offset};
}

std::vector<DamageCase> damage_cases() {
  std::vector<DamageCase> cases;
  for (std::size_t count = 1; count <= 40; ++count) {
    cases.push_back(zeros_case(count, false));
    cases.push_back(zeros_case(count, true));
  }
  for (const std::size_t count : {64, 100, 1000}) {
    cases.push_back(zeros_case(count, false));
    cases.push_back(zeros_case(count, true));
  }
  const std::size_t m = RECORDS / 2;
  {
    const auto [file, offset] = with_flip(m, 0, 0x80);
    cases.push_back({"kind_byte_flipped", file, damaged_at(m), {{offset, intact_record(m).size(), 1}}});
  }
  {
    // The payload of 4 bytes claims 5: the record after it reads consistently inside the claim.
    const auto [file, offset] = with_flip(m, 9, 0x01);
    cases.push_back({"length_one_more", file, all_but(m), {{offset, intact_record(m).size(), 0}}});
  }
  {
    // The payload of 5 bytes claims 4: the record is read short, and the byte left over is unread.
    const auto [file, offset] = with_flip(m + 1, 9, 0x01);
    cases.push_back({"length_one_less", file, damaged_at(m + 1), {{offset + intact_record(m + 1).size() - 1, 1, 0}}});
  }
  for (const std::size_t byte : {10, 11, 12}) {
    // 256 more (within the file), 65536 more (past its end), beyond the limit.
    const std::size_t at = 3;
    const auto [file, offset] = with_flip(at, byte, byte == 12 ? 0x80 : 0x01);
    cases.push_back({fmt::format("length_byte_{}_flipped", byte - 9), file, all_but(at),
                     {{offset, intact_record(at).size(), 0}}});
  }
  for (const std::size_t byte : {1, 8}) {
    // The stamp's low byte, and its top byte: no date. The record is read, with its stamp as it stands.
    const auto [file, offset] = with_flip(m, byte, 0x5A);
    cases.push_back({fmt::format("stamp_byte_{}_flipped", byte - 1), file, damaged_at(m), {}});
  }
  Bytes garbage(40);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(0xC3 + 7 * i);
  for (const bool at_end : {false, true}) {
    const auto [file, offset] = with_inserted(at_end ? RECORDS : m, garbage);
    cases.push_back({at_end ? "garbage_at_the_end" : "garbage_mid_capture", file, every_record(), {{offset, 40, 0}}});
  }
  {
    // Past garbage, a record of a known kind that frames but is stamped in 1970 is no place to go on from.
    const Bytes framed_in_garbage = concat({Bytes(7, 0xEE), record(BIN_RECORD_DATA, 5, Bytes(4, 0x41))});
    const auto [file, offset] = with_inserted(m, framed_in_garbage);
    cases.push_back({"garbage_framing_a_record_out_of_time", file, every_record(), {{offset, framed_in_garbage.size(), 0}}});
  }
  for (const bool later : {false, true}) {
    // Damage at the very start leaves no stamp read to judge a record by: bytes there that frame as a record whose
    // length points at the first intact one, stamped more than a day from it, are no place to go on from.
    constexpr std::uint64_t DAY_MS = 24ull * 3600 * 1000;
    const std::uint64_t stamp = later ? T0 + DAY_MS + 1 : T0 - DAY_MS - 1;
    const Bytes decoy = concat({Bytes(3, 0xEE), record(BIN_RECORD_DATA, stamp, Bytes(4, 0xEE))});
    cases.push_back({fmt::format("decoy_at_the_start_stamped_over_a_day_{}_the_record_after_it", later ? "after" : "before"),
                     with_inserted(0, decoy).first, every_record(), {{0, decoy.size(), 0}}});
  }
  {
    auto records = every_record();
    records.insert(records.begin() + static_cast<long>(m), std::to_string(m));
    cases.push_back({"record_duplicated", with_inserted(m, intact_record(m)).first, records, {}});
  }
  {
    const Bytes last = intact_record(RECORDS - 1);
    const auto [file, offset] = with_inserted(RECORDS, {});
    const Bytes cut(file.begin(), file.end() - 2);
    cases.push_back({"record_cut_at_the_end", cut, numbers(0, RECORDS - 1), {{offset - last.size(), last.size() - 2, 0}}});
    cases.push_back({"header_cut_at_the_end", concat({file, Bytes(last.begin(), last.begin() + 5)}), every_record(),
                     {{offset, 5, 0}}});
  }
  return cases;
}

class CaptureDamageReading : public testing::TestWithParam<DamageCase> {};

// Every intact record is read, and every stretch not read as records of a known kind is told with its offset
// and bytes, in file order: the damage costs the damaged bytes alone.
TEST_P(CaptureDamageReading, EveryIntactRecordIsReadAndEveryStretchNotReadIsTold) {
  const DamageCase& c = GetParam();
  ScratchDir dir;
  const Reading reading = read_damaged(dir.write("damaged.bin", c.file));
  std::vector<std::string> read;
  for (const auto& r : reading.records) {
    std::string number = "?";
    for (std::size_t i = 0; i < RECORDS; ++i) {
      if (record(r.record_type, r.ts_ms, r.payload) == intact_record(i)) number = std::to_string(i);
    }
    read.push_back(number);
  }
  EXPECT_EQ(read, c.records);
  EXPECT_EQ(reading.damage, c.damage);
}

INSTANTIATE_TEST_SUITE_P(BinRecordReader, CaptureDamageReading, testing::ValuesIn(damage_cases()),
                         [](const auto& param) { return param.param.name; });

// An intact capture reads whole whatever its stamps: all 0 (the writer's clock read 1970), or a clock set while
// it recorded. Each packet holds bytes that frame as a record stamped a millisecond after the packet, so a reader
// that took a stamp out of the capture's time for damage would go on inside the packet.
TEST(BinRecordReader, RecordsAreReadWhereTheyStandWhateverTheirStamps) {
  constexpr std::uint64_t DAY_MS = 24ull * 3600 * 1000;
  const auto packet = [](std::uint64_t ts) { return record(BIN_RECORD_DATA, ts, record(BIN_RECORD_DATA, ts + 1, {})); };
  struct Case {
    const char* name;
    std::uint64_t first, later;  // the stamps of the header and the first packet, and of the rest
  };
  const Case cases[] = {
      {"every stamp 0", 0, 0},
      {"clock set from 1970", 0, T0},
      {"clock set back two days", T0, T0 - 2 * DAY_MS},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::vector<Bytes> records = {record(BIN_RECORD_HEADER, c.first, Bytes(HEADER_PAYLOAD_SIZE, 0)),
                                        packet(c.first), packet(c.later),
                                        record(BIN_RECORD_EVENT, c.later, bytes_of("stream_stop"))};
    const Reading reading = read_damaged(dir.write("stamps.bin", concat({records[0], records[1], records[2], records[3]})));
    std::vector<Bytes> read;
    for (const auto& r : reading.records) read.push_back(record(r.record_type, r.ts_ms, r.payload));
    EXPECT_EQ(read, records) << c.name;
    EXPECT_TRUE(reading.damage.empty()) << c.name;
  }
}

// A length grown by a header's size points into the next record, at payload bytes that frame as a header by
// chance: one running past the file's end, one followed by bytes that frame as none, or one stamped with no date
// (no writer stamps one so) though the record after it frames. The damaged record is passed over unread and the
// next one read whole.
TEST(BinRecordReader, ALengthPointingAtBytesThatFrameByChanceIsDamage) {
  struct Case {
    const char* name;
    Bytes decoy;
  };
  const Case cases[] = {
      {"a header running past the end", record(BIN_RECORD_DATA, 5, {}, 1000)},
      {"a header followed by none", concat({record(BIN_RECORD_DATA, 5, {}), Bytes(4, 0xEE)})},
      {"a header stamped with no date", record(BIN_RECORD_DATA, 253'402'128'000'000, {})},  // 9999-12-30 UTC
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const Bytes damaged = record(BIN_RECORD_DATA, T0, Bytes(4, 0x41), 4 + HEADER_SIZE);
    const Bytes second = record(BIN_RECORD_DATA, T0 + 10, c.decoy);
    const Bytes third = record(BIN_RECORD_EVENT, T0 + 20, bytes_of("stream_stop"));
    const Reading reading = read_damaged(dir.write("decoy.bin", concat({damaged, second, third})));
    std::vector<Bytes> read;
    for (const auto& r : reading.records) read.push_back(record(r.record_type, r.ts_ms, r.payload));
    EXPECT_EQ(read, (std::vector<Bytes>{second, third})) << c.name;
    EXPECT_EQ(reading.damage, (std::vector<CaptureDamage>{{0, damaged.size(), 0}})) << c.name;
  }
}

TEST(BinRecordReader, MissingFileFailsAtFirstRequestNotAtCreation) {
  ScratchDir dir;
  auto reader = iter_bin_records(dir.file("missing.bin"));
  EXPECT_THROW(reader.next(), std::system_error);
  EXPECT_FALSE(reader.next().has_value());
}

TEST(PreciseBinRecordReader, PairsStampsWithTheRecordAfterThem) {
  ScratchDir dir;
  const Bytes data = record(2, 10, {1});
  Bytes nine_bytes(9, 0), four_bytes(4, 0);
  using Expected = std::vector<std::tuple<std::uint8_t, std::optional<std::uint64_t>>>;
  struct Case {
    const char* name;
    Bytes file;
    Expected expected;
  };
  const Case cases[] = {
      {"stamp then data", concat({stamp_record(10, 111), data}), {{2, 111}}},
      {"data alone", data, {{2, std::nullopt}}},
      {"later stamp wins", concat({stamp_record(10, 111), stamp_record(10, 222), data}), {{2, 222}}},
      {"wrong-size stamp keeps the earlier", concat({stamp_record(10, 111), record(7, 10, nine_bytes), data}),
       {{2, 111}}},
      {"short stamp alone", concat({record(7, 10, four_bytes), data}), {{2, std::nullopt}}},
      {"stamp at the end", concat({data, stamp_record(10, 111)}), {{2, std::nullopt}}},
      {"stamp times one record", concat({stamp_record(10, 111), data, record(4, 11, {0x02})}),
       {{2, 111}, {4, std::nullopt}}},
      {"unknown kind takes it", concat({record(3, 1, Bytes(16, 0)), stamp_record(10, 5), record(9, 10)}),
       {{3, std::nullopt}, {9, 5}}},
  };
  for (const auto& c : cases) {
    Expected got;
    for (const auto& r : read_all_precise(dir.write("p.bin", c.file))) got.emplace_back(r.record_type, r.perf_ns);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ReadBinRecordAt, ReadsAtOffsetsAndReportsEverythingElseAsAbsent) {
  ScratchDir dir;
  const Bytes first = record(3, 1, Bytes(16, 0));
  const Bytes second = record(2, 7, {9, 8});
  const Bytes file = concat({first, second});
  const auto p = dir.write("at.bin", file);
  std::ifstream f(p, std::ios::binary);

  const auto r = read_bin_record_at(f, static_cast<std::int64_t>(first.size()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->record_type, BIN_RECORD_DATA);
  EXPECT_EQ(r->ts_ms, 7u);
  EXPECT_EQ(r->payload, (Bytes{9, 8}));
  EXPECT_EQ(f.tellg(), static_cast<std::streamoff>(file.size())) << "left after the record";

  EXPECT_FALSE(read_bin_record_at(f, static_cast<std::int64_t>(file.size())));
  EXPECT_FALSE(read_bin_record_at(f, static_cast<std::int64_t>(file.size()) + 100));
  EXPECT_FALSE(read_bin_record_at(f, -1));
  // A failed read leaves the handle usable.
  EXPECT_TRUE(read_bin_record_at(f, 0).has_value());

  std::ifstream closed;
  EXPECT_FALSE(read_bin_record_at(closed, 0));
}

TEST(FormatMac, NormalisesTwelveHexDigitsAndKeepsEverythingElse) {
  struct Case {
    std::string_view address, sep, expected;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", ":", "AA:BB:CC:DD:EE:FF"},
      {"AA-BB-CC-DD-EE-FF", ":", "AA:BB:CC:DD:EE:FF"},
      {"aabb.ccdd.eeff", ":", "AA:BB:CC:DD:EE:FF"},
      {"aabbccddeeff", "-", "AA-BB-CC-DD-EE-FF"},
      {"aabbccddeeff", "", "AABBCCDDEEFF"},
      {"aabbccddeeff", "x", "AAXBBXCCXDDXEEXFF"},
      {"aa:bb:cc:dd:ee", ":", "aa:bb:cc:dd:ee"},
      {"dev aa:bb:cc:dd:ee:ff", ":", "dev aa:bb:cc:dd:ee:ff"},  // 'de' adds digits
      {"12345678-ABCD-4EF0-9123-456789ABCDEF", ":", "12345678-ABCD-4EF0-9123-456789ABCDEF"},
      {"", ":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_mac(c.address, c.sep), c.expected) << c.address;
}

}  // namespace
}  // namespace sensor::trace_store
