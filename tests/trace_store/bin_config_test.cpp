/*
 * Pins the layout of the 1024-byte config record and the rules for turning a JSON map into it and
 * back. The encoder tests mostly pass JSON text through encode and read single fields at literal
 * offsets, so a field that moves fails here even if encoder and decoder move together. The decoder
 * tests start from a record written by hand or from an encoded one, sometimes altered, and the
 * round trip joins both directions. The last tests cover how text fields are decoded and which
 * record of a capture file is taken.
 */
#include "sensor/trace_store/bin_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::trace_store {
namespace {

using sensor::test::ScratchDir;
using test::Bytes;
using test::read_le;

// Returns the whole field, zero bytes included, so comparing it with zero_padded also checks that
// nothing stray follows the text.
std::string text_at(const Bytes& b, std::size_t offset, std::size_t size) {
  return std::string(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + size));
}

std::string zero_padded(std::string_view text, std::size_t size) {
  std::string out(text);
  out.resize(size, '\0');
  return out;
}

// Rebuilds the double from its eight little-endian bytes by copying the bits, so the value is
// exactly the one stored and a NaN survives.
double f64_at(const Bytes& b, std::size_t offset) {
  const std::uint64_t bits = read_le(b, offset, 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Writes the low byte first and drops the bits above width: 185 (0xB9) with width 2 gives B9 00.
// The at call throws if the field would run past the record.
void put_le(Bytes& b, std::size_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Adds no terminator and checks no bounds: the field must lie inside b and already hold zeros
// after the text.
void put_text(Bytes& b, std::size_t offset, std::string_view text) {
  std::memcpy(b.data() + offset, text.data(), text.size());
}

void put_f64(Bytes& b, std::size_t offset, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  put_le(b, offset, bits, 8);
}

Bytes encode(std::string_view json_text) { return encode_bin_config(ReplayConfig::parse(json_text)); }

TEST(EncodeBinConfig, EmptyMapIsMagicVersionAndUnknownChip) {
  const Bytes b = encode_bin_config(ReplayConfig::object());
  ASSERT_EQ(b.size(), 1024u);
  Bytes expected(1024, 0);
  const Bytes head{0x42, 0x43, 0x46, 0x47, 0x03, 0x00, 0x00, 0x00};
  std::copy(head.begin(), head.end(), expected.begin());
  // Bytes 32 to 35 are the signed chip type, and all ones is -1, the value for a missing key. A
  // key that is present but null gives 0 instead, as the clamping test shows.
  for (std::size_t i = 32; i < 36; ++i) expected[i] = 0xFF;
  EXPECT_EQ(b, expected);
}

TEST(EncodeBinConfig, FullRecordPutsEveryFieldAtItsOffset) {
  const Bytes b = encode(R"({
    "version": 1, "device_mac": "aabbccddeeff", "device_name": "band-7", "chip_type": 1,
    "is_universal_stream": true, "is_new_emg": 0, "is_contain_qat6": "yes", "ppg_model": 2,
    "feature_map": -2, "notify_data_flag": 4660,
    "device_info": {"DeviceName": "dev", "ModelName": "model", "HardwareVersion": "hw1", "FirmwareVersion": "fw2",
                    "MTUSize": 247, "PpgChannelCount": 3, "PpgSampleRate": 100, "QuatChannelCount": 4,
                    "QuatSampleRate": 50, "ImuChannelCount": 9, "ImuSampleRate": 65535, "EmgMaxSampleRate": 9},
    "signal_frames": [{"type_index": 5, "notify_kind": 8, "sample_rate": 1000, "channel_count": 8,
                       "package_sample_count": 16, "min_package_sample_count": 4, "package_index_length": 2,
                       "resolution_bits": 24, "resolution_signed": 1, "channel_mask": 18446744073709551615,
                       "k": 0.5}]
  })");
  // Twelve bare hex digits come out as 17 characters with colons, which leaves one byte of the 18
  // for the terminator.
  EXPECT_EQ(text_at(b, 8, 18), zero_padded("AA:BB:CC:DD:EE:FF", 18));
  EXPECT_EQ(b[26], 1);
  EXPECT_EQ(b[27], 0);
  // The flag was given as the text "yes": a value that is not a boolean is stored as 1 or 0 by
  // whether it counts as true.
  EXPECT_EQ(b[28], 1);
  EXPECT_EQ(b[29], 2);
  EXPECT_EQ(read_le(b, 32, 4), 1u);
  EXPECT_EQ(read_le(b, 40, 8), static_cast<std::uint64_t>(-2));
  EXPECT_EQ(read_le(b, 48, 8), 4660u);
  EXPECT_EQ(text_at(b, 56, 32), zero_padded("band-7", 32));
  EXPECT_EQ(text_at(b, 88, 32), zero_padded("dev", 32));
  EXPECT_EQ(text_at(b, 120, 32), zero_padded("model", 32));
  EXPECT_EQ(text_at(b, 152, 32), zero_padded("hw1", 32));
  EXPECT_EQ(text_at(b, 184, 32), zero_padded("fw2", 32));
  EXPECT_EQ(read_le(b, 216, 2), 247u);
  // Channel counts take one byte for each of 13 kinds from 218, sample rates two bytes each from
  // 231. Imu is kind 12, so its count is at 230, the last byte before the rates, and its rate is
  // at 255.
  EXPECT_EQ(b[218 + 0], 3);   // Ppg
  EXPECT_EQ(b[218 + 11], 4);  // Quat
  EXPECT_EQ(b[218 + 12], 9);  // Imu
  EXPECT_EQ(read_le(b, 231 + 2 * 0, 2), 100u);
  EXPECT_EQ(read_le(b, 231 + 2 * 11, 2), 50u);
  EXPECT_EQ(read_le(b, 231 + 2 * 12, 2), 65535u);
  // The 13 rates end at 231 + 2 * 13 = 257, and the slots begin at 288; the 31 bytes between stay
  // zero.
  EXPECT_EQ(Bytes(b.begin() + 257, b.begin() + 288), Bytes(31, 0));

  // Slots are 48 bytes apart and chosen by type_index, so index 5 starts at 528 although this is
  // the only frame in the list.
  const std::size_t slot = 288 + 48 * 5;
  EXPECT_EQ(f64_at(b, slot + 0), 1000.0);
  EXPECT_EQ(f64_at(b, slot + 8), 0.5);
  EXPECT_EQ(read_le(b, slot + 16, 8), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_le(b, slot + 24, 4), 8u);
  EXPECT_EQ(b[slot + 28], 5);
  EXPECT_EQ(b[slot + 29], 8);
  EXPECT_EQ(b[slot + 30], 2);
  EXPECT_EQ(b[slot + 31], 24);
  EXPECT_EQ(b[slot + 32], 1);
  EXPECT_EQ(read_le(b, slot + 36, 2), 16u);
  EXPECT_EQ(read_le(b, slot + 38, 2), 4u);
  // Everything outside the fields written is zero: other slots, reserved runs and the tail.
  Bytes rest = b;
  // 88 + 200 is 288, everything before the slots. In the slot just 40 of the 48 bytes are cleared,
  // so its last 8 must already be zero.
  for (std::size_t i = 0; i < 88 + 200; ++i) rest[i] = 0;
  for (std::size_t i = slot; i < slot + 40; ++i) rest[i] = 0;
  EXPECT_EQ(rest, Bytes(1024, 0));
}

TEST(EncodeBinConfig, ClampsIntegersToTheirFields) {
  struct Case {
    const char* value;
    std::uint8_t expected;
  };
  // The field is one unsigned byte. Numbers, and texts that read as numbers, lose their fraction
  // and are held to 0..255, so 300 gives 255 and " -3 " gives 0. What cannot be read as a number
  // gives 0 and does not throw.
  const Case ppg_cases[] = {{"300", 255}, {"-5", 0},    {"2.9", 2},  {R"("7")", 7},   {R"(" -3 ")", 0},
                            {R"("seven")", 0}, {"true", 1}, {"null", 0}, {"[1]", 0}, {R"("99999999999999999999999")", 255}};
  for (const auto& c : ppg_cases) {
    const Bytes b = encode(std::string(R"({"ppg_model": )") + c.value + "}");
    EXPECT_EQ(b[29], c.expected) << c.value;
  }
  // This is 2^63, one more than a signed 64-bit field holds: it must stop at the maximum, not wrap
  // to the minimum.
  EXPECT_EQ(read_le(encode(R"({"feature_map": 9223372036854775808})"), 40, 8), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(read_le(encode(R"({"feature_map": -1e300})"), 40, 8), 0x8000000000000000u);
  EXPECT_EQ(read_le(encode(R"({"chip_type": null})"), 32, 4), 0u) << "present but null is 0, not -1";
  EXPECT_EQ(read_le(encode(R"({"MTUSize": 1})"), 216, 2), 0u) << "top-level keys are not device info";

  const auto mask_of = [](std::string_view v) {
    return read_le(encode(std::string(R"({"signal_frames": [{"type_index": 0, "channel_mask": )") + std::string(v) +
                          "}]}"),
                   288 + 16, 8);
  };
  // The mask is unsigned, so -1 is held at 0; a plain cast would have set every bit. The text two
  // lines below is the 64-bit maximum with one more digit, and it stops at the maximum.
  EXPECT_EQ(mask_of("-1"), 0u);
  EXPECT_EQ(mask_of("1e30"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(mask_of(R"("184467440737095516150")"), std::numeric_limits<std::uint64_t>::max());

  // JSON text cannot spell NaN or infinity, so these values are built directly. Infinity gives 0,
  // not the upper bound 5, unlike a finite number that is too large.
  const ReplayConfig nan = std::numeric_limits<double>::quiet_NaN();
  const ReplayConfig inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(_clamp_int<std::int32_t>(nan, -5, 5), 0);
  EXPECT_EQ(_clamp_int<std::int32_t>(inf, -5, 5), 0);
  EXPECT_EQ(_clamp_int<std::int32_t>(ReplayConfig(-7.9), -100, 100), -7);
}

TEST(EncodeBinConfig, PlacesSignalFramesByTypeIndex) {
  struct Case {
    const char* type_index;
    int slot;  // -1: fills none
  };
  // There are 14 slots, 0 to 13, so 14 is the first index out of range. Null and unreadable text
  // fill no slot here, whereas in a plain integer field they become 0, which would be slot 0.
  const Case cases[] = {{"14", -1}, {"-1", -1}, {"null", -1}, {R"("x")", -1}, {"2.7", 2}, {R"("3")", 3}, {"true", 1}};
  for (const auto& c : cases) {
    const Bytes b = encode(std::string(R"({"signal_frames": [{"channel_count": 7, "type_index": )") + c.type_index +
                           "}]}");
    // Looks at all the slots, using the channel count 7 as a marker, so a frame written to a wrong
    // slot or to two slots fails as well.
    for (int i = 0; i < 14; ++i) {
      const std::size_t at = 288 + 48 * static_cast<std::size_t>(i);
      EXPECT_EQ(b[at + 29], i == c.slot ? 7 : 0) << c.type_index << " slot " << i;
      if (i == c.slot) {
        // The stored type index is the converted one: 2.7 is stored as 2.
        EXPECT_EQ(b[at + 28], i);
      }
    }
  }
  // Elements that are no maps or lack the key are skipped; for a repeated index the last one wins.
  const Bytes b = encode(R"({"signal_frames": [3, {"channel_count": 1}, {"type_index": 5, "channel_count": 1},
                                               {"type_index": 5, "channel_count": 2, "sample_rate": "250"}]})");
  EXPECT_EQ(b[288 + 48 * 5 + 29], 2);
  EXPECT_EQ(f64_at(b, 288 + 48 * 5), 250.0);
  // Slot 0 stays empty, so the frame without a type_index was dropped and not given index 0.
  EXPECT_EQ(b[288 + 29], 0);
}

TEST(EncodeBinConfig, StoresFloatsAsTheyAre) {
  // Reads the first double of slot 0, the sample rate. Floats are not clamped as integers are: a
  // NaN is kept here, while an integer field turns it into 0.
  const auto rate_of = [](std::string_view v) {
    return f64_at(encode(std::string(R"({"signal_frames": [{"type_index": 0, "sample_rate": )") + std::string(v) +
                         "}]}"),
                  288);
  };
  EXPECT_EQ(rate_of("250"), 250.0);
  EXPECT_EQ(rate_of(R"(" 12.5 ")"), 12.5);
  EXPECT_EQ(rate_of("false"), 0.0);
  EXPECT_TRUE(std::isnan(rate_of(R"("nan")")));
  // A missing rate is 0.0, but a float key that is present with null makes the encoder throw, as
  // the next test shows for k.
  EXPECT_EQ(f64_at(encode(R"({"signal_frames": [{"type_index": 0}]})"), 288), 0.0);
}

TEST(EncodeBinConfig, FailsOnlyOnValuesThatBreakTheMapsShape) {
  // Float fields are strict where integer fields fall back to 0: "fast" and null throw. So do a
  // non-empty text or list as device_info, a number as signal_frames, and a top level that is no
  // map.
  const char* failing[] = {
      R"({"signal_frames": [{"type_index": 0, "sample_rate": "fast"}]})",
      R"({"signal_frames": [{"type_index": 0, "k": null}]})",
      R"({"device_info": "text"})",
      R"({"device_info": [1]})",
      R"({"signal_frames": 3})",
      R"([1, 2])",
  };
  for (const char* f : failing) EXPECT_THROW(encode(f), std::invalid_argument) << f;
  // Empty or null device_info counts as none given. A text or a map as signal_frames is accepted
  // too, though neither holds a frame.
  const char* accepted[] = {R"({"device_info": ""})", R"({"device_info": []})", R"({"device_info": null})",
                            R"({"signal_frames": "abc"})", R"({"signal_frames": {"a": 1}})",
                            R"({"signal_frames": null})"};
  for (const char* a : accepted) EXPECT_EQ(encode(a).size(), 1024u) << a;
}

TEST(EncodeBinConfig, CutsTextsToTheirFieldsByBytes) {
  const std::string forty(40, 'n');
  Bytes b = encode_bin_config({{"device_name", forty}, {"device_mac", "not a mac, but long text"}});
  // One byte of the field is kept for the terminator, so 40 characters are cut to 31. The address
  // below is not twelve hex digits, so it is kept as written and cut to 17.
  EXPECT_EQ(text_at(b, 56, 32), forty.substr(0, 31) + '\0');
  EXPECT_EQ(text_at(b, 8, 18), std::string("not a mac, but lo") + '\0');

  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "\xE4\xB8\xAD";  // 3 bytes each
  b = encode_bin_config({{"device_info", {{"ModelName", eleven}}}});
  // Eleven characters of 3 bytes make 33 bytes. The cut at 31 keeps ten whole characters and the
  // first byte of the eleventh, so a stored text can end in ill-formed UTF-8.
  EXPECT_EQ(text_at(b, 120, 32), eleven.substr(0, 31) + '\0');

  // A value that is no text is stored as its text, null as an empty one. The result carries no
  // padding.
  EXPECT_EQ(_pack_cstr(ReplayConfig(42), 32), "42");
  EXPECT_EQ(_pack_cstr(ReplayConfig(nullptr), 32), "");
}

// Version-2 record laid out by hand: 12 kinds, sample rates at 230 + 2i.
Bytes version2_record() {
  Bytes b(1024, 0);
  // Little-endian, this gives the bytes 42 43 46 47, the same magic the encoder writes.
  put_le(b, 0, 0x47464342, 4);
  put_le(b, 4, 2, 4);
  put_text(b, 8, "11:22:33:44:55:66");
  b[26] = 2;  // any non-zero flag is true
  b[29] = 2;
  put_le(b, 32, 0xFFFFFFFF, 4);
  put_le(b, 40, 0x8000000000000001, 8);
  put_text(b, 56, "old");
  put_text(b, 88, "dev");
  put_le(b, 216, 185, 2);
  // With 12 kinds the rates start at 218 + 12 = 230, one byte earlier than in version 3. Each
  // count and rate differs from its neighbours, so reading with the wrong start gives wrong
  // numbers.
  for (int i = 0; i < 12; ++i) {
    b[218 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    put_le(b, 230 + 2 * static_cast<std::size_t>(i), 100 + static_cast<std::uint64_t>(i), 2);
  }
  put_le(b, 254, 0xFFFF, 2);  // reserved in version 2
  const std::size_t slot = 288 + 48 * 5;
  put_f64(b, slot, 500.0);
  put_le(b, slot + 16, 0xFFFFFFFFFFFFFFFF, 8);
  // As a signed 32-bit number this is -2, which the decoder must give back with its sign.
  put_le(b, slot + 24, 0xFFFFFFFE, 4);
  b[slot + 28] = 9;
  b[slot + 29] = 4;
  b[slot + 32] = 1;
  put_le(b, slot + 36, 10, 2);
  return b;
}

TEST(DecodeBinConfig, DecodesAHandBuiltVersion2Record) {
  const auto config = decode_bin_config(version2_record());
  ASSERT_TRUE(config.has_value());
  const auto& c = *config;
  EXPECT_EQ(c["version"], 2);
  EXPECT_EQ(c["device_mac"], "11:22:33:44:55:66");
  EXPECT_EQ(c["device_name"], "old");
  EXPECT_EQ(c["chip_type"], -1);
  EXPECT_EQ(c["is_universal_stream"], true);
  EXPECT_EQ(c["is_new_emg"], false);
  EXPECT_EQ(c["ppg_model"], 2);
  // Compared as a 64-bit integer: passing through a double would round this value to the minimum
  // itself.
  EXPECT_EQ(c["feature_map"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min() + 1);

  const auto& info = c["device_info"];
  // Four texts, the MTU size, and a count and a rate for each of 12 kinds: 4 + 1 + 24 = 29.
  // Version 3 adds the Imu pair and gives 31.
  EXPECT_EQ(info.size(), 29u);
  EXPECT_FALSE(info.contains("ImuChannelCount"));
  EXPECT_EQ(info["MTUSize"], 185);
  EXPECT_EQ(info["PpgChannelCount"], 1);
  EXPECT_EQ(info["PpgSampleRate"], 100);
  EXPECT_EQ(info["QuatChannelCount"], 12);
  EXPECT_EQ(info["QuatSampleRate"], 111);
  // Lookups by key cannot show order, so the first eight keys are compared as a list: a kind's
  // count comes directly before its rate.
  const std::vector<std::string> first_keys{"DeviceName", "ModelName", "HardwareVersion", "FirmwareVersion",
                                            "MTUSize", "PpgChannelCount", "PpgSampleRate", "Spo2ChannelCount"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), first_keys);

  ASSERT_EQ(c["signal_frames"].size(), 1u);
  const auto& frame = c["signal_frames"][0];
  EXPECT_EQ(frame["type_index"], 9) << "as stored, not the slot position";
  EXPECT_EQ(frame["notify_kind"], -2);
  EXPECT_EQ(frame["sample_rate"], 500.0);
  EXPECT_EQ(frame["channel_mask"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(frame["resolution_signed"], 1);
  // Unlike the flags at the top level, which come back as true or false, this one stays a number.
  EXPECT_TRUE(frame["resolution_signed"].is_number_integer());
  EXPECT_EQ(frame["k"], 0.0);
}

TEST(DecodeBinConfig, RejectsShortPayloadsAndWrongMagicSilently) {
  sensor::test::JournalCapture journal;
  const Bytes valid = encode_bin_config(ReplayConfig::object());
  // One byte short is refused although the magic and version are right. The next line has the full
  // size but no magic.
  EXPECT_FALSE(decode_bin_config(Bytes(valid.begin(), valid.end() - 1)));
  EXPECT_FALSE(decode_bin_config(Bytes(1024, 0)));
  EXPECT_FALSE(decode_bin_config({}));
  EXPECT_TRUE(journal.lines().empty());
}

TEST(DecodeBinConfig, UnsupportedVersionLogsOneWarning) {
  // These lie directly on either side of the supported versions 2 and 3. The capture is created
  // anew for each, so one warning is counted per version.
  for (const std::uint64_t version : {4, 1}) {
    sensor::test::JournalCapture journal;
    Bytes b = encode_bin_config(ReplayConfig::object());
    put_le(b, 4, version, 4);
    EXPECT_FALSE(decode_bin_config(b));
    const auto lines = journal.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[TraceStore] 不支持的 bin 配置版本: " + std::to_string(version) + "（当前支持: [2, 3]）");
  }
}

TEST(DecodeBinConfig, RoundTripGivesBackWhatTheEncoderStored) {
  const ReplayConfig original = ReplayConfig::parse(R"({
    "version": 1, "device_mac": "aa-bb-cc-dd-ee-ff", "device_name": "a name that is far too long for its field",
    "chip_type": 0, "is_universal_stream": false, "is_new_emg": true, "is_contain_qat6": false, "ppg_model": 300,
    "feature_map": 7, "notify_data_flag": -1,
    "device_info": {"DeviceName": "d", "MTUSize": 70000, "ImuChannelCount": 6, "ImuSampleRate": 200},
    "signal_frames": [{"type_index": 1, "notify_kind": 17, "sample_rate": 250.0, "channel_count": 1,
                       "package_sample_count": 10, "min_package_sample_count": 0, "package_index_length": 2,
                       "resolution_bits": 24, "resolution_signed": 1, "channel_mask": 1, "k": 0.25},
                      {"type_index": 2, "channel_count": 0, "package_sample_count": 5}]
  })");
  Bytes record = encode_bin_config(original);
  record.resize(1100, 0xAB);  // bytes after the record are not read
  const auto decoded = decode_bin_config(record);
  ASSERT_TRUE(decoded.has_value());
  const auto& d = *decoded;
  // The encoder writes its own version and ignores the 1 in the map.
  EXPECT_EQ(d["version"], 3);
  EXPECT_EQ(d["device_mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(d["device_name"], "a name that is far too long for");
  EXPECT_EQ(d["chip_type"], 0);
  EXPECT_EQ(d["is_new_emg"], true);
  EXPECT_EQ(d["ppg_model"], 255);
  EXPECT_EQ(d["notify_data_flag"], -1);
  EXPECT_EQ(d["device_info"].size(), 31u);
  // 70000 does not fit 16 bits and is held at 65535, so what comes back is the stored value, not
  // the one given.
  EXPECT_EQ(d["device_info"]["MTUSize"], 65535);
  EXPECT_EQ(d["device_info"]["ImuChannelCount"], 6);
  EXPECT_EQ(d["device_info"]["ImuSampleRate"], 200);
  // A key that was missing in the original comes back with an empty text, so the decoded map can
  // hold more keys than the one encoded.
  EXPECT_EQ(d["device_info"]["ModelName"], "");
  // The second frame has a sample count of 5 but no channels: the channel count alone decides
  // whether a slot is taken as used.
  ASSERT_EQ(d["signal_frames"].size(), 1u) << "a slot without channels does not come back";
  EXPECT_EQ(d["signal_frames"][0], original["signal_frames"][0]);

  std::vector<std::string> top_keys;
  for (const auto& [key, value] : d.items()) top_keys.push_back(key);
  EXPECT_EQ(top_keys, (std::vector<std::string>{"version", "device_mac", "device_name", "chip_type",
                                                "is_universal_stream", "feature_map", "notify_data_flag",
                                                "is_new_emg", "is_contain_qat6", "ppg_model", "device_info",
                                                "signal_frames"}));
}

TEST(UnpackCstr, StopsAtTheFirstZeroAndReplacesIllFormedUtf8) {
  struct Case {
    Bytes raw;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A zero ends the text and what follows is ignored; a field with no zero is read to its end. The
  // number of replacement characters matters: a sequence cut short gives one for all its bytes,
  // while bytes that cannot begin or continue a valid one give one each.
  const Case cases[] = {
      {{'A', 'B', 0, 'C', 'D'}, "AB"},
      {Bytes(32, 'x'), std::string(32, 'x')},
      {{0xED, 0xA0, 0x80}, fffd + fffd + fffd},  // a surrogate: each byte on its own
      {{0xF0, 0x9F, 0x98}, fffd},                // a truncated sequence: one
      {{0xC0, 0x80}, fffd + fffd},               // overlong lead: two
      {{0xE2, 0x82, 0x41}, fffd + "A"},          // the breaking byte starts again
      {{'a', 0xFF, 'b'}, "a" + fffd + "b"},
      {{0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80}, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {{0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_unpack_cstr(c.raw), c.expected);
}

TEST(ReadBinConfig, TakesOnlyTheFirstConfigRecord) {
  ScratchDir dir;
  const Bytes good = encode_bin_config({{"device_name", "good"}});
  Bytes bad = good;
  bad[0] = 0;
  const Bytes header = test::record(3, 1, Bytes(16, 0));
  // The first config record has a broken magic, so the result is empty even though a good one
  // follows: the search does not go on past it.
  EXPECT_FALSE(read_bin_config(dir.write("bad_first.bin", test::concat({header, test::record(1, 2, bad),
                                                                         test::record(1, 3, good)}))));
  // Records of other kinds before the config record are passed over.
  const auto found =
      read_bin_config(dir.write("good.bin", test::concat({header, test::record(2, 2, {1}), test::record(1, 3, good)})));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["device_name"], "good");

  sensor::test::JournalCapture journal;
  EXPECT_FALSE(read_bin_config(dir.write("none.bin", header)));
  // A missing file gives an empty result, with no exception and no log line, the same as a file
  // without a config record.
  EXPECT_FALSE(read_bin_config(dir.file("missing.bin")));
  EXPECT_TRUE(journal.lines().empty());
}

}  // namespace
}  // namespace sensor::trace_store
