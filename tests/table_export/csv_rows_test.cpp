/*
 * Pins the exact text of the CSV rows made from captured records: time stamps, commands, parsed
 * samples, hex and event text. Two small builders make samples and frames, the row functions turn
 * them into cells, and the tests compare whole rows or cells picked by position. Number formatting
 * and column order are therefore part of what is checked, and a change to either shows up here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sensor/table_export/csv_rows.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "tests/table_export/utc_zone.hpp"

namespace sensor::test {

using Bytes = std::vector<std::uint8_t>;  // as the other test files of this namespace name it

namespace {

using namespace sensor::capture_export;

// 2023-11-14T22:13:20 UTC.
constexpr std::uint64_t kSecond = 1700000000000;

// A value as a batch delivered through the serialised form holds it: a 32-bit float widened.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// Impedance and saturation keep the defaults of Sample, which the expected rows below show as 0.0.
Sample sample(double data, std::int64_t raw, std::int64_t index, std::int32_t channel = 0, bool lost = false) {
  Sample s;
  s._data = data;
  s._rawData = raw;
  s._sampleIndex = index;
  s._channelIndex = channel;
  s._isLost = lost;
  return s;
}

SignalFrame frame(double rate, std::vector<std::vector<Sample>> channels) {
  SignalFrame f;
  f._deviceMac = "AA:BB:CC:DD:EE:01";
  f._notifyKind = NotifyKind::NTF_EMG;
  f._sampleRate = rate;
  // Has to come before the move on the next line, which would leave nothing to count.
  f._channelCount = static_cast<std::int32_t>(channels.size());
  f._channelSamples = std::move(channels);
  return f;
}

TEST(CsvRowsTimestamp, LocalTimeWithMicrosecondsOnlyOffTheWholeSecond) {
  EXPECT_EQ(_ts_str(kSecond), "2023-11-14T22:13:20");
  // Stamps are in milliseconds, so a remainder of 1 becomes 001000 microseconds; a remainder of 0
  // drops the fraction altogether.
  EXPECT_EQ(_ts_str(kSecond + 1), "2023-11-14T22:13:20.001000");
  EXPECT_EQ(_ts_str(kSecond + 999), "2023-11-14T22:13:20.999000");
  EXPECT_EQ(_ts_str(0), "1970-01-01T00:00:00");
  // Dates end where they would reach the year 10000 in some time zone: 9999-12-30T00:00:00 UTC.
  EXPECT_EQ(_ts_str(253402127999999), "9999-12-29T23:59:59.999000");
  EXPECT_THROW(_ts_str(253402128000000), std::out_of_range);
  // Converted to a signed number this value would be -1, a moment just before 1970, so the range
  // has to be checked on the unsigned one.
  EXPECT_THROW(_ts_str(std::numeric_limits<std::uint64_t>::max()), std::out_of_range);

  // The cached form gives the same texts, also when a second is left and re-entered.
  TimestampText cached;
  // The order matters: a repeat, the same second without a fraction, the next second, back again,
  // then a jump to the epoch. A stale cached second or fraction would show in one of these.
  for (std::uint64_t ts : {kSecond + 5, kSecond + 5, kSecond, kSecond + 1000, kSecond + 2, std::uint64_t{0}})
    EXPECT_EQ(cached(ts), _ts_str(ts)) << ts;
  EXPECT_THROW(cached(253402128000000), std::out_of_range);
}

TEST(CsvRowsCommand, NamesAndFallbacks) {
  struct Case {
    std::uint8_t type;
    Bytes payload;
    const char* hex;
    const char* description;
  };
  // A sent command starts with its opcode, a response with a status byte and then the opcode: 00
  // 08 64 is status 0x00, SUCCESS, for opcode 0x08. Codes without a name fall back to hex, as 0x5c
  // and 0x07 do. A response of one byte has no opcode, so its description stays empty.
  const std::vector<Case> cases = {
      {trace_store::BIN_RECORD_CMD_SEND, {0x08}, "08", "GET_BATTERY_LEVEL"},
      {trace_store::BIN_RECORD_CMD_SEND, {0x5C, 0x01}, "5c01", "0x5c"},
      {trace_store::BIN_RECORD_CMD_SEND, {0xFF}, "ff", "MD_PARTIAL_DATA"},
      {trace_store::BIN_RECORD_CMD_SEND, {}, "", ""},
      {trace_store::BIN_RECORD_CMD_RECV, {0x00, 0x08, 0x64}, "000864", "GET_BATTERY_LEVEL:SUCCESS"},
      {trace_store::BIN_RECORD_CMD_RECV, {0x07, 0x08}, "0708", "GET_BATTERY_LEVEL:0x07"},
      {trace_store::BIN_RECORD_CMD_RECV, {0x00, 0x5C}, "005c", "0x5c:SUCCESS"},
      {trace_store::BIN_RECORD_CMD_RECV, {0xFF, 0x01}, "ff01", "GET_FEATURE_MAP:PARTIAL_PACKET"},
      {trace_store::BIN_RECORD_CMD_RECV, {0x01}, "01", ""},
      // Any kind other than a sent command reads as a response.
      {trace_store::BIN_RECORD_EVENT, {0x03, 0x0A}, "030a", "GET_BOOTLOADER_VERSION:FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const CsvRow row = _cmd_row(c.type, kSecond + 7, "AA:BB:CC:DD:EE:01", c.payload);
    // The five blank cells at the end keep command rows at the same ten columns as parsed rows.
    const CsvRow expected{"2023-11-14T22:13:20.007000",
                          "AA:BB:CC:DD:EE:01",
                          c.type == trace_store::BIN_RECORD_CMD_SEND ? "cmd_send" : "cmd_recv",
                          c.hex,
                          c.description,
                          "", "", "", "", ""};
    EXPECT_EQ(row, expected);
  }
}

TEST(CsvRowsParsed, FirstSampleTextAndCells) {
  const SignalFrame f = frame(500.0, {{sample(12.5, 1250, 32), sample(1.0, 100, 33)}});
  // The [2] counts both samples, but the last cell describes just the first. Its ts is the index
  // over the rate in milliseconds: 32 / 500 * 1000 = 64.
  const CsvRow expected{"2023-11-14T22:13:21",
                        "AA:BB:CC:DD:EE:01",
                        "parsed",
                        "",
                        "NTF_EMG",
                        "500.0",
                        "1",
                        "0",
                        "[2]",
                        "data=12.5|raw=1250|imp=0.0|sat=0.0|idx=32|ts=64|ch=0|lost=False"};
  EXPECT_EQ(_parsed_row(kSecond + 1000, f), expected);
}

TEST(CsvRowsParsed, FloatTextsShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation runs from 0.0001 up to just below 1e16. The float nearest 0.0001 widens to
  // slightly less than that and so switches to an exponent, while 9999999999999998.0 stays plain
  // and 1e16 does not. Widened floats show the digits the double needs, not the shorter float
  // text.
  const std::vector<Case> cases = {
      {250.0, "250.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-05, "1e-05"},
      {2.5e16, "2.5e+16"},
      {f32(0.1), "0.10000000149011612"},
      {f32(2.5e16), "2.4999999607668736e+16"},
      {f32(0.0001), "9.999999747378752e-05"},
      {0.0001, "0.0001"},
      {0.25, "0.25"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-3.5, "-3.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One value goes into the rate, data, impedance and saturation, so the four places are held to
    // the same format.
    Sample s = sample(c.value, 0, 0);
    s._impedance = c.value;
    s._saturation = c.value;
    SignalFrame f = frame(c.value, {{s}});
    const CsvRow row = _parsed_row(kSecond, f);
    EXPECT_EQ(row[5], c.text);
    const std::string t = c.text;
    EXPECT_EQ(row[9].substr(0, row[9].find("|raw=")), "data=" + t);
    EXPECT_NE(row[9].find("|imp=" + t + "|sat=" + t + "|"), std::string::npos) << row[9];
  }
}

TEST(CsvRowsParsed, ChannelsFirstSampleAndRelativeTime) {
  struct Case {
    const char* name;
    double rate;
    std::vector<std::vector<Sample>> channels;
    const char* samples_info;
    const char* first;
  };
  // The described sample comes from the first channel that has one, so an empty channel 0 is
  // passed over. Relative time is cut, not rounded: 2 * 1000 / 3 gives 666. A rate of 0 gives ts=0
  // instead of a division. A rate of 1e-40 gives about 1e43, far beyond 64 bits, and is still
  // written out in full digits.
  const std::vector<Case> cases = {
      {"no channels", 250.0, {}, "[]", ""},
      {"empty channels", 250.0, {{}, {}}, "[0, 0]", ""},
      {"second channel", 250.0, {{}, {sample(-2.0, -2, 7, 1, true)}}, "[0, 1]",
       "data=-2.0|raw=-2|imp=0.0|sat=0.0|idx=7|ts=28|ch=1|lost=True"},
      {"no rate", 0.0, {{sample(1.0, 1, 1000)}}, "[1]", "data=1.0|raw=1|imp=0.0|sat=0.0|idx=1000|ts=0|ch=0|lost=False"},
      {"truncated", 3.0, {{sample(1.0, 1, 2)}}, "[1]", "data=1.0|raw=1|imp=0.0|sat=0.0|idx=2|ts=666|ch=0|lost=False"},
      {"large", 1e-40, {{sample(1.0, 1, 1)}}, "[1]",
       "data=1.0|raw=1|imp=0.0|sat=0.0|idx=1|ts=10000000000000000139372116959414099130712064|ch=0|lost=False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CsvRow row = _parsed_row(kSecond, frame(c.rate, c.channels));
    EXPECT_EQ(row[8], c.samples_info);
    EXPECT_EQ(row[9], c.first);
  }
  EXPECT_EQ(_parsed_row(kSecond, frame(0.0, {}))[5], "0.0");
}

TEST(CsvRowsParsed, KindNamesAndMissingMac) {
  SignalFrame f = frame(250.0, {});
  f._deviceMac.clear();
  f._notifyKind = NotifyKind::NTF_IMPEDANCE_EXT;
  EXPECT_EQ(_parsed_row(kSecond, f)[1], "");
  EXPECT_EQ(_parsed_row(kSecond, f)[4], "NTF_IMPEDANCE_EXT");
  // A kind without a name is written as its number.
  f._notifyKind = static_cast<NotifyKind>(9);
  EXPECT_EQ(_parsed_row(kSecond, f)[4], "9");
}

TEST(CsvRowsText, HexAndEventText) {
  EXPECT_EQ(hex_text(Bytes{}), "");
  EXPECT_EQ(hex_text(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
  EXPECT_EQ(event_text(Bytes{'c', 'o', 'n'}), "con");
  // 0xFF can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literal is split
  // because b is a hex digit and would otherwise join the \xBD escape.
  EXPECT_EQ(event_text(Bytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace sensor::test
