#include "sensor/trace_store/bin_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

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
    const auto records = read_all(p);
    if (length == MAX_RECORD_LENGTH) {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].payload.size(), MAX_RECORD_LENGTH);
      EXPECT_EQ(records[1].payload, bytes_of("stream_stop"));
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(BinRecordReader, HeaderClaimingMoreThanTheFileHoldsEndsQuietly) {
  ScratchDir dir;
  const auto p = dir.write("claim.bin", concat({record(2, 1, {5}), record(2, 2, {1, 2}, MAX_RECORD_LENGTH)}));
  const auto records = read_all(p);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload, Bytes{5});
}

// One flipped bit in a record length in the middle of a file: the records before it are read and the
// reader says where the damage lies and how much was left unread; a cut last record stays quiet. A record
// before the damage whose stamp is no date does not decide whether the records after it could follow.
TEST(BinRecordReader, DamageWithRecordsAfterItIsReportedACutLastRecordIsNot) {
  ScratchDir dir;
  Bytes file;
  for (std::uint64_t i = 0; i < 20; ++i) file = concat({file, record(2, 1000 + i, {1, 2, 3, 4})});
  const std::size_t record_size = HEADER_SIZE + 4;
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> flips;  // byte in the file, mask
    std::size_t cut;  // bytes cut off the end
    std::size_t records;
    std::optional<std::uint64_t> damage_at;
  };
  const Case cases[] = {
      {"length past the end", {{5 * record_size + 9 + 2, 0x01}}, 0, 5, 5 * record_size},
      {"length beyond the limit", {{5 * record_size + 9 + 3, 0x80}}, 0, 5, 5 * record_size},
      {"cut last record", {}, 3, 19, std::nullopt},
      {"length of the last record past the end", {{19 * record_size + 9 + 2, 0x01}}, 0, 19, std::nullopt},
      // The stamp's top byte is the header's ninth.
      {"length past the end behind a stamp that is no date",
       {{4 * record_size + 8, 0x5A}, {5 * record_size + 9 + 2, 0x01}}, 0, 5, 5 * record_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensor::test::JournalCapture journal;
    Bytes damaged(file.begin(), file.end() - static_cast<long>(c.cut));
    for (const auto& [at, mask] : c.flips) damaged[at] ^= mask;
    auto reader = iter_bin_records(dir.write("damaged.bin", damaged));
    std::size_t read = 0;
    while (reader.next()) ++read;
    EXPECT_EQ(read, c.records);
    ASSERT_EQ(reader.damage().has_value(), c.damage_at.has_value());
    EXPECT_EQ(journal.count_containing("is damaged at offset"), c.damage_at ? 1u : 0u);
    if (!c.damage_at) continue;
    EXPECT_EQ(reader.damage()->offset, *c.damage_at);
    EXPECT_EQ(reader.damage()->bytes_unread, damaged.size() - *c.damage_at);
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
