// Framing and advertisements held to byte fixtures written from the protocol's layouts.

#include <gtest/gtest.h>

#include "radio_fixture.hpp"
#include "sim/framing.hpp"
#include "sim/profile.hpp"

using simtest::bytes;

// A universal frame is the type, a length that counts the payload only, the payload and a two-byte
// check over the payload. For 00 08 5A the Modbus CRC is 0x3BF6, which stands in the frame as 3B
// F6.
TEST(Framing, UniversalResponseFramesCarryTheModbusCheckLowByteFirst) {
  // Battery 90: response code 0, command 0x08, one data byte.
  EXPECT_EQ(sim::universal_frame(sim::kResponseFrame, bytes({0x00, 0x08, 0x5A})),
            bytes({0xAA, 0x03, 0x00, 0x08, 0x5A, 0x3B, 0xF6}));
  // Empty acknowledgement of the subscription command.
  EXPECT_EQ(sim::universal_frame(sim::kResponseFrame, bytes({0x00, 0x4F})), bytes({0xAA, 0x02, 0x00, 0x4F, 0x44, 0x40}));
}

// The CRC-8 uses polynomial 0x07 and starts at 0: 01 gives 07, 07 xor 02 is 05, and 05 gives 1B.
TEST(Framing, ConcatenatedFrameEndsWithCrc8OfThePayload) {
  EXPECT_EQ(sim::concat_frame(bytes({0x01, 0x02})), bytes({0x55, 0x02, 0x01, 0x02, 0x1B}));
}

// The length field is one byte, so 255 is the largest payload; 256 would wrap to 0.
TEST(Framing, OversizedPayloadIsRefused) {
  EXPECT_THROW(sim::concat_frame(duver::Bytes(256, 0)), std::length_error);
  EXPECT_THROW(sim::universal_frame(sim::kDataFrame, duver::Bytes(256, 0)), std::length_error);
}

// Ten bytes cut at 4 give 4, 4 and 2: the last piece is not padded, and empty input gives no
// notification.
TEST(Framing, StreamIsCutAtTheNotificationSize) {
  const auto notes = sim::cut_notifications(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 4);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], bytes({1, 2, 3, 4}));
  EXPECT_EQ(notes[2], bytes({9, 10}));
  EXPECT_TRUE(sim::cut_notifications({}, 4).empty());
}

TEST(Advertisement, QrvCarriesItsMacInOrderUnderFfd0) {
  auto p = *sim::builtin_profile("qrv-emg");
  p.mac = "0A:1B:2C:3D:4E:5F";
  const auto adv = p.advertisement();
  EXPECT_FALSE(adv.local_name.empty());
  EXPECT_EQ(adv.service_uuids, std::vector<std::string>{"0000ffd0-0000-1000-8000-00805f9b34fb"});
  ASSERT_EQ(adv.service_data.size(), 1u);
  EXPECT_EQ(adv.service_data.at("0000ffd0-0000-1000-8000-00805f9b34fb"), bytes({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
}

TEST(Advertisement, RfstarListsFfd0AndCarriesItsMacReversedUnder1812) {
  auto p = *sim::builtin_profile("rfstar");
  p.mac = "11:22:33:44:55:66";
  const auto adv = p.advertisement();
  // Searched for and not compared whole, so the profile may list further services.
  EXPECT_NE(std::find(adv.service_uuids.begin(), adv.service_uuids.end(), "0000ffd0-0000-1000-8000-00805f9b34fb"),
            adv.service_uuids.end());
  ASSERT_EQ(adv.service_data.size(), 1u);
  EXPECT_EQ(adv.service_data.at("00001812-0000-1000-8000-00805f9b34fb"), bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(Advertisement, MalformedMacIsRefused) {
  auto p = *sim::builtin_profile("qrv-emg");
  // In turn: empty, an octet short, a digit short, wrong separators, digits that are not hex, a
  // trailing colon.
  for (const char* mac : {"", "11:22:33:44:55", "11:22:33:44:55:6", "11-22-33-44-55-66", "11:22:33:44:55:GG", "11:22:33:44:55:66:"}) {
    p.mac = mac;
    EXPECT_THROW(p.mac_bytes(), std::invalid_argument) << mac;
  }
}
