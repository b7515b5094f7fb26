/*
 * Checks the step from a raw advertisement to a published scan record: which service data yields
 * the MAC, how the record is laid out, and which advertisers count as a match. The functions are
 * called directly on hand-built advertisements, so no loop, radio or worker takes part.
 */
#include "sensor/radio_worker/scan_record.hpp"

#include <gtest/gtest.h>

namespace sensor {
namespace {

const std::string QRV(SERVICE_GUID);
const std::string RFSTAR(RFSTAR_SERVICE_GUID);

// One row of the MAC table; nullopt in `mac` means that no MAC is found and so no record is made.
struct MacCase {
  const char* what;
  std::map<std::string, duver::Bytes> service_data;
  std::optional<std::string> mac;
};

TEST(ScanRecord, MacComesFromTheServiceData) {
  const duver::Bytes six{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const std::vector<MacCase> cases = {
      {"QRV bytes in order", {{QRV, six}}, "11:22:33:44:55:66"},
      {"RFSTAR bytes reversed", {{RFSTAR, six}}, "66:55:44:33:22:11"},
      {"QRV decides when both are there", {{QRV, six}, {RFSTAR, {0x01, 0x02}}}, "11:22:33:44:55:66"},
      {"leading zeros kept", {{QRV, {0x0A, 0x01, 0x00, 0xFF, 0xB0, 0x0C}}}, "0A:01:00:FF:B0:0C"},
      {"eight bytes name no device", {{QRV, {1, 2, 3, 4, 5, 6, 7, 8}}}, std::nullopt},
      {"five bytes name no device", {{RFSTAR, {1, 2, 3, 4, 5}}}, std::nullopt},
      {"empty QRV entry", {{QRV, {}}}, std::nullopt},
      {"a QRV entry of the wrong length decides", {{QRV, {1, 2}}, {RFSTAR, six}}, std::nullopt},
      {"other services only", {{"0000180f-0000-1000-8000-00805f9b34fb", six}}, std::nullopt},
      {"no service data", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    duver::AdvertisementData adv;
    adv.service_data = c.service_data;
    // The address "E1" is no MAC, so an expected value can only have come from the service data.
    EXPECT_EQ(_extract_mac({"E1", "S1"}, adv), c.mac) << c.what;
    EXPECT_EQ(_serialize_device({"E1", "S1"}, adv).has_value(), c.mac.has_value()) << c.what;
  }
}

TEST(ScanRecord, RecordHasSixKeysInOrderWithLowerCaseHexServiceData) {
  duver::AdvertisementData adv;
  adv.rssi = -61;
  adv.service_uuids = {RFSTAR, QRV};
  // Written QRV first but expected RFSTAR first, because the map hands out its entries in key
  // order; the service UUID list keeps the advertised order.
  adv.service_data = {{QRV, {0xAB, 0x01, 0x0C, 0x0D, 0x0E, 0x0F}}, {RFSTAR, {0xFF}}};
  const auto record = _serialize_device({"E1:E2:E3:E4:E5:E6", "Sensor 1"}, adv);
  ASSERT_TRUE(record);
  const WireRecord expected = {{"address", "E1:E2:E3:E4:E5:E6"},
                           {"name", "Sensor 1"},
                           {"rssi", -61},
                           {"mac", "AB:01:0C:0D:0E:0F"},
                           {"service_uuids", {RFSTAR, QRV}},
                           {"service_data", {{RFSTAR, "ff"}, {QRV, "ab010c0d0e0f"}}}};
  EXPECT_EQ(*record, expected);
  // Compares the text as well, which pins the order of the keys and the letter case: upper for the
  // MAC, lower for the hex.
  EXPECT_EQ(record->dump(), expected.dump()) << "key order";
  EXPECT_NO_THROW(make_message("devices", {{"devices", WireRecord::array({*record})}}));
}

TEST(ScanRecord, MatchNeedsANameAndTheQrvService) {
  duver::AdvertisementData qrv, rfstar_only;
  // QRV stands second in the list, so a match may not depend on its position. No service data is
  // set, so matching needs no MAC either.
  qrv.service_uuids = {RFSTAR, QRV};
  rfstar_only.service_uuids = {RFSTAR};
  EXPECT_TRUE(_match_device({"E1", "S1"}, qrv));
  EXPECT_FALSE(_match_device({"E1", ""}, qrv));
  EXPECT_FALSE(_match_device({"E1", "S1"}, rfstar_only));
  EXPECT_FALSE(_match_device({"E1", "S1"}, duver::AdvertisementData{}));
}

}  // namespace
}  // namespace sensor
