// Vocabulary and raw-data record codecs, against byte fixtures written from the wire layouts.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/protocol.hpp"
#include "sensor/kavrin/raw_data_records.hpp"
#include "tests/kavrin/kavrin_harness.hpp"

namespace sensor::kavrin::test {
namespace {

TEST(KavrinVocabulary, StrictConversionAndNames) {
  // member_of yields an empty result for a number that is no enumerator, so unknown wire values
  // can be told apart from known ones.
  EXPECT_FALSE(member_of<Command>(0x0B));
  EXPECT_EQ(member_of<Command>(0x47), Command::GET_GESTURE_THRESHOLD);
  EXPECT_EQ(member_of<Command>(0xFF), Command::MD_PARTIAL_DATA);
  EXPECT_FALSE(member_of<ResponseCode>(5));
  EXPECT_EQ(member_of<ResponseCode>(0xFF), ResponseCode::PARTIAL_PACKET);
  EXPECT_EQ(member_of<NotifyKind>(0xFF), NotifyKind::PARTIAL);
  // Two flags joined, 0x10000 and 0x40000, give 0x50000. That is a valid mask but not an
  // enumerator, so the strict conversion refuses it; masks have to be handled as plain integers.
  EXPECT_FALSE(member_of<DataSubscription>(DataSubscription::DNF_EEG | DataSubscription::DNF_IMPEDANCE));
  EXPECT_EQ(DataSubscription::DNF_EEG | DataSubscription::DNF_IMPEDANCE, 0x50000u);
  EXPECT_EQ(member_of<DataSubscription>(0xFFFFFFFF), DataSubscription::ALL);
  EXPECT_EQ(member_of<DataSubscription>(0x80000000), DataSubscription::DNF_CONCAT_BLE);
  // 1000 is not in the SamplingRate list, yet the EMG records below carry it, because their fs is
  // a plain number.
  EXPECT_FALSE(member_of<SamplingRate>(1000));
  // Names come back letter for letter as the enumerator is spelled, so renaming one changes this
  // text.
  EXPECT_EQ(name_of(Command::CMD_SET_FRIMWARE_FILTER_SWITCH), "CMD_SET_FRIMWARE_FILTER_SWITCH");
  EXPECT_EQ(name_of(SamplingRate::Hz_200), "Hz_200");

  // The counts pin the size of each member list. Adding or removing an enumerator means changing
  // its number here.
  EXPECT_EQ(members(EnumTag<Command>{}).size(), 71u);
  EXPECT_EQ(members(EnumTag<ResponseCode>{}).size(), 6u);
  EXPECT_EQ(members(EnumTag<DataSubscription>{}).size(), 24u);
  EXPECT_EQ(members(EnumTag<NotifyKind>{}).size(), 13u);
  EXPECT_EQ(members(EnumTag<SampleResolution>{}).size(), 4u);
  EXPECT_EQ(members(EnumTag<SamplingRate>{}).size(), 7u);
}

TEST(KavrinVocabulary, CapabilityRateMask) {
  // Only the two low bits count: bit 0 stands for 250 and bit 1 for 500. So 0x05, bits 0 and 2,
  // gives 250 alone, and 0xFC, with both low bits clear, gives an empty list. The rates come out
  // in ascending order.
  const std::vector<std::pair<std::int64_t, std::vector<int>>> cases = {
      {0, {}}, {0xFC, {}}, {1, {250}}, {0x05, {250}}, {2, {500}}, {0x06, {500}}, {3, {250, 500}}, {0xFF, {250, 500}},
  };
  for (const auto& [mask, rates] : cases) EXPECT_EQ(decode_cap_fs_bitmask(mask), rates) << "mask " << mask;
}

// Holds the encoding as a function so that it runs inside the checking loop, where a mismatch is
// reported under the case's name.
struct EncodeCase {
  std::string name;
  std::function<Bytes()> encode;
  Bytes expected;
};

// Multi-byte fields are little-endian: 500 is 0x01F4 and is written F4 01. An EEG config takes 20
// bytes: two for fs, eight for the channel mask, one each for batch and resolution, and eight for
// a double, where 1.0 ends in F0 3F. ECG has a two-byte mask and so takes 14. The wide-mask case
// sets the mask's third byte, at offset 4.
TEST(KavrinRecords, EncodeFixtures) {
  // IMU writes seven bytes: a four-byte mask, two for fs and one for batch; its two doubles, 3.0
  // and 4.0 here, are not sent. PPG writes twelve: six for the four settings, five reserved and a
  // final zero. Reserved values are padded with zeros when short and cut after the fifth when
  // long, so seven values lose 6 and 7.
  const std::vector<EncodeCase> cases = {
      {"eeg", [] { return EegRawDataConfig{500, 0xFF, 10, 24, 1.0}.to_bytes(); },
       bytes({0xF4, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"eeg default", [] { return EegRawDataConfig{}.to_bytes(); }, Bytes(20, 0)},
      {"eeg wide mask", [] { return EegRawDataConfig{0, 0x10000, 0, 0, 0.0}.to_bytes(); },
       bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ecg default", [] { return EcgRawDataConfig{}.to_bytes(); },
       bytes({0xFA, 0x00, 0x00, 0x00, 0x10, 0x18, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"emg default", [] { return EmgRawDataConfig{}.to_bytes(); }, bytes({0xF4, 0x01, 0xFF, 0x00, 0x10, 0x08})},
      {"emg 1000 Hz", [] { return EmgRawDataConfig{1000, 0x0103, 16, 8}.to_bytes(); },
       bytes({0xE8, 0x03, 0x03, 0x01, 0x10, 0x08})},
      {"emg cap default", [] { return EmgRawDataCap{}.to_bytes(); }, Bytes(6, 0)},
      {"brth default", [] { return BrthRawDataConfig{}.to_bytes(); }, Bytes(14, 0)},
      {"imu", [] { return ImuRawDataConfig{7, 100, 2, 3.0, 4.0}.to_bytes(); },
       bytes({0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02})},
      {"imu minus one", [] { return ImuRawDataConfig{-1, 0, 0}.to_bytes(); },
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00})},
      // A capability mask with bit 31 set travels as its 32 bits.
      {"imu mask bit 31", [] { return ImuRawDataConfig{0x80000007, 50, 1}.to_bytes(); },
       bytes({0x07, 0x00, 0x00, 0x80, 0x32, 0x00, 0x01})},
      {"ppg", [] { return PpgRawDataConfig{2, 1, 50, 5}.to_bytes(); },
       bytes({0x02, 0x01, 0x00, 0x32, 0x00, 0x05, 0, 0, 0, 0, 0, 0})},
      {"ppg short reserved", [] { return PpgRawDataConfig{0, 0, 0, 0, {1, 2}}.to_bytes(); },
       bytes({0, 0, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0})},
      {"ppg long reserved", [] { return PpgRawDataConfig{0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7}}.to_bytes(); },
       bytes({0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.expected) << c.name;
}

TEST(KavrinRecords, DecodeFixtures) {
  // Reads back the same bytes the encoding test expects, so the two directions are held to one
  // layout.
  EXPECT_EQ(EegRawDataConfig::from_bytes(
                bytes({0xF4, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})),
            (EegRawDataConfig{500, 0xFF, 10, 24, 1.0}));
  EXPECT_EQ(EcgRawDataConfig::from_bytes(bytes({0xF4, 0x01, 0x01, 0x00, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})),
            (EcgRawDataConfig{500, 1, 10, 24, 1.0}));
  // A capability record is four single bytes, so fs is a small code here and not a rate in hertz
  // as in the config.
  EXPECT_EQ(EegRawDataCap::from_bytes(bytes({0x03, 0x08, 0x0A, 0x18})), (EegRawDataCap{3, 8, 10, 24}));
  EXPECT_EQ(EcgRawDataCap::from_bytes(bytes({0x01, 0x01, 0x10, 0x18})), (EcgRawDataCap{1, 1, 16, 24}));
  EXPECT_EQ(EmgRawDataConfig::from_bytes(bytes({0xF4, 0x01, 0xFF, 0x00, 0x10, 0x08})), EmgRawDataConfig{});
  EXPECT_EQ(EmgRawDataCap::from_bytes(bytes({0xE8, 0x03, 0, 0, 0, 0})).fs, 1000);
  EXPECT_EQ(BrthRawDataConfig::from_bytes(bytes({0x32, 0x00, 0x01, 0x00, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})),
            (BrthRawDataConfig{50, 1, 10, 24, 1.0}));
  // A decoded IMU config has 23 bytes: the seven that are written plus two doubles, here 1.0 and
  // 0.5. The forms differ in length, so the output of to_bytes cannot be fed back into from_bytes.
  EXPECT_EQ(ImuRawDataConfig::from_bytes(bytes({0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0xF0,
                                                0x3F, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})),
            (ImuRawDataConfig{7, 100, 2, 1.0, 0.5}));
  // Thirteen bytes are given where twelve are needed. PPG accepts the surplus 0x77, and bytes 6 to
  // 10 become the five reserved values.
  const auto ppg = PpgRawDataConfig::from_bytes(bytes({0x02, 0x01, 0x00, 0x32, 0x00, 0x05, 0x0A, 0x0B, 0x0C, 0x0D,
                                                       0x0E, 0xFF, 0x77}));
  EXPECT_EQ(ppg, (PpgRawDataConfig{2, 1, 50, 5, {10, 11, 12, 13, 14}}));
  EXPECT_EQ(ppg.to_bytes().back(), 0x00);  // the trailing byte is not kept
  // The reply needs seven bytes and ignores what follows, here 0x99. With six bytes, or no reply
  // at all, the result is empty and nothing is thrown.
  EXPECT_EQ(ImuCap::from_reply(bytes({0x07, 0, 0, 0, 0x32, 0x00, 0x04, 0x99})), (ImuCap{7, 50, 4}));
  EXPECT_FALSE(ImuCap::from_reply(bytes({0x07, 0, 0, 0, 0x32, 0x00})));
  EXPECT_FALSE(ImuCap::from_reply(std::nullopt));
}

TEST(KavrinRecords, WrongLengthsFailToDecode) {
  // Lengths on either side of the right one are tried, since these records demand an exact size
  // and tolerate no surplus. The seven-byte IMU case is the form that to_bytes produces, which
  // decoding refuses. Absent data raises the same error as a wrong length.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"eeg 19", [] { EegRawDataConfig::from_bytes(Bytes(19, 0)); }},
      {"eeg 21", [] { EegRawDataConfig::from_bytes(Bytes(21, 0)); }},
      {"ecg 13", [] { EcgRawDataConfig::from_bytes(Bytes(13, 0)); }},
      {"ecg 15", [] { EcgRawDataConfig::from_bytes(Bytes(15, 0)); }},
      {"cap 3", [] { EegRawDataCap::from_bytes(Bytes(3, 0)); }},
      {"cap 5", [] { EcgRawDataCap::from_bytes(Bytes(5, 0)); }},
      {"emg 5", [] { EmgRawDataConfig::from_bytes(Bytes(5, 0)); }},
      {"emg 7", [] { EmgRawDataCap::from_bytes(Bytes(7, 0)); }},
      {"emg empty", [] { EmgRawDataConfig::from_bytes(Bytes{}); }},
      {"brth 15", [] { BrthRawDataConfig::from_bytes(Bytes(15, 0)); }},
      {"imu written form", [] { ImuRawDataConfig::from_bytes(Bytes(7, 0)); }},
      {"imu 24", [] { ImuRawDataConfig::from_bytes(Bytes(24, 0)); }},
      {"no data", [] { EegRawDataConfig::from_bytes(std::nullopt); }},
  };
  for (const auto& [name, decode] : cases) EXPECT_THROW(decode(), DecodeError) << name;

  try {
    // PPG differs from the records above: twelve bytes is a minimum, and a shorter input raises
    // InvalidValueError with both lengths in its text.
    PpgRawDataConfig::from_bytes(Bytes(11, 0));
    ADD_FAILURE() << "11 PPG bytes decoded";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "PPG config data too short: 11 bytes, expected 12");
  }
  // Absent PPG data is expected as MissingDataError, where the EEG config reports DecodeError.
  EXPECT_THROW(PpgRawDataConfig::from_bytes(std::nullopt), MissingDataError);
}

TEST(KavrinRecords, ValuesThatDoNotFitAreRefusedNotClamped) {
  // Most values lie just past what the field can hold: 65536 for two bytes, 256 for one. Refusing
  // them matters because cutting 65536 down to two bytes would send 0. The mask 0x10000 fails for
  // ECG but encodes for EEG, whose mask has eight bytes. The IMU mask accepts signed and unsigned
  // 32-bit values, so -1 and 0x80000007 encode, while 2^32 and one below INT32_MIN do not.
  const std::vector<std::pair<std::string, std::function<Bytes()>>> cases = {
      {"eeg fs 65536", [] { return EegRawDataConfig{65536}.to_bytes(); }},
      {"eeg negative fs", [] { return EegRawDataConfig{-1}.to_bytes(); }},
      {"eeg batch 256", [] { return EegRawDataConfig{0, 0, 256}.to_bytes(); }},
      {"ecg mask 0x10000", [] { return EcgRawDataConfig{250, 0x10000}.to_bytes(); }},
      {"ecg resolution 256", [] { return EcgRawDataConfig{250, 0, 16, 256}.to_bytes(); }},
      {"emg mask 65536", [] { return EmgRawDataConfig{500, 65536}.to_bytes(); }},
      {"emg batch 256", [] { return EmgRawDataConfig{500, 255, 256}.to_bytes(); }},
      {"emg negative fs", [] { return EmgRawDataConfig{-500}.to_bytes(); }},
      {"imu channel 2^32", [] { return ImuRawDataConfig{std::int64_t{1} << 32}.to_bytes(); }},
      {"imu below int32", [] { return ImuRawDataConfig{std::int64_t{INT32_MIN} - 1}.to_bytes(); }},
      {"imu fs 65536", [] { return ImuRawDataConfig{0, 65536}.to_bytes(); }},
      {"imu batch 256", [] { return ImuRawDataConfig{0, 0, 256}.to_bytes(); }},
      {"ppg reserved 256", [] { return PpgRawDataConfig{0, 0, 0, 0, {0, 256}}.to_bytes(); }},
      {"cap 256", [] { return EegRawDataCap{256}.to_bytes(); }},
  };
  // The error has to come from to_bytes or the construction just before it, as both run inside the
  // stored function.
  for (const auto& [name, encode] : cases) EXPECT_THROW(encode(), RangeError) << name;
}

}  // namespace
}  // namespace sensor::kavrin::test
