#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sensor/table_export/csv_rows.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "tests/decode_state/decode_fixtures.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/planted_file.hpp"
#include "tests/support/waiting.hpp"
#include "tests/table_export/export_fixture.hpp"

namespace sensor::test {
namespace {

using capture_export::table_export;
using trace_store::test::concat;
namespace ts = trace_store;

// The "raw=<value>" part of a parsed row's first sample.
std::string raw_sample(const std::string& line) {
  const std::string first = plain_cells(line)[9];
  const auto at = first.find("raw=");
  return first.substr(at, first.find('|', at) - at);
}

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST(TableExportGolden, EveryRowKindInRecordOrder) {
  ScratchDir dir;
  const std::vector<std::int16_t> samples(32, 1250);
  const Bytes event_with_quotes{'a', ',', '"', 'b', '"', 0xFF};
  const auto bin = dir.write(
      "golden.bin",
      concat({record(ts::BIN_RECORD_HEADER, kT0, Bytes(16, 0)),
              record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")),
              record(ts::BIN_RECORD_CMD_SEND, kT0 + 1, {0x08}),
              record(ts::BIN_RECORD_CMD_RECV, kT0 + 2, {0x00, 0x08, 0x64}),
              record(ts::BIN_RECORD_CMD_RECV, kT0 + 3, {0x07, 0x08}),
              record(ts::BIN_RECORD_DATA, kT0 + 4, {0x10, 0x00, 0x00}),  // before any configuration
              config_record(kT0 + 5, eeg_config("AA:BB:CC:DD:EE:01", 32)),
              record(ts::BIN_RECORD_EVENT, kT0 + 6, bytes_of("stream_start")),
              record(ts::BIN_RECORD_DATA, kT0 + 10, eeg_packet(1, samples)),
              trace_store::test::stamp_record(kT0 + 11, 123456789),
              record(ts::BIN_RECORD_DATA, kT0 + 20, eeg_packet(2, samples)),
              record(ts::BIN_RECORD_EVENT, kT0 + 1000, event_with_quotes),
              record(ts::BIN_RECORD_CMD_SEND, kT0 + 1001, {}),
              record(ts::BIN_RECORD_CMD_RECV, kT0 + 1002, {0x01}),
              record(9, kT0 + 1003, {0x01, 0x02})}));  // a kind without rows still stamps the batches
  JournalCapture log;

  const std::string csv = table_export(bin.string(), std::nullopt).csv_path;

  EXPECT_EQ(csv, dir.file("golden.csv").string());
  const std::string packet_hex = repeat("e204", 32);
  const std::string expected =
      "timestamp,mac,type,raw_hex,notify_kind,sample_rate,channel_count,lost_count,samples_info,first_sample\r\n"
      "2023-11-14T22:13:20,,event,636f6e6e656374,connect,,,,,\r\n"
      "2023-11-14T22:13:20.001000,,cmd_send,08,GET_BATTERY_LEVEL,,,,,\r\n"
      "2023-11-14T22:13:20.002000,,cmd_recv,000864,GET_BATTERY_LEVEL:SUCCESS,,,,,\r\n"
      "2023-11-14T22:13:20.003000,,cmd_recv,0708,GET_BATTERY_LEVEL:0x07,,,,,\r\n"
      "2023-11-14T22:13:20.004000,,raw,100000,,,,,,\r\n"
      "2023-11-14T22:13:20.006000,AA:BB:CC:DD:EE:01,event,73747265616d5f7374617274,stream_start,,,,,\r\n"
      "2023-11-14T22:13:20.010000,AA:BB:CC:DD:EE:01,raw,100100" + packet_hex + ",,,,,,\r\n"
      "2023-11-14T22:13:20.020000,AA:BB:CC:DD:EE:01,raw,100200" + packet_hex + ",,,,,,\r\n"
      "2023-11-14T22:13:21,AA:BB:CC:DD:EE:01,event,612c226222ff,\"a,\"\"b\"\"\xEF\xBF\xBD\",,,,,\r\n"
      "2023-11-14T22:13:21.001000,AA:BB:CC:DD:EE:01,cmd_send,,,,,,,\r\n"
      "2023-11-14T22:13:21.002000,AA:BB:CC:DD:EE:01,cmd_recv,01,,,,,,\r\n"
      "2023-11-14T22:13:21.003000,AA:BB:CC:DD:EE:01,parsed,,NTF_EEG,500.0,1,0,[32],"
      "data=12.5|raw=1250|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False\r\n"
      "2023-11-14T22:13:21.003000,AA:BB:CC:DD:EE:01,parsed,,NTF_EEG,500.0,1,0,[32],"
      "data=12.5|raw=1250|imp=0.0|sat=0.0|idx=32|ts=64|ch=0|lost=False\r\n";
  EXPECT_EQ(read_text(csv), expected);
  EXPECT_EQ(log.count_containing("[TableExport] table_export: " + bin.string() + " -> " + csv + " (13 rows)"), 1u);
}

// A packet is held while a start's record may still follow it (here until 2000 more are held), then queued
// for the decoder. Each that finds the raw queue full (2000 packets) hands the thread to the decoder, so the
// parsed rows of the packets queued so far follow the raw row of the record read last, stamped with its time;
// the capture's end lets the held ones through.
TEST(TableExportOrder, ParsedRowsComeInBlocksAfterEachFullQueue) {
  ScratchDir dir;
  constexpr int kPackets = 5000;
  Bytes bytes = config_record(kT0, eeg_config("AA:BB:CC:DD:EE:02", 1));
  for (int i = 0; i < kPackets; ++i) {
    const auto r = record(ts::BIN_RECORD_DATA, kT0 + 1 + i, eeg_packet(static_cast<std::uint16_t>(i + 1), {100}));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const auto bin = dir.write("order.bin", bytes);

  const auto lines = csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path));

  ASSERT_EQ(lines.size(), 1u + 2 * kPackets);
  // Raw rows of packets [from, to), then parsed rows of `count` packets stamped like packet `stamp`.
  struct Block {
    int raw_from, raw_to, parsed_count, stamp;
  };
  const std::vector<Block> blocks = {{0, 4001, 2000, 4000}, {4001, 5000, 2000, 4999}, {5000, 5000, 1000, 4999}};
  std::size_t line = 1;
  int next_index = 0;
  for (const auto& b : blocks) {
    for (int i = b.raw_from; i < b.raw_to; ++i, ++line) {
      const auto cells = plain_cells(lines[line]);
      ASSERT_EQ(cells[2], "raw") << "line " << line;
      ASSERT_EQ(cells[0], capture_export::_ts_str(kT0 + 1 + i)) << "line " << line;
    }
    const std::string stamp = capture_export::_ts_str(kT0 + 1 + b.stamp);
    for (int i = 0; i < b.parsed_count; ++i, ++line) {
      const auto cells = plain_cells(lines[line]);
      ASSERT_EQ(cells[2], "parsed") << "line " << line;
      ASSERT_EQ(cells[0], stamp) << "line " << line;
      // Every packet decoded once, in order.
      ASSERT_EQ(cells[9], "data=1.0|raw=100|imp=0.0|sat=0.0|idx=" + std::to_string(next_index) + "|ts=" +
                              std::to_string(next_index * 2) + "|ch=0|lost=False");
      ++next_index;
    }
  }
  EXPECT_EQ(line, lines.size());
}

// A later configuration lets the packets before it be decoded first, then reloads the same context; the
// rows keep the first configuration's MAC.
TEST(TableExportOrder, LaterConfigurationEndsABlockAndKeepsTheFirstMac) {
  ScratchDir dir;
  const auto bin = dir.write(
      "two.bin", concat({config_record(kT0, eeg_config("AA:BB:CC:DD:EE:03", 1, 500.0, 1.0)),
                         record(ts::BIN_RECORD_DATA, kT0 + 1, eeg_packet(1, {7})),
                         record(ts::BIN_RECORD_DATA, kT0 + 2, eeg_packet(2, {7})),
                         config_record(kT0 + 3, eeg_config("11:22:33:44:55:66", 1, 250.0, 2.0)),
                         record(ts::BIN_RECORD_EVENT, kT0 + 4, bytes_of("stream_stop")),
                         record(ts::BIN_RECORD_DATA, kT0 + 5, eeg_packet(3, {7}))}));

  const auto lines = csv_lines(read_text(table_export(bin.string(), dir.file("two.csv").string()).csv_path));

  ASSERT_EQ(lines.size(), 8u);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(plain_cells(lines[i]));
  const std::vector<std::vector<std::string>> kinds_stamps_macs = {
      {"raw", capture_export::_ts_str(kT0 + 1), "AA:BB:CC:DD:EE:03"},
      {"raw", capture_export::_ts_str(kT0 + 2), "AA:BB:CC:DD:EE:03"},
      {"parsed", capture_export::_ts_str(kT0 + 3), "AA:BB:CC:DD:EE:03"},
      {"parsed", capture_export::_ts_str(kT0 + 3), "AA:BB:CC:DD:EE:03"},
      {"event", capture_export::_ts_str(kT0 + 4), "AA:BB:CC:DD:EE:03"},
      {"raw", capture_export::_ts_str(kT0 + 5), "AA:BB:CC:DD:EE:03"},
      {"parsed", capture_export::_ts_str(kT0 + 5), "AA:BB:CC:DD:EE:03"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_EQ((std::vector<std::string>{rows[i][2], rows[i][0], rows[i][1]}), kinds_stamps_macs[i]);
  }
  // Decoded with the configuration in force when each packet was recorded.
  EXPECT_EQ(rows[2][5], "500.0");
  EXPECT_TRUE(rows[2][9].starts_with("data=7.0|raw=7|"));
  EXPECT_EQ(rows[6][5], "250.0");
  EXPECT_TRUE(rows[6][9].starts_with("data=14.0|raw=7|"));
}

TEST(TableExportCaptures, WithoutADecodableConfigurationOnlyTheRecordedRows) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> rows;  // type and mac of each row
  };
  trace_store::ReplayConfig no_mac = eeg_config("", 1);
  no_mac.erase("device_mac");
  Bytes bad_magic = trace_store::encode_bin_config(eeg_config("AA:BB:CC:DD:EE:04", 1));
  bad_magic[0] ^= 0xFF;
  const Bytes data = record(ts::BIN_RECORD_DATA, kT0 + 2, eeg_packet(1, {5}));
  const std::vector<Case> cases = {
      {"header record only", record(ts::BIN_RECORD_HEADER, kT0, Bytes(16, 0)), {}},
      {"no configuration",
       concat({record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")), data, record(ts::BIN_RECORD_CMD_SEND, kT0, {1})}),
       {"event,", "raw,", "cmd_send,"}},
      {"undecodable configuration", concat({record(ts::BIN_RECORD_CONFIG, kT0, bad_magic), data}), {"raw,"}},
      {"configuration without a MAC", concat({config_record(kT0, no_mac), data}), {"raw,", "parsed,"}},
      {"truncated last record", concat({data, Bytes{ts::BIN_RECORD_DATA, 1, 2, 3}}), {"raw,"}},
      {"record longer than the file", concat({data, record(ts::BIN_RECORD_DATA, kT0, {1, 2}, 1000)}), {"raw,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", c.bytes);
    JournalCapture log;
    const auto lines = csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path));
    ASSERT_EQ(lines.size(), 1 + c.rows.size());
    EXPECT_EQ(lines[0], "timestamp,mac,type,raw_hex,notify_kind,sample_rate,channel_count,lost_count,samples_info,"
                        "first_sample");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto cells = plain_cells(lines[i + 1]);
      EXPECT_EQ(cells[2] + "," + cells[1], c.rows[i]);
    }
    EXPECT_EQ(log.count_containing(" (" + std::to_string(c.rows.size()) + " rows)"), 1u);
  }
}

TEST(TableExportPaths, DefaultCsvPathReplacesTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/cap.bin", "/d/cap.csv"}, {"/d/cap.raw.bin", "/d/cap.raw.csv"}, {"/d/cap", "/d/cap.csv"},
      {"/d.x/cap", "/d.x/cap.csv"}, {"/d/.bin", "/d/.bin.csv"},           {"/d/..bin", "/d/..bin.csv"},
      {"/d/.x.bin", "/d/.x.csv"},   {"cap.bin", "cap.csv"},               {"/d/cap.", "/d/cap.csv"},
  };
  for (const auto& [bin, csv] : cases) EXPECT_EQ(capture_export::default_csv_path(bin), csv) << bin;

  ScratchDir dir;
  const auto bin = dir.write("cap.raw.bin", record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")));
  EXPECT_EQ(table_export(bin.string(), std::string()).csv_path, dir.file("cap.raw.csv").string());
  EXPECT_EQ(csv_lines(read_text(dir.file("cap.raw.csv"))).size(), 2u);
}

// Where the CSV may go: a path naming the capture itself, however it is spelled, or a file holding another
// capture is refused with the reason and the recording stays as it was; an ordinary file is replaced.
struct CsvTarget {
  const char* name;
  const char* bin;                 // the capture converted, in the test's directory
  std::optional<std::string> csv;  // in the test's directory; absent: the default path
  const char* refusal;             // the reason's start, or nullptr when the CSV is written
};

void PrintTo(const CsvTarget& row, std::ostream* out) { *out << row.name; }

class TableExportTarget : public ::testing::TestWithParam<CsvTarget> {
 protected:
  TableExportTarget() {
    dir.write("x.csv", capture);
    dir.write("other.bin", other_capture);
    dir.write("old.csv", std::string_view("timestamp,mac\r\nold,row\r\n"));
    std::filesystem::create_hard_link(dir.file("x.csv"), dir.file("hard.bin"));
    std::filesystem::create_symlink(dir.file("x.csv"), dir.file("link.csv"));
    std::filesystem::create_directory(dir.file("sub"));
  }

  ScratchDir dir;
  // Named "x.csv": its default CSV path is its own.
  const Bytes capture = record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect"));
  // As the kit writes one: a header record first.
  const Bytes other_capture = concat({record(ts::BIN_RECORD_HEADER, kT0, Bytes(16, 0)),
                                      record(ts::BIN_RECORD_EVENT, kT0 + 1, bytes_of("connect"))});
};

TEST_P(TableExportTarget, RefusesTheCaptureItselfAndOtherCapturesAndReplacesAnythingElse) {
  const CsvTarget& target = GetParam();
  const std::string bin = dir.file(target.bin).string();
  const std::optional<std::string> csv =
      target.csv ? std::optional((dir.path() / *target.csv).string()) : std::nullopt;
  const std::string written = csv.value_or(capture_export::default_csv_path(bin));
  if (target.refusal) {
    try {
      table_export(bin, csv);
      ADD_FAILURE() << "written";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), target.refusal + written);
    }
  } else {
    EXPECT_EQ(table_export(bin, csv).csv_path, written);
    const auto lines = csv_lines(read_text(written));
    ASSERT_EQ(lines.size(), 2u);  // the header and the event's row
    EXPECT_EQ(plain_cells(lines[1])[2], "event");
  }
  EXPECT_EQ(trace_store::test::read_file(dir.file("x.csv")), capture);
  EXPECT_EQ(trace_store::test::read_file(dir.file("other.bin")), other_capture);
}

constexpr const char* kItself = "csv path names the bin file itself: ";
constexpr const char* kCapture = "csv path names a capture file: ";

INSTANTIATE_TEST_SUITE_P(
    TableExportPaths, TableExportTarget,
    ::testing::Values(CsvTarget{"TheDefaultPathOfTheCapture", "x.csv", std::nullopt, kItself},
                      CsvTarget{"TheCapturesOwnPath", "x.csv", "x.csv", kItself},
                      CsvTarget{"ThroughADotStep", "x.csv", "./x.csv", kItself},
                      CsvTarget{"ThroughADotDotStep", "x.csv", "sub/../x.csv", kItself},
                      CsvTarget{"AHardLinkToIt", "x.csv", "hard.bin", kItself},
                      CsvTarget{"ASymbolicLinkToIt", "x.csv", "link.csv", kItself},
                      CsvTarget{"AnotherCapture", "x.csv", "other.bin", kCapture},
                      CsvTarget{"AnOrdinaryCsv", "x.csv", "old.csv", nullptr},
                      CsvTarget{"ANewPath", "x.csv", "new.csv", nullptr},
                      CsvTarget{"TheDefaultPathOfAHardLink", "hard.bin", std::nullopt, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TableExportFailures, MissingCaptureFailsBeforeCreatingAnything) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("folder.bin"));
  const std::vector<std::string> paths = {"", dir.file("missing.bin").string(), dir.file("folder.bin").string()};
  for (const auto& path : paths) {
    try {
      table_export(path, dir.file("out.csv").string());
      ADD_FAILURE() << "no failure for '" << path << "'";
    } catch (const capture_export::BinFileNotFound& e) {
      EXPECT_EQ(std::string(e.what()), "bin file not found: " + path);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.csv")));
  }
}

TEST(TableExportFailures, UnwritableCsvReportsTheFileSystemError) {
  ScratchDir dir;
  const auto bin = dir.write("c.bin", record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")));
  // Named by the path given, not by the temporary file written beside it.
  const auto nowhere = dir.file("no/such/dir.csv").string();
  try {
    table_export(bin.string(), nowhere);
    ADD_FAILURE() << "written";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), "create " + nowhere + ": No such file or directory");
  }
  // A full disk: the rows that cannot be written fail the conversion instead of going missing.
  {
    const FileSizeLimit full_disk(10);
    EXPECT_THROW(table_export(bin.string(), dir.file("full.csv").string()), std::system_error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("full.csv")));
}

// Nothing planted at the CSV's name in a shared directory receives the CSV: not a FIFO or a link to one,
// not a link elsewhere, not another user's file; the conversion fails and says why.
TEST(TableExportFailures, NothingPlantedAtTheCsvNameReceivesIt) {
  ScratchDir dir;
  const auto bin = dir.write("c.bin", record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")));
  for (const auto kind : PlantedFile::kinds()) {
    const PlantedFile planted(kind, dir.file(fmt::format("planted-{}.csv", static_cast<int>(kind))));
    SCOPED_TRACE(planted.name());
    try {
      table_export(bin.string(), planted.path().string());
      ADD_FAILURE() << "written";
    } catch (const RefusedFile& e) {
      EXPECT_EQ(std::string(e.what()), "csv path " + planted.path().string() + " " + planted.reason());
    }
    planted.expect_untouched();
  }
}

// A false frame start (0x55 whose length byte claims more bytes than follow) holds the frames after it
// back only while more bytes may come: the next recording of the file and the capture's end let them
// through.
TEST(TableExportOrder, FramesBehindAFalseFrameStartAreDecodedWhereTheBytesEnd) {
  ScratchDir dir;
  auto config = eeg_config("AA:BB:CC:DD:EE:0B", 1);
  config["notify_data_flag"] = 0x80000000u;  // frames concatenated in the notifications
  const Bytes false_start{0x55, 0xF0};
  const auto framed = [](std::uint64_t t, std::uint16_t index, std::int16_t value, const Bytes& before) {
    return record(ts::BIN_RECORD_DATA, t, join({before, concat_frame(eeg_packet(index, {value}))}));
  };
  const auto bin = dir.write("c.bin", concat({config_record(kT0, config), framed(kT0 + 1, 1, 11, {}),
                                              framed(kT0 + 2, 2, 22, false_start),
                                              record(ts::BIN_RECORD_HEADER, kT0 + 3, Bytes(16, 0)), config_record(kT0 + 3, config),
                                              framed(kT0 + 4, 3, 33, false_start)}));

  std::vector<std::string> samples;
  for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path)))
    if (line.find(",parsed,") != std::string::npos) samples.push_back(raw_sample(line));
  EXPECT_EQ(samples, (std::vector<std::string>{"raw=11", "raw=22", "raw=33"}));
}

// A stream's start and an initialisation repeated while it runs record the configuration in force again:
// the stream goes on, numbered on, as live, a package parked for a missing one still waiting for it. Another
// configuration changes only the kinds it changes.
TEST(TableExportOrder, AConfigurationRecordedAgainWithinARecordingContinuesItsStream) {
  ScratchDir dir;
  const auto config = eeg_config("AA:BB:CC:DD:EE:0E", 1);
  const auto packet = [](std::uint64_t t, std::uint16_t index) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {static_cast<std::int16_t>(index)}));
  };
  const auto bin = dir.write("c.bin", concat({config_record(kT0, config), packet(kT0 + 1, 1), packet(kT0 + 2, 3),
                                              config_record(kT0 + 3, config), packet(kT0 + 4, 2), packet(kT0 + 5, 4)}));
  std::vector<std::string> samples;
  for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path))) {
    if (line.find(",parsed,") == std::string::npos) continue;
    const std::string first = plain_cells(line)[9];
    const auto idx = first.find("idx=");
    samples.push_back(raw_sample(line) + " " + first.substr(idx, first.find('|', idx) - idx));
  }
  EXPECT_EQ(samples, (std::vector<std::string>{"raw=1 idx=0", "raw=2 idx=1", "raw=3 idx=2", "raw=4 idx=3"}));
}

// Packages parked for missing ones wait for the gap to fill or for a run that confirms a jump; where the
// stream ends (the next recording of the file, the capture's end) none can come, and what is parked is
// decoded in index order. A late package stays dropped.
TEST(TableExportOrder, PackagesParkedAfterAGapAreDecodedWhereTheStreamEnds) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> before_config;  // each package's value is its index
    std::vector<std::uint16_t> after_config;   // of the next recording
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two packages after a gap of one", {1, 3, 4}, {}, {"raw=1", "raw=3", "raw=4"}},
      {"one package after a jump of more than 100", {1, 2, 300}, {}, {"raw=1", "raw=2", "raw=300"}},
      {"packages parked in reverse order", {1, 4, 3}, {}, {"raw=1", "raw=3", "raw=4"}},
      {"a late package", {5, 6, 7, 2}, {}, {"raw=5", "raw=6", "raw=7"}},
      {"the next recording ends the stream", {1, 3}, {1}, {"raw=1", "raw=3", "raw=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto config = eeg_config("AA:BB:CC:DD:EE:0C", 1);
    std::uint64_t t = kT0;
    Bytes capture = config_record(t, config);
    const auto add_packages = [&](const std::vector<std::uint16_t>& indexes) {
      for (auto index : indexes)
        capture = concat({capture, record(ts::BIN_RECORD_DATA, ++t, eeg_packet(index, {static_cast<std::int16_t>(index)}))});
    };
    add_packages(c.before_config);
    if (!c.after_config.empty()) {
      capture = concat({capture, record(ts::BIN_RECORD_HEADER, ++t, Bytes(16, 0)), config_record(++t, config)});
      add_packages(c.after_config);
    }
    const auto bin = dir.write("c.bin", capture);

    std::vector<std::string> samples;
    for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path)))
      if (line.find(",parsed,") != std::string::npos) samples.push_back(raw_sample(line));
    EXPECT_EQ(samples, c.expected);
  }
}

// The parsed rows are the batches a replay of the capture gives: a stream ends (at the next recording, at the
// capture's end) with what it gathered toward a batch not yet full as a last, shorter batch, the packets after
// its stop's record included; a stream a synchronised start gave up gives none, as the application got none.
TEST(TableExportOrder, ParsedRowsAreTheBatchesOfTheStreamsTheApplicationGot) {
  auto config = eeg_config("AA:BB:CC:DD:EE:0F", 1);
  config["signal_frames"][0]["min_package_sample_count"] = 3;
  const auto packet = [](std::uint64_t t, std::uint16_t index, std::int16_t value) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {value}));
  };
  const auto event = [](std::uint64_t t, std::string_view name) { return record(ts::BIN_RECORD_EVENT, t, bytes_of(name)); };
  const auto header = [](std::uint64_t t) { return record(ts::BIN_RECORD_HEADER, t, Bytes(ts::HEADER_PAYLOAD_SIZE, 0)); };
  const struct {
    const char* what;
    Bytes first_stream;
    std::vector<std::string> expected;  // samples and first value of each parsed row
  } cases[] = {
      {"stopped", concat({event(kT0 + 1, "stream_start"), packet(kT0 + 10, 1, 11), packet(kT0 + 20, 2, 12),
                          packet(kT0 + 30, 3, 13), packet(kT0 + 40, 4, 14), event(kT0 + 45, "stream_stop"),
                          packet(kT0 + 50, 5, 15)}),
       {"[3] raw=11", "[2] raw=14", "[2] raw=21"}},
      {"given up by a synchronised start",
       concat({event(kT0 + 1, "stream_start"), packet(kT0 + 10, 1, 11), packet(kT0 + 20, 2, 12),
               packet(kT0 + 30, 3, 13), event(kT0 + 35, std::string(ts::BIN_EVENT_STREAM_ABANDONED)),
               event(kT0 + 45, "stream_stop"), packet(kT0 + 50, 4, 14)}),
       {"[2] raw=21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", concat({config_record(kT0, config), c.first_stream, header(kT0 + 60),
                                                config_record(kT0 + 61, config), event(kT0 + 62, "stream_start"),
                                                packet(kT0 + 70, 1, 21), packet(kT0 + 80, 2, 22)}));
    std::vector<std::string> rows;
    for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path)))
      if (line.find(",parsed,") != std::string::npos) rows.push_back(plain_cells(line)[8] + " " + raw_sample(line));
    EXPECT_EQ(rows, c.expected);
  }
}

// A capture opened at a stream's start holds the stream's first packets before its configuration record: each
// gives its parsed row, decoded with that configuration. The rows name the device from that record on.
TEST(TableExportOrder, ACaptureThatBeginsAtAStreamsStartGivesAParsedRowForEveryPacket) {
  ScratchDir dir;
  const auto bin = dir.write(
      "c.bin", concat({record(ts::BIN_RECORD_HEADER, kT0, Bytes(ts::HEADER_PAYLOAD_SIZE, 0)),
                       record(ts::BIN_RECORD_EVENT, kT0 + 1, bytes_of("stream_start")),
                       record(ts::BIN_RECORD_DATA, kT0 + 10, eeg_packet(1, {21})),
                       config_record(kT0 + 15, eeg_config("AA:BB:CC:DD:EE:10", 1)),
                       record(ts::BIN_RECORD_DATA, kT0 + 20, eeg_packet(2, {22}))}));
  std::vector<std::string> rows;  // kind, MAC and raw value
  for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path))) {
    const auto cells = plain_cells(line);
    if (cells[2] == "raw") rows.push_back(fmt::format("raw {} {}", cells[1], cells[3]));
    if (cells[2] == "parsed") rows.push_back(fmt::format("parsed {} {}", cells[1], raw_sample(line)));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"raw  1001001500", "raw AA:BB:CC:DD:EE:10 1002001600",
                                            "parsed AA:BB:CC:DD:EE:10 raw=21", "parsed AA:BB:CC:DD:EE:10 raw=22"}));
}

// A recording opened at a stream's start decodes the stream's first packets with its first configuration record
// that decodes: not with none when a record before it does not decode, nor with a later one the stream changed to.
TEST(TableExportOrder, ARecordingOpenedAtAStreamsStartDecodesItsFirstPacketsWithItsFirstConfiguration) {
  const auto packet = [](std::uint64_t t, std::uint16_t index) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {static_cast<std::int16_t>(20 + index)}));
  };
  const auto config_at = [](std::uint64_t t, double rate) {
    return config_record(t, eeg_config("AA:BB:CC:DD:EE:11", 1, rate));
  };
  const Bytes opening = concat({record(ts::BIN_RECORD_HEADER, kT0, Bytes(ts::HEADER_PAYLOAD_SIZE, 0)),
                                record(ts::BIN_RECORD_EVENT, kT0 + 5, bytes_of("stream_start"))});
  const struct {
    const char* what;
    Bytes capture;
    std::vector<std::string> expected;  // rate and first value of each parsed row
  } cases[] = {
      {"a record that does not decode before it",
       concat({record(ts::BIN_RECORD_HEADER, kT0, Bytes(ts::HEADER_PAYLOAD_SIZE, 0)),
               record(ts::BIN_RECORD_CONFIG, kT0 + 2, Bytes(ts::BIN_CONFIG_STRUCT_SIZE, 0)),
               record(ts::BIN_RECORD_EVENT, kT0 + 5, bytes_of("stream_start")), packet(kT0 + 10, 1),
               packet(kT0 + 20, 2), config_at(kT0 + 25, 200.0), packet(kT0 + 30, 3)}),
       {"200.0 raw=21", "200.0 raw=22", "200.0 raw=23"}},
      {"another one after it",
       concat({opening, packet(kT0 + 10, 1), packet(kT0 + 20, 2), config_at(kT0 + 25, 200.0), packet(kT0 + 30, 3),
               config_at(kT0 + 35, 100.0), packet(kT0 + 40, 4)}),
       {"200.0 raw=21", "200.0 raw=22", "200.0 raw=23", "100.0 raw=24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", c.capture);
    std::vector<std::string> rows;
    for (const auto& line : csv_lines(read_text(table_export(bin.string(), std::nullopt).csv_path)))
      if (line.find(",parsed,") != std::string::npos) rows.push_back(plain_cells(line)[5] + " " + raw_sample(line));
    EXPECT_EQ(rows, c.expected);
  }
}

// A conversion's lost samples are told as the conversion's: the live sensor of the same MAC may have its log
// open in this process.
TEST(TableExportOrder, LostSamplesAreLoggedAsTheConversions) {
  ScratchDir dir;
  auto config = eeg_config("AA:BB:CC:DD:EE:0D", 1);
  config["is_new_emg"] = true;  // the family whose gaps are counted
  const auto bin = dir.write("lost.bin", concat({config_record(kT0, config), record(ts::BIN_RECORD_DATA, kT0 + 1, eeg_packet(1, {1})),
                                                 record(ts::BIN_RECORD_DATA, kT0 + 2, eeg_packet(2, {2})),
                                                 record(ts::BIN_RECORD_DATA, kT0 + 3, eeg_packet(5, {5}))}));
  JournalCapture log;
  table_export(bin.string(), std::nullopt);
  EXPECT_EQ(log.count_containing("MSG|LOST SAMPLE|MAC|AA:BB:CC:DD:EE:0D|TYPE|16|COUNT|2|SOURCE|conversion"), 1u);
  EXPECT_EQ(log.count_containing("MSG|LOST SAMPLE"), 1u);
}

// Only the capture's file is left in its directory: no CSV, no temporary file.
void expect_only_capture_left(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"c.bin"});
}

// A conversion that fails after rows were written leaves no partial CSV behind, and an older CSV of that
// name stays as it was.
TEST(TableExportFailures, FailedConversionLeavesNoPartialCsv) {
  ScratchDir dir;
  // A raw row longer than the CSV's buffer, for a disk that takes only part of it: it fails in the middle.
  const auto bin = dir.write("c.bin", concat({record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")),
                                              record(ts::BIN_RECORD_DATA, kT0 + 1, Bytes(600'000, 0xAB)),
                                              record(ts::BIN_RECORD_EVENT, kT0 + 2, bytes_of("disconnect"))}));
  JournalCapture log;
  const FileSizeLimit full_disk(4096);

  EXPECT_THROW(table_export(bin.string(), std::nullopt), std::system_error);
  expect_only_capture_left(dir);
  EXPECT_EQ(log.count_containing(" rows)"), 0u);

  dir.write("c.csv", bytes_of("older"));
  EXPECT_THROW(table_export(bin.string(), std::nullopt), std::system_error);
  EXPECT_EQ(read_text(dir.file("c.csv")), "older");
}

// A file that holds no record of a kind the kit writes is no capture: an error, and no CSV.
TEST(TableExportFailures, FileWithoutACaptureRecordIsAnError) {
  Bytes noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  noise[0] = 0x2A;  // a kind no writer uses, whatever the generator gave
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"zeros: records of kind 0", Bytes(4096, 0)},
      {"noise", noise},
      {"records of unknown kinds only", concat({record(0, kT0, {1, 2}), record(8, kT0, {}), record(0xFF, kT0, {3})})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", bytes);
    try {
      table_export(bin.string(), std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const capture_export::NoCaptureRecord& e) {
      EXPECT_EQ(std::string(e.what()), "no capture record in bin file: " + bin.string());
    }
    expect_only_capture_left(dir);
  }
}

// A record whose kind byte is damaged is stepped over by its length, and reported with its offset and size;
// so is a record whose length frames as none, passed over unread: reading goes on at the record after it. The
// rows around them are written.
TEST(TableExportDamage, DamagedRecordsAreReportedWithOffsetAndSize) {
  ScratchDir dir;
  const Bytes config = config_record(kT0, eeg_config("AA:BB:CC:DD:EE:0A", 1));
  const Bytes first = record(ts::BIN_RECORD_DATA, kT0 + 2, eeg_packet(1, {11}));
  Bytes damaged = record(ts::BIN_RECORD_DATA, kT0 + 4, eeg_packet(2, {22}));
  damaged[0] = 0x82;  // the kind byte of a DATA record with one bit flipped
  // Three in a row after the gap: the decoder waits for no late package any more.
  const Bytes third = concat({record(ts::BIN_RECORD_DATA, kT0 + 6, eeg_packet(3, {33})),
                              record(ts::BIN_RECORD_DATA, kT0 + 7, eeg_packet(4, {44})),
                              record(ts::BIN_RECORD_DATA, kT0 + 8, eeg_packet(5, {55}))});
  Bytes cut = record(ts::BIN_RECORD_DATA, kT0 + 9, eeg_packet(6, {66}));
  cut[12] = 0x10;  // a length of 256 MiB
  const Bytes after = concat({record(ts::BIN_RECORD_DATA, kT0 + 10, eeg_packet(7, {77})),
                              record(ts::BIN_RECORD_EVENT, kT0 + 11, bytes_of("stream_stop"))});
  const auto bin = dir.write("c.bin", concat({config, first, damaged, third, cut, after}));
  const std::uint64_t damaged_at = config.size() + first.size();
  const std::uint64_t cut_at = damaged_at + damaged.size() + third.size();
  JournalCapture log;

  const auto result = table_export(bin.string(), std::nullopt);

  ASSERT_EQ(result.damage.size(), 2u);
  EXPECT_EQ(result.damage[0].offset, damaged_at);
  EXPECT_EQ(result.damage[0].bytes_unread, damaged.size());
  EXPECT_EQ(result.damage[1].offset, cut_at);
  EXPECT_EQ(result.damage[1].bytes_unread, cut.size());
  EXPECT_EQ(log.count_containing(fmt::format("is damaged at offset {}: {} bytes left unread", cut_at, cut.size())), 1u);
  EXPECT_EQ(log.count_containing(fmt::format("has 1 record of unknown kind at offset {}: {} bytes skipped",
                                             damaged_at, damaged.size())),
            1u);
  std::vector<std::string> samples;
  for (const auto& line : csv_lines(read_text(result.csv_path)))
    if (line.find(",parsed,") != std::string::npos) samples.push_back(raw_sample(line));
  EXPECT_EQ(samples, (std::vector<std::string>{"raw=11", "raw=33", "raw=44", "raw=55", "raw=77"}));
}

// Records of no known kind (a damaged kind byte, the zeros a crash leaves behind a capture) are stepped over by
// their lengths, the packets around them converted: each run of them is one stretch of damage in the result, with
// its offset, records and bytes, and one warning in the log, however many records it holds; so is a header cut at
// the end, passed over unread.
TEST(TableExportDamage, EachRunOfRecordsOfNoKnownKindIsReportedOnceWithItsCountAndOffset) {
  constexpr std::uint64_t RUN = 3000;
  const auto packet = [](std::uint64_t t, std::uint16_t index) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {static_cast<std::int16_t>(index)}));
  };
  const Bytes before = concat({config_record(kT0, eeg_config("AA:BB:CC:DD:EE:16", 1)), packet(kT0 + 1, 1),
                               packet(kT0 + 2, 2)});
  const Bytes foreign = trace_store::test::repeated(record(0x2A, kT0 + 3, {1, 2, 3}), RUN);
  // A crash's tail: records of kind 0, stamp 0 and length 0, then a cut header.
  const Bytes zeros(RUN * ts::HEADER_SIZE + 5, 0);
  const Bytes third = packet(kT0 + 4, 3);
  const struct {
    const char* what;
    Bytes capture;
    std::vector<ts::CaptureDamage> runs;
    std::vector<std::string> samples;
  } cases[] = {
      {"records of an unknown kind", concat({before, foreign}), {{before.size(), foreign.size(), RUN}},
       {"raw=1", "raw=2"}},
      {"a tail of zeros",
       concat({before, zeros}),
       {{before.size(), RUN * ts::HEADER_SIZE, RUN}, {before.size() + RUN * ts::HEADER_SIZE, 5, 0}},
       {"raw=1", "raw=2"}},
      {"a run before a packet, then a tail of zeros",
       concat({before, foreign, third, zeros}),
       {{before.size(), foreign.size(), RUN},
        {before.size() + foreign.size() + third.size(), RUN * ts::HEADER_SIZE, RUN},
        {before.size() + foreign.size() + third.size() + RUN * ts::HEADER_SIZE, 5, 0}},
       {"raw=1", "raw=2", "raw=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", c.capture);
    JournalCapture log;

    const auto result = table_export(bin.string(), std::nullopt);

    EXPECT_EQ(result.damage, c.runs);
    std::size_t runs = 0;
    for (const auto& run : c.runs) {
      runs += run.records > 0 ? 1 : 0;
      EXPECT_EQ(log.count_containing(
                    run.records > 0
                        ? fmt::format("Capture {} has {} records of unknown kind at offset {}: {} bytes skipped",
                                      bin.string(), run.records, run.offset, run.bytes_unread)
                        : fmt::format("Capture {} is damaged at offset {}: {} bytes left unread", bin.string(),
                                      run.offset, run.bytes_unread)),
                1u);
    }
    EXPECT_EQ(log.count_containing("of unknown kind"), runs) << "one warning a run";
    std::vector<std::string> samples;
    for (const auto& line : csv_lines(read_text(result.csv_path)))
      if (line.find(",parsed,") != std::string::npos) samples.push_back(raw_sample(line));
    EXPECT_EQ(samples, c.samples);
  }
}

// A configuration record that cannot be used (it does not decode, or the data context refuses what it holds)
// is damage: the conversion passes over it and goes on with the configuration in force, and reports the record
// with its offset and size. A capture's first configuration refused makes no context: the rows name the device
// of the one that does.
TEST(TableExportDamage, AConfigurationRecordThatCannotBeUsedIsReportedAndPassedOver) {
  const auto packet = [](std::uint64_t t, std::uint16_t index) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {static_cast<std::int16_t>(index)}));
  };
  const Bytes good = config_record(kT0, eeg_config("AA:BB:CC:DD:EE:12", 1, 500.0));
  auto refused_config = eeg_config("AA:BB:CC:DD:EE:13", 1, 250.0);
  refused_config["ppg_model"] = 99;
  const Bytes refused = config_record(kT0 + 2, refused_config);
  const Bytes undecodable = record(ts::BIN_RECORD_CONFIG, kT0 + 2, Bytes(ts::BIN_CONFIG_STRUCT_SIZE, 0));
  const struct {
    const char* what;
    Bytes before, damaged, after;
    std::vector<std::string> expected;  // kind, MAC and value of each raw row, then kind, MAC and rate of each parsed
    const char* why;
  } cases[] = {
      {"one that does not decode, within a stream",
       concat({good, packet(kT0 + 1, 1)}), undecodable, packet(kT0 + 3, 2),
       {"raw AA:BB:CC:DD:EE:12 1001000100", "raw AA:BB:CC:DD:EE:12 1002000200", "parsed AA:BB:CC:DD:EE:12 500.0",
        "parsed AA:BB:CC:DD:EE:12 500.0"},
       "it does not decode"},
      {"one the data context refuses, within a stream",
       concat({good, packet(kT0 + 1, 1)}), refused, packet(kT0 + 3, 2),
       {"raw AA:BB:CC:DD:EE:12 1001000100", "raw AA:BB:CC:DD:EE:12 1002000200", "parsed AA:BB:CC:DD:EE:12 500.0",
        "parsed AA:BB:CC:DD:EE:12 500.0"},
       "ppg_model names no mode: 99"},
      {"the first, refused, taken ahead of a stream recorded before it",
       concat({record(ts::BIN_RECORD_EVENT, kT0, bytes_of("stream_start")), packet(kT0 + 1, 1)}), refused,
       concat({config_record(kT0 + 4, eeg_config("AA:BB:CC:DD:EE:14", 1, 500.0)), packet(kT0 + 5, 2)}),
       {"raw  1001000100", "raw AA:BB:CC:DD:EE:14 1002000200", "parsed AA:BB:CC:DD:EE:14 500.0"},
       "ppg_model names no mode: 99"},
      {"the first, refused",
       {}, refused, concat({packet(kT0 + 3, 1), config_record(kT0 + 4, eeg_config("AA:BB:CC:DD:EE:14", 1, 500.0)),
                            packet(kT0 + 5, 2)}),
       {"raw  1001000100", "raw AA:BB:CC:DD:EE:14 1002000200", "parsed AA:BB:CC:DD:EE:14 500.0"},
       "ppg_model names no mode: 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto bin = dir.write("c.bin", concat({c.before, c.damaged, c.after}));
    JournalCapture log;

    const auto result = table_export(bin.string(), std::nullopt);

    ASSERT_EQ(result.damage.size(), 1u);
    EXPECT_EQ(result.damage[0].offset, c.before.size());
    EXPECT_EQ(result.damage[0].bytes_unread, c.damaged.size());
    EXPECT_EQ(log.count_containing(fmt::format("has a configuration record that cannot be used ({}) at offset {}: {} "
                                               "bytes skipped",
                                               c.why, c.before.size(), c.damaged.size())),
              1u);
    std::vector<std::string> raw_rows, parsed_rows;  // a refusal comes once the packets before it are decoded
    for (const auto& line : csv_lines(read_text(result.csv_path))) {
      const auto cells = plain_cells(line);
      if (cells[2] == "raw") raw_rows.push_back(fmt::format("raw {} {}", cells[1], cells[3]));
      if (cells[2] == "parsed") parsed_rows.push_back(fmt::format("parsed {} {}", cells[1], cells[5]));
    }
    raw_rows.insert(raw_rows.end(), parsed_rows.begin(), parsed_rows.end());
    EXPECT_EQ(raw_rows, c.expected);
  }
}

// A record whose time stamp cannot be a date (its top byte changed) is damage: only its own row is left out,
// reported with its offset and size. Its packet is still decoded, as a replay decodes it, so the parsed rows are
// the intact capture's, stamped with the last stamp that is a date; the CSV is written.
TEST(TableExportDamage, ARecordWhoseStampIsNoDateLosesOnlyItsOwnRow) {
  const auto packet = [](std::uint64_t t, std::uint16_t index) {
    return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, {static_cast<std::int16_t>(index)}));
  };
  const Bytes config = config_record(kT0, eeg_config("AA:BB:CC:DD:EE:15", 1));
  const auto connect = [](std::uint64_t t) { return record(ts::BIN_RECORD_EVENT, t, bytes_of("connect")); };
  const auto start = [](std::uint64_t t) { return record(ts::BIN_RECORD_EVENT, t, bytes_of("stream_start")); };
  const struct {
    const char* what;
    std::vector<Bytes> records;
    std::size_t damaged;         // the record whose stamp is changed
    std::size_t row;             // its line in the intact CSV, parsed rows left out
    std::uint64_t parsed_stamp;  // of the damaged capture's parsed rows
  } cases[] = {
      {"a packet within the stream",
       {config, packet(kT0 + 1, 1), packet(kT0 + 2, 2), packet(kT0 + 3, 3), connect(kT0 + 4)}, 2, 2, kT0 + 4},
      {"the last packet", {config, packet(kT0 + 1, 1), packet(kT0 + 2, 2), packet(kT0 + 3, 3)}, 3, 3, kT0 + 2},
      {"an event", {config, packet(kT0 + 1, 1), connect(kT0 + 2), packet(kT0 + 3, 2)}, 2, 2, kT0 + 3},
      {"a packet recorded ahead of its start's record",
       {config, packet(kT0 + 20, 1), packet(kT0 + 30, 2), start(kT0 + 25), packet(kT0 + 40, 3)}, 2, 2, kT0 + 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Bytes intact, damaged;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      Bytes r = c.records[i];
      if (i == c.damaged) r[8] = 0x5A;  // the top byte of the little-endian time stamp
      if (i < c.damaged) offset += r.size();
      intact.insert(intact.end(), c.records[i].begin(), c.records[i].end());
      damaged.insert(damaged.end(), r.begin(), r.end());
    }
    const auto split = [](const std::string& csv_path) {
      std::pair<std::vector<std::string>, std::vector<std::string>> rows;  // the parsed rows, the others
      for (const auto& line : csv_lines(read_text(csv_path)))
        (line.find(",parsed,") != std::string::npos ? rows.first : rows.second).push_back(line);
      return rows;
    };
    auto [intact_parsed, intact_others] = split(table_export(dir.write("intact.bin", intact).string()).csv_path);
    const auto bin = dir.write("damaged.bin", damaged);
    JournalCapture log;

    const auto result = table_export(bin.string());

    EXPECT_EQ(result.csv_path, dir.file("damaged.csv").string());
    ASSERT_EQ(result.damage.size(), 1u);
    EXPECT_EQ(result.damage[0].offset, offset);
    EXPECT_EQ(result.damage[0].bytes_unread, c.records[c.damaged].size());
    const std::uint64_t stamp = ts::test::read_le(damaged, offset + 1, 8);
    EXPECT_EQ(log.count_containing(fmt::format("Capture {} has a record whose time stamp is no date ({} ms) at "
                                               "offset {}",
                                               bin.string(), stamp, offset)),
              1u);
    const auto [parsed, others] = split(result.csv_path);
    intact_others.erase(intact_others.begin() + static_cast<std::ptrdiff_t>(c.row));
    EXPECT_EQ(others, intact_others);
    ASSERT_FALSE(intact_parsed.empty());
    for (auto& line : intact_parsed) line = capture_export::_ts_str(c.parsed_stamp) + line.substr(line.find(','));
    EXPECT_EQ(parsed, intact_parsed);
  }
}

TEST(TableExportHubEntry, LogsTheCallThenConverts) {
  ScratchDir dir;
  const auto bin = dir.write("cap.bin", record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")));
  JournalCapture log;
  EXPECT_EQ(capture_export::parseTableExport(bin.string()), dir.file("cap.csv").string());
  EXPECT_EQ(log.count_containing("[DeviceHub] parseTableExport called: " + bin.string() + " -> None"), 1u);
  const auto other = dir.file("other.csv").string();
  EXPECT_EQ(capture_export::parseTableExport(bin.string(), other), other);
  EXPECT_EQ(log.count_containing("[DeviceHub] parseTableExport called: " + bin.string() + " -> " + other), 1u);

  const auto missing = dir.file("missing.bin").string();
  EXPECT_THROW(capture_export::parseTableExport(missing), capture_export::BinFileNotFound);
  EXPECT_EQ(log.count_containing("[DeviceHub] parseTableExport called: " + missing + " -> None"), 1u);
}

TEST(TableExportConcurrency, ConversionsOnSeveralThreadsAreIndependent) {
  ScratchDir dir;
  Bytes bytes = config_record(kT0, eeg_config("AA:BB:CC:DD:EE:08", 2));
  constexpr int kPackets = 2100;  // one full raw queue, so the conversions take turns with their decoders
  for (int i = 0; i < kPackets; ++i) {
    const auto r = record(ts::BIN_RECORD_DATA, kT0 + i, eeg_packet(static_cast<std::uint16_t>(i), {1, 2}));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const auto bin = dir.write("c.bin", bytes);
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return read_text(table_export(bin.string(), dir.file("c" + std::to_string(i) + ".csv").string()).csv_path);
    }));
  std::vector<std::string> texts;
  for (auto& r : runs) texts.push_back(r.get());
  EXPECT_EQ(csv_lines(texts[0]).size(), 1u + 2 * kPackets);
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
}

TEST(TableExportFailures, RefusedOnAThreadRunningAnEventLoop) {
  ScratchDir dir;
  const auto bin = dir.write("c.bin", record(ts::BIN_RECORD_EVENT, kT0, bytes_of("connect")));
  LoopThread loop("export-caller");
  std::promise<std::exception_ptr> outcome;
  loop.loop().post([&] {
    try {
      table_export(bin.string(), std::nullopt);
      outcome.set_value(nullptr);
    } catch (...) {
      outcome.set_value(std::current_exception());
    }
  });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THROW(std::rethrow_exception(future.get()), std::logic_error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.csv")));
}

}  // namespace
}  // namespace sensor::test
