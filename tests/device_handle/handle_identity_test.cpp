// Who a handle is, by the forms it can be made from, and what a new handle shows.

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/device_handle/handle_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Origin = DeviceHandle::Origin;

// A complete, well-formed scan record that the tests below copy and then alter in one place. Its
// radio address differs from its MAC, so a test can tell which of the two ended up in a field, and
// the mixed-case hex text "0a1B" must decode to the bytes 0x0a and 0x1b.
WireRecord scan_record() {
  return {{"address", "AA:BB:CC:DD:EE:99"}, {"name", "EEG-7"}, {"mac", MAC}, {"rssi", -71},
          {"service_data", {{"0000fff0-0000-1000-8000-00805f9b34fb", "0a1B"}}}};
}

TEST(HandleIdentity, EachFormSuppliesNameMacAddressSignalAndServiceData) {
  duver::AdvertisementData adv;
  adv.rssi = -42;
  adv.service_data["uuid-1"] = Bytes{1, 2};
  WireRecord with_bytes = scan_record();
  // Service data may come as a byte string as well as hex text; this record carries one of each,
  // and both must end as plain bytes.
  with_bytes["service_data"]["uuid-2"] = WireRecord::binary({7, 8});

  struct Case {
    const char* what;
    Origin origin;
    detail::HandleIdentity expected;
  };
  // Each row pairs an origin with the identity it must give. Where no separate radio address is
  // supplied, the MAC fills both fields, and a lower-case MAC comes out in upper case in both. The
  // library record keeps its own path as the address and takes its signal strength and service
  // data from the advertisement. A MAC alone leaves the name empty and the signal at 0.
  const Case cases[] = {
      {"scan record (wins over the MAC given beside it)",
       {.serialized = scan_record(), .mac = "11:11:11:11:11:11"},
       {"AA:BB:CC:DD:EE:99", "EEG-7", MAC, -71, {{"0000fff0-0000-1000-8000-00805f9b34fb", Bytes{0x0a, 0x1b}}}}},
      {"scan record with a byte string",
       {.serialized = with_bytes},
       {"AA:BB:CC:DD:EE:99", "EEG-7", MAC, -71,
        {{"0000fff0-0000-1000-8000-00805f9b34fb", Bytes{0x0a, 0x1b}}, {"uuid-2", Bytes{7, 8}}}}},
      {"BLEDevice: its MAC is the radio address", {.device = sensor::BLEDevice("EMG", MAC, -50)},
       {MAC, "EMG", MAC, -50, {}}},
      {"BLEDevice without an address takes the MAC", {.device = sensor::BLEDevice("EMG", "", -50), .mac = MAC},
       {MAC, "EMG", MAC, -50, {}}},
      {"library record with its advertisement",
       {.peer = duver::DeviceRecord{"/org/bluez/hci0/dev_1", "PPG"}, .adv = adv, .mac = MAC},
       {"/org/bluez/hci0/dev_1", "PPG", MAC, -42, {{"uuid-1", Bytes{1, 2}}}}},
      {"MAC alone", {.mac = MAC}, {MAC, "", MAC, 0, {}}},
      {"MAC in lower case", {.device = sensor::BLEDevice("EMG", "aa:bb:cc:dd:ee:0f", -50)},
       {"AA:BB:CC:DD:EE:0F", "EMG", "AA:BB:CC:DD:EE:0F", -50, {}}},
  };
  for (const auto& c : cases) {
    const auto id = detail::HandleIdentity::from_origin(c.origin);
    EXPECT_EQ(id.address, c.expected.address) << c.what;
    EXPECT_EQ(id.name, c.expected.name) << c.what;
    EXPECT_EQ(id.mac, c.expected.mac) << c.what;
    EXPECT_EQ(id.rssi, c.expected.rssi) << c.what;
    EXPECT_EQ(id.service_data, c.expected.service_data) << c.what;
  }
}

TEST(HandleIdentity, FormsWithoutAMacAndMalformedScanRecordsAreRefused) {
  std::vector<std::pair<const char*, Origin>> refused = {{"nothing", Origin{}},
                                                         {"empty MAC", {.mac = ""}},
                                                         {"scan record is a list", {.serialized = WireRecord::array()}}};
  // All five keys are mandatory: each pass removes one from an otherwise valid record, so the
  // refusal can only come from that key.
  for (const char* key : {"address", "name", "mac", "rssi", "service_data"}) {
    WireRecord missing = scan_record();
    missing.erase(key);
    refused.emplace_back(key, Origin{.serialized = missing});
  }
  // Values of the wrong kind or range: 1e12 is a number but far above the 2147483647 a 32-bit int
  // can hold, and null does not pass for a nameless sensor.
  const std::pair<const char*, WireRecord> mistyped[] = {
      {"rssi", "-71"}, {"rssi", 1e12}, {"name", nullptr}, {"service_data", "0a"}, {"mac", 5}};
  for (const auto& [key, value] : mistyped) {
    WireRecord record = scan_record();
    record[key] = value;
    refused.emplace_back(key, Origin{.serialized = record});
  }
  // Hex text needs two digits for each byte, so the three digits of "0a1" are refused, as is "zz",
  // which has no hex digits.
  for (const char* hex : {"0a1", "zz", ""}) {
    WireRecord record = scan_record();
    record["service_data"]["uuid"] = hex;
    // This entry is replaced by the number 12, which is neither hex text nor a byte string.
    if (std::string(hex).empty()) record["service_data"]["uuid"] = 12;
    refused.emplace_back(hex, Origin{.serialized = record});
  }
  for (const auto& [what, origin] : refused) {
    EXPECT_THROW(detail::HandleIdentity::from_origin(origin), std::invalid_argument) << what;
  }
}

TEST(HandleIdentity, ANewHandleIsDisconnectedAndKnowsNothingYet) {
  const auto handle = DeviceHandle::create({.mac = MAC});
  EXPECT_EQ(handle->deviceState(), DeviceStateEx::Disconnected);
  EXPECT_FALSE(handle->isReady());
  EXPECT_FALSE(handle->hasInited());
  EXPECT_FALSE(handle->isDataTransfering());
  EXPECT_TRUE(handle->autoReconnect());
  // Until the worker reports a level the cached one is -1, which cannot be mistaken for an empty
  // battery at 0.
  EXPECT_EQ(handle->getBatteryLevel(), -1);
  EXPECT_EQ(handle->getDeviceInfo(), nullptr);
  const auto device = handle->BLEDevice();
  EXPECT_EQ(device.Name, "");
  EXPECT_EQ(device.Address, MAC);
  EXPECT_EQ(device.RSSI, 0);
  // Called without an argument, these return the registered callback, which tests false while none
  // is set.
  EXPECT_FALSE(handle->onStateChanged());
  EXPECT_FALSE(handle->onAutoReconnect());
}

// A sighting refreshes what its record carries: a nameless one keeps the name, one without a radio
// address or service data keeps those, so the next connect still names where the sensor is.
TEST(HandleIdentity, AScanTellsTheHandleWhereTheSensorIsAndKeepsWhatItsRecordLacks) {
  // The handle starts without a name and with its MAC as the address. The first sighting gives it
  // EEG-7 and the address ending in 99, the second moves the address to 98 but keeps the name, and
  // the third keeps that address and the service data while the signal goes from -71 through -40
  // to -33.
  const auto handle = DeviceHandle::create({.device = sensor::BLEDevice("", MAC, 0)});
  auto& core = detail::HandleAccess::core(*handle);
  core.refresh_identity(detail::HandleIdentity::from_origin({.serialized = scan_record()}));
  WireRecord nameless = scan_record();
  nameless["name"] = "";
  nameless["address"] = "AA:BB:CC:DD:EE:98";
  nameless["rssi"] = -40;
  core.refresh_identity(detail::HandleIdentity::from_origin({.serialized = nameless}));
  WireRecord bare = scan_record();
  bare["address"] = "";
  bare["service_data"] = WireRecord::object();
  bare["rssi"] = -33;
  core.refresh_identity(detail::HandleIdentity::from_origin({.serialized = bare}));
  const auto id = core.identity();
  EXPECT_EQ(id.address, "AA:BB:CC:DD:EE:98");
  EXPECT_EQ(id.name, "EEG-7");
  EXPECT_EQ(id.mac, MAC);
  EXPECT_EQ(id.service_data, (std::map<std::string, Bytes>{{"0000fff0-0000-1000-8000-00805f9b34fb", Bytes{0x0a, 0x1b}}}));
  // The public view has to show the refreshed identity too, not the device the handle was created
  // from.
  const auto device = handle->BLEDevice();
  EXPECT_EQ(device.Name, "EEG-7");
  EXPECT_EQ(device.RSSI, -33);
}

TEST(HandleIdentity, ApplicationLinesGoToTheDeviceUnderTheAppTag) {
  JournalCapture journal;
  const auto handle = DeviceHandle::create({.mac = MAC});
  handle->log("user pressed start", "w");
  handle->log("calibrated", "warning");
  handle->log("session saved");
  // A level the handle does not know must not lose the line: it is written as INFO, like a call
  // that names no level.
  handle->log("odd level", "X");
  // Registering is journalled even when the callback is null; the last check counts exactly one
  // such line.
  handle->onErrorCallback(nullptr);
  const auto lines = journal.lines();
  const auto level_of = [&](const std::string& text) {
    for (const auto& line : lines)
      if (line.text == "[App] " + text) return line.level;
    // A line that was never written yields "missing", so the comparison fails with a readable
    // value.
    return std::string("missing");
  };
  EXPECT_EQ(level_of("user pressed start"), "WARNING");
  EXPECT_EQ(level_of("calibrated"), "WARNING");
  EXPECT_EQ(level_of("session saved"), "INFO");
  EXPECT_EQ(level_of("odd level"), "INFO");
  EXPECT_EQ(journal.count_containing("[DeviceHandle] onErrorCallback registered"), 1u);
}

}  // namespace
}  // namespace sensor::test
