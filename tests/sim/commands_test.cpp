// The command set a sensor answers, per chip family, checked against the record layouts.

#include <gtest/gtest.h>

#include "radio_fixture.hpp"

using namespace simtest;

namespace {

duver::Bytes hex(std::string_view s) {
  duver::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct Exchange {
  const char* frame;  // command byte and body
  const char* reply;  // response code, command byte, data
};

class Commands : public SimFixture {
 protected:
  // Sends one frame and returns the response as the sensor framed it, unwrapped for RFSTAR.
  duver::Bytes ask(duver::Client& c, const sim::SimSensor& s, duver::Bytes frame) {
    inbox.clear();
    command(c, s, std::move(frame));
    const auto uuid = sim::response_char(s.profile().family);
    if (s.profile().family == sim::ChipFamily::QRV) {
      EXPECT_TRUE(inbox.wait([&](const auto& n, int) { return !n.empty(); }, 2s));
      const auto notes = inbox.notes();
      return notes.empty() ? duver::Bytes{} : notes[0].bytes;
    }
    EXPECT_TRUE(inbox.wait([&](const auto& n, int) {
      const auto all = joined(n, uuid);
      return all.size() >= 2 && all.size() >= all[1] + 4u;
    }, 2s));
    const auto frames = parse_frames(joined(inbox.notes(), uuid), true);
    if (frames.size() != 1) return {};
    EXPECT_EQ(frames[0].type, 0xAA);
    EXPECT_TRUE(frames[0].check_ok);
    return frames[0].payload;
  }
  void expect_exchanges(const char* profile, std::initializer_list<Exchange> table) {
    auto s = add(profile);
    auto c = session(*s);
    for (const auto& e : table) EXPECT_EQ(ask(*c, *s, hex(e.frame)), hex(e.reply)) << profile << " frame " << e.frame;
  }
};

}  // namespace

TEST_F(Commands, QrvEmgSensorAnswersItsCommandSet) {
  expect_exchanges("qrv-emg", {
      {"00", "00 00 32"},                                      // protocol version "2"
      {"01", "00 01 00 30 00 82"},                             // EMG, gesture, IMU, concatenated frames
      {"02", "00 02 53 69 6D 45 4D 47 2D 38"},                 // "SimEMG-8"
      {"05", "00 05 01 00"},                                   // hardware 1.0
      {"08", "00 08 5A"},                                      // battery 90
      {"09", "00 09 1E"},                                      // temperature 30
      {"46", "00 46 F4 01 FF 00 10 08"},                       // EMG: 500 Hz, mask 255, 16, 8 bits
      {"3E", "00 3E E8 03 FF 00 10 0C"},                       // EMG capability
      {"3F F4 01 FF 00 80 08", "00 3F"},                       // EMG configuration accepted
      {"3F F4 01", "02 3F"},                                   // short body: BAD_PARAM
      {"85 03", "00 85"},                                      // function switch
      {"26 01", "00 26"},                                      // package numbering
      {"87 90", "00 87 00"},                                   // app mode, with a status byte
      {"89 06", "00 89 00"},                                   // app control
      {"AB", "00 AB 07 00 00 00 32 00 01"},                    // IMU capability: quaternion bit, 50 Hz
      {"AD 07 00 00 00 64 00 02", "00 AD"},                    // IMU configuration written ...
      {"AC", "00 AC 07 00 00 00 64 00 02 00 00 00 00 00 00 40 3F 39 1F 83 F3 31 38 AF 3F"},  // ... and read back
      {"A9", "00 A9 0F"},
      {"AA 03", "00 AA"},
      {"A9", "00 A9 03"},
      {"4F 80 00 00 80", "00 4F"},                             // subscription
      {"A0", "01 A0"},                                         // no EEG here: NOT_SUPPORT
      {"B6", "01 B6"},
      {"0B", "01 0B"},                                         // no such command
  });
}

TEST_F(Commands, RfstarSensorAnswersInUniversalFrames) {
  expect_exchanges("rfstar", {
      {"08", "00 08 5A"},
      {"A0", "00 A0 FA 00 FF 00 00 00 00 00 00 00 0A 18 47 3E 0A 32 5D E3 96 3F"},  // EEG 250 Hz, 8 ch, 10, 24 bits
      {"A6", "00 A6 03 08 0A 18"},                                                 // 250 and 500 Hz, 8 channels
      {"A2", "00 A2 FA 00 01 00 0A 18 47 3E 0A 32 5D E3 96 3F"},
      {"A7", "00 A7 03 01 0A 18"},
      {"B3", "00 B3 32 00 01 00 05 18 00 00 00 00 00 00 F0 3F"},  // breathing 50 Hz, 5, 24 bits, K 1.0
      {"B6", "00 B6 02 01 00 32 00 05 00 00 00 00 00 00"},        // PPG mode 2, period 1, 50 Hz, 5
      {"B7 02 01 00 32 00 04 00 00 00 00 00 00", "00 B7"},
      {"B6", "00 B6 02 01 00 32 00 04 00 00 00 00 00 00"},
      {"46", "01 46"},                                            // no EMG here
      // EEG at 500 Hz accepted; a configuration it could not stream refused, the old one kept.
      {"A1 F4 01 FF 00 00 00 00 00 00 00 0A 18 00 00 00 00 00 00 F0 3F", "00 A1"},
      {"A1 F4 01 FF 00 00 00 00 00 00 00 00 18 00 00 00 00 00 00 F0 3F", "02 A1"},  // no samples
      {"A1 F4 01 FF 00 00 00 00 00 00 00 0A 20 00 00 00 00 00 00 F0 3F", "02 A1"},  // 323-byte packets
      {"A0", "00 A0 F4 01 FF 00 00 00 00 00 00 00 0A 18 00 00 00 00 00 00 F0 3F"},
      {"AD 07 00 00 00 00 00 02", "02 AD"},                       // IMU at 0 Hz
  });
}

TEST_F(Commands, NotificationsAreCutToTheNegotiatedMtu) {
  auto p = *sim::builtin_profile("qrv-emg");
  p.mtu = 23;
  p.name = "A sensor with a long name";
  auto s = add(p);
  auto c = session(*s);
  EXPECT_EQ(c->mtu_size(), 23);
  const auto reply = ask(*c, *s, {0x02});
  EXPECT_EQ(reply, hex("00 02 41 20 73 65 6E 73 6F 72 20 77 69 74 68 20 61 20 6C 6F"));  // 20 bytes
}

TEST_F(Commands, PowerOffEndsTheLink) {
  auto s = add("qrv-velmo");
  auto c = session(*s);
  command(*c, *s, {0x1D});
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 1; }));
  EXPECT_FALSE(c->is_connected());
}

TEST_F(Commands, ConfiguredAnswerReplacesTheBuiltInOne) {
  auto p = *sim::builtin_profile("qrv-emg");
  p.replies[0x08] = sim::Reply{0x00, {0x00, 0x2A}};
  auto s = add(p);
  auto c = session(*s);
  EXPECT_EQ(ask(*c, *s, {0x08}), hex("00 08 00 2A"));
}

TEST_F(Commands, ResponsesNeedTheirNotificationSwitchedOn) {
  auto s = add("qrv-emg");
  auto c = client_for(*s);
  connect(*c);
  command(*c, *s, {0x08});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inbox.notes().empty());
}
