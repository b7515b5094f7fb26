// The command set: query decoding, control frames and record commands, against a scripted client.

#include <gtest/gtest.h>

#include "sensor/kavrin/errors.hpp"
#include "tests/kavrin/kavrin_harness.hpp"

namespace sensor::kavrin::test {
namespace {

// A reply to `cmd` with `data`; nullopt scripts a failed write instead.
void answer(Harness& h, Command cmd, std::optional<Bytes> data) {
  if (data) {
    h.reply(cmd, {ok_reply(cmd, *data)});
  } else {
    // The failing step stays in the script until it is cleared, so a loop over cases has to empty
    // the writes before its next round.
    h.edit([cmd](Script& s) { s.writes[value_of(cmd)] = Step::fail; });
  }
}

TEST(KavrinCommands, NumberQueries) {
  struct Case {
    Command cmd;
    std::optional<Bytes> data;
    std::optional<std::int64_t> expected;  // nullopt: the reply does not decode
  };
  // Battery and temperature are read as unsigned big-endian numbers of any length that fits: 01 00
  // is 256. Eight FF bytes exceed the signed 64-bit range and must fail to decode, since wrapping
  // to -1 would look like the value for a missing reply. The feature map is little-endian, so 00
  // 20 40 00 is 0x402000, and its empty reply gives 0 instead of -1.
  const std::vector<Case> cases = {
      {Command::GET_BATTERY_LEVEL, bytes({0x5A}), 90},
      {Command::GET_BATTERY_LEVEL, bytes({0x00, 0x5A}), 90},
      {Command::GET_BATTERY_LEVEL, bytes({0x01, 0x00}), 256},
      {Command::GET_BATTERY_LEVEL, Bytes{}, -1},
      {Command::GET_BATTERY_LEVEL, std::nullopt, -1},
      {Command::GET_TEMPERATURE, bytes({0xFF}), 255},
      {Command::GET_TEMPERATURE, Bytes{}, -1},
      {Command::GET_BATTERY_LEVEL, bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), INT64_MAX},
      {Command::GET_BATTERY_LEVEL, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},  // not -1
      {Command::GET_TEMPERATURE, bytes({0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
      {Command::GET_TEMPERATURE, bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
      {Command::GET_FEATURE_MAP, bytes({0x40}), 0x40},
      {Command::GET_FEATURE_MAP, bytes({0x00, 0x20, 0x40, 0x00}), 0x402000},
      {Command::GET_FEATURE_MAP, Bytes{}, 0},
  };
  Harness h;
  h.connect();
  for (const auto& c : cases) {
    answer(h, c.cmd, c.data);
    // Stays empty when the getter throws DecodeError, which is how a case with no expected value
    // passes. An exception of another type leaves the test body and fails it.
    std::optional<std::int64_t> got;
    try {
      if (c.cmd == Command::GET_FEATURE_MAP)
        got = static_cast<std::int64_t>(h.call(h.kavrin->get_feature_map()));
      else if (c.cmd == Command::GET_TEMPERATURE)
        got = h.call(h.kavrin->get_temperature());
      else
        got = h.call(h.kavrin->get_battery_level());
    } catch (const DecodeError&) {
    }
    EXPECT_EQ(got, c.expected) << name_of(c.cmd) << " with " << (c.data ? c.data->size() : -1) << " bytes";
    // Without this, the case that scripts a failed write would make the later cases for the same
    // command fail too.
    h.edit([](Script& s) { s.writes.clear(); });
  }
}

TEST(KavrinCommands, TextQueries) {
  struct Case {
    std::optional<Bytes> data;
    std::optional<std::string> expected;  // nullopt: the query fails
  };
  // Text is decoded as strict UTF-8, so a malformed sequence is an error and is not replaced. A
  // NUL byte belongs to the text, which is why that expected string is built with an explicit
  // length. An empty reply is an empty name, while a failed write throws.
  const std::vector<Case> cases = {
      {bytes({0x41, 0x42}), "AB"},
      {bytes({0x41, 0x00}), std::string("A\0", 2)},
      {bytes({0xC3, 0xA9}), "\xC3\xA9"},
      {bytes({0xE5, 0x90, 0x8D}), "\xE5\x90\x8D"},
      {Bytes{}, ""},
      {bytes({0xC3, 0x28}), std::nullopt},       // broken sequence
      {bytes({0xC0, 0x80}), std::nullopt},       // overlong form
      {bytes({0xED, 0xA0, 0x80}), std::nullopt}, // surrogate
      {std::nullopt, std::nullopt},              // failed write
  };
  Harness h;
  h.connect();
  for (const auto& c : cases) {
    answer(h, Command::GET_DEVICE_NAME, c.data);
    if (c.expected) {
      EXPECT_EQ(h.call(h.kavrin->get_device_name()), *c.expected);
    } else {
      // EXPECT_THROW also accepts types derived from the one it names, so this covers both
      // undecodable text and a missing reply without telling them apart.
      EXPECT_THROW(h.call(h.kavrin->get_device_name()), KavrinError);
    }
    h.edit([](Script& s) { s.writes.clear(); });
  }
}

TEST(KavrinCommands, HardwareRevision) {
  // The first two bytes are printed in decimal with a dot between them, so 01 0A is 1.10 and not
  // 1.A. A third byte is ignored, a single byte stands without a dot, and no bytes at all give
  // "0".
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {bytes({0x01, 0x0A}), "1.10"}, {bytes({0x03, 0x04, 0x05}), "3.4"}, {bytes({0x02}), "2"},
      {bytes({0x00, 0x00}), "0.0"},  {Bytes{}, "0"},
  };
  Harness h;
  h.connect();
  for (const auto& [data, expected] : cases) {
    answer(h, Command::GET_HW_REVISION, data);
    EXPECT_EQ(h.call(h.kavrin->get_hardware_revision()), expected);
  }
  // A failed write is not treated like an empty reply: the query throws and does not fall back to
  // "0".
  answer(h, Command::GET_HW_REVISION, std::nullopt);
  EXPECT_THROW(h.call(h.kavrin->get_hardware_revision()), MissingDataError);
}

TEST(KavrinCommands, ControlFrames) {
  struct Case {
    std::string call;
    std::function<asio::awaitable<std::optional<Bytes>>(Kavrin&)> run;
    Bytes frame;
  };
  // Each frame is the command byte followed by its arguments. One-byte arguments keep their low
  // eight bits, so 0x1FF is sent as FF, -1 as FF and 256 as 00. In the app control, stop outranks
  // open and open outranks close: open with close sends 06, and all three send 04. Rates are
  // little-endian, so the EMG default of 500 is F4 01. The two 9.0 values of the IMU configuration
  // do not appear in its frame.
  const std::vector<Case> cases = {
      {"set_led(true)", [](Kavrin& k) { return k.set_led(true); }, bytes({0x25, 0x01})},
      {"set_led(false)", [](Kavrin& k) { return k.set_led(false); }, bytes({0x25, 0x00})},
      {"set_motor(1)", [](Kavrin& k) { return k.set_motor(1); }, bytes({0x24, 0x01})},
      {"set_package_id(2)", [](Kavrin& k) { return k.set_package_id(2); }, bytes({0x26, 0x00})},
      {"set_function_switch(3)", [](Kavrin& k) { return k.set_function_switch(3); }, bytes({0x85, 0x03})},
      {"set_function_switch(0x1FF)", [](Kavrin& k) { return k.set_function_switch(0x1FF); }, bytes({0x85, 0xFF})},
      {"set_log_level(-1)", [](Kavrin& k) { return k.set_log_level(-1); }, bytes({0x21, 0xFF})},
      {"set_firmware_filter_switch(256)", [](Kavrin& k) { return k.set_firmware_filter_switch(256); },
       bytes({0xAA, 0x00})},
      {"set_tavelo_mode(7)", [](Kavrin& k) { return k.set_tavelo_mode(7); }, bytes({0x87, 0x90})},
      {"app_control open", [](Kavrin& k) { return k.set_tavelo_app_control(true, false, false); }, bytes({0x89, 0x06})},
      {"app_control close", [](Kavrin& k) { return k.set_tavelo_app_control(false, true, false); }, bytes({0x89, 0x05})},
      {"app_control stop", [](Kavrin& k) { return k.set_tavelo_app_control(false, false, true); }, bytes({0x89, 0x04})},
      {"app_control open+close", [](Kavrin& k) { return k.set_tavelo_app_control(true, true, false); },
       bytes({0x89, 0x06})},
      {"app_control all", [](Kavrin& k) { return k.set_tavelo_app_control(true, true, true); }, bytes({0x89, 0x04})},
      {"emg default", [](Kavrin& k) { return k.set_emg_raw_data_config(); },
       bytes({0x3F, 0xF4, 0x01, 0xFF, 0x00, 0x10, 0x08})},
      {"ecg default", [](Kavrin& k) { return k.set_ecg_raw_data_config(EcgRawDataConfig{}); },
       bytes({0xA3, 0xFA, 0x00, 0x00, 0x00, 0x10, 0x18, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"imu", [](Kavrin& k) { return k.set_imu_raw_data_config(ImuRawDataConfig{7, 100, 2, 9.0, 9.0}); },
       bytes({0xAD, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02})},
      {"ppg", [](Kavrin& k) { return k.set_ppg_raw_data_config(PpgRawDataConfig{2, 1, 50, 5}); },
       bytes({0xB7, 0x02, 0x01, 0x00, 0x32, 0x00, 0x05, 0, 0, 0, 0, 0, 0})},
  };
  Harness h;
  h.connect();
  for (const auto& c : cases) {
    // One harness serves all the cases and its list of writes keeps growing, so each case is
    // checked against the count before it.
    const std::size_t before = h.client().writes().size();
    // The command is taken from the first byte of the expected frame, so a new case needs no
    // separate command. That byte must belong to a known command, because the lookup result is
    // dereferenced unchecked.
    h.reply(*member_of<Command>(c.frame[0]), {ok_reply(*member_of<Command>(c.frame[0]), bytes({0x00}))});
    // The one-byte reply has to come back unchanged, which shows that a setter returns the reply's
    // data.
    EXPECT_EQ(h.call(c.run(*h.kavrin)), bytes({0x00})) << c.call;
    ASSERT_EQ(h.client().writes().size(), before + 1) << c.call;
    EXPECT_EQ(h.client().writes().back().frame, c.frame) << c.call;
  }
}

TEST(KavrinCommands, NothingIsWrittenForRefusedArguments) {
  Harness h;
  h.connect();
  // With all three flags false there is no action to send.
  EXPECT_THROW(h.call(h.kavrin->set_tavelo_app_control(false, false, false)), CommandError);
  // 65536 is one more than the 16-bit field can hold. Unlike the one-byte switches above,
  // configuration fields are range-checked and not cut down.
  EXPECT_THROW(h.call(h.kavrin->set_emg_raw_data_config(EmgRawDataConfig{500, 65536})), RangeError);
  EXPECT_THROW(h.call(h.kavrin->set_eeg_raw_data_config(EegRawDataConfig{0, 0, 256})), RangeError);
  // The refusal has to come before the request is sent, or the sensor would see a command that the
  // caller was told had failed.
  EXPECT_TRUE(h.client().writes().empty());
}

TEST(KavrinCommands, PowerOffWaitsForNothing) {
  Harness h;
  h.connect();
  // No reply is scripted: a wait would run into the 10 s reply bound and fail the test's bound.
  const auto started = std::chrono::steady_clock::now();
  h.call(h.kavrin->power_off());
  h.call(h.kavrin->system_reset());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Returning quickly would also fit a command that never went out, so both frames are checked as
  // well.
  ASSERT_EQ(h.client().writes().size(), 2u);
  EXPECT_EQ(h.client().writes()[0].frame, bytes({0x1D}));
  EXPECT_EQ(h.client().writes()[1].frame, bytes({0x1F}));
}

TEST(KavrinCommands, EmptyAndMissingReplies) {
  Harness h;
  h.connect();
  // A NOT_SUPPORT answer without data: getters fail to decode, setters hand back the empty data.
  for (Command cmd : {Command::GET_EMG_RAWDATA_CONFIG, Command::CMD_GET_EEG_CONFIG, Command::SET_EMG_RAWDATA_CONFIG,
                      Command::CMD_GET_PPG_CONFIG, Command::CMD_GET_IMU_CONFIG, Command::CMD_GET_IMU_CAP,
                      Command::CMD_GET_FRIMWARE_FILTER_SWITCH})
    h.reply(cmd, {bytes({0x01, value_of(cmd)})});
  EXPECT_THROW(h.call(h.kavrin->get_emg_raw_data_config()), DecodeError);
  EXPECT_THROW(h.call(h.kavrin->get_eeg_raw_data_config()), DecodeError);
  // The setter passes the empty data on without decoding it, so the refusal by the sensor does not
  // raise an error here.
  EXPECT_EQ(h.call(h.kavrin->set_emg_raw_data_config()), Bytes{});
  try {
    h.call(h.kavrin->get_ppg_raw_data_config());
    ADD_FAILURE() << "empty PPG reply decoded";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "PPG config data too short: 0 bytes, expected 12");
  }
  EXPECT_THROW(h.call(h.kavrin->get_imu_raw_data_config()), DecodeError);
  // Empty data means "no capability" here and gives nullopt, whereas the IMU configuration just
  // above treats it as an error.
  EXPECT_EQ(h.call(h.kavrin->get_imu_cap_data_config()), std::nullopt);
  EXPECT_THROW(h.call(h.kavrin->get_firmware_filter_switch()), MissingDataError);

  // Failed writes.
  h.edit([](Script& s) {
    // The bytes are the commands of the six calls below. The replies scripted above are still in
    // place, but a failed write ends the request before any of them is used.
    for (std::uint8_t cmd : {0x46, 0x3F, 0xB6, 0xAC, 0xAB, 0xA9}) s.writes[cmd] = Step::fail;
  });
  // The EMG getter reports a missing reply and an empty one with the same DecodeError. The PPG
  // getter keeps them apart: InvalidValueError for empty data, MissingDataError for no reply.
  EXPECT_THROW(h.call(h.kavrin->get_emg_raw_data_config()), DecodeError);
  EXPECT_EQ(h.call(h.kavrin->set_emg_raw_data_config()), std::nullopt);
  EXPECT_THROW(h.call(h.kavrin->get_ppg_raw_data_config()), MissingDataError);
  // Nullopt stands for no reply, while the empty reply to the same getter threw above.
  EXPECT_EQ(h.call(h.kavrin->get_imu_raw_data_config()), std::nullopt);
  EXPECT_EQ(h.call(h.kavrin->get_imu_cap_data_config()), std::nullopt);
  EXPECT_THROW(h.call(h.kavrin->get_firmware_filter_switch()), MissingDataError);
}

TEST(KavrinCommands, RecordGettersDecodeReplies) {
  Harness h;
  h.connect();
  h.reply(Command::CMD_GET_EEG_CONFIG,
          {ok_reply(Command::CMD_GET_EEG_CONFIG,
                    bytes({0xF4, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x18, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}))});
  h.reply(Command::CMD_GET_ECG_CAP, {ok_reply(Command::CMD_GET_ECG_CAP, bytes({0x03, 0x01, 0x10, 0x18}))});
  // The channel mask is the first four bytes in little-endian order, 07 00 00 80, which is
  // 0x80000007. The rate follows as 32 00, which is 50.
  h.reply(Command::CMD_GET_IMU_CAP, {ok_reply(Command::CMD_GET_IMU_CAP, bytes({0x07, 0, 0, 0x80, 0x32, 0x00, 0x04}))});
  h.reply(Command::CMD_GET_FRIMWARE_FILTER_SWITCH, {ok_reply(Command::CMD_GET_FRIMWARE_FILTER_SWITCH, bytes({0x0F, 0x01}))});
  // A failure code with data of the right length still decodes.
  h.reply(Command::GET_EMG_RAWDATA_CONFIG, {bytes({0x03, 0x46, 0xF4, 0x01, 0xFF, 0x00, 0x10, 0x08})});

  // The 20 bytes split into a 16-bit rate (F4 01 is 500), a 64-bit channel mask of 0xFF, the
  // single bytes 10 and 24, and a little-endian double whose last bytes F0 3F make it 1.0.
  EXPECT_EQ(h.call(h.kavrin->get_eeg_raw_data_config()), (EegRawDataConfig{500, 0xFF, 10, 24, 1.0}));
  // The rate field of a capability is a bitmask: the two low bits of 0x03 stand for 250 and 500.
  EXPECT_EQ(decode_cap_fs_bitmask(h.call(h.kavrin->get_ecg_raw_data_cap()).fs), (std::vector<int>{250, 500}));
  const auto cap = h.call(h.kavrin->get_imu_cap_data_config());
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->channel_mask, 0x80000007u);
  // The reply has two bytes, 0F 01, and the switch value is the first of them.
  EXPECT_EQ(h.call(h.kavrin->get_firmware_filter_switch()), 15);
  // The data matches the default configuration, the same six bytes that the default EMG setter
  // sends in the control-frame test.
  EXPECT_EQ(h.call(h.kavrin->get_emg_raw_data_config()), EmgRawDataConfig{});
  // The capability mask goes back into the configuration unchanged, bit 31 included.
  h.reply(Command::CMD_SET_IMU_CONFIG, {ok_reply(Command::CMD_SET_IMU_CONFIG)});
  h.call(h.kavrin->set_imu_raw_data_config(ImuRawDataConfig{cap->channel_mask, cap->samp_rate, 2}));
  // Bit 31 of the mask shows as 80 in its fourth byte. The closing 02 is the value passed in the
  // call, not the 04 from the capability reply.
  EXPECT_EQ(h.client().writes().back().frame, bytes({0xAD, 0x07, 0x00, 0x00, 0x80, 0x32, 0x00, 0x02}));
}

}  // namespace
}  // namespace sensor::kavrin::test
