// Device descriptions: DeviceInfo by name and as CBOR, chip type and state enums.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/peer_record/ble_device.hpp"
#include "sensor/peer_record/device_info.hpp"
#include "sensor/peer_record/device_state_ex.hpp"

using json = nlohmann::ordered_json;
using sensor::DeviceInfo;

namespace {

// Checks device descriptions through their name-keyed JSON view, and the chip and state enums
// through their numbers and names. The DeviceInfo tests start from a default object, write fields
// with set, apply or from_json, and read them back with to_json, get or the members themselves.
// The two name predicates here tell the tests which JSON type a field must have; a field matching
// neither must hold an integer.
bool is_text_field(const std::string& name) {
  return name == "DeviceName" || name == "ModelName" || name == "HardwareVersion" || name == "FirmwareVersion";
}

bool is_double_field(const std::string& name) {
  return name.ends_with("SampleRate") || name == "ConnectionIntervalMs";
}

}  // namespace

TEST(DeviceInfo, DefaultsCoverAllThirtySevenFields) {
  const json fields = DeviceInfo{}.to_json();
  ASSERT_EQ(fields.size(), 37u);
  EXPECT_EQ(fields.begin().key(), "DeviceName");
  EXPECT_EQ(fields.back(), 0);  // SupervisionTimeoutMs closes the table
  for (const auto& [name, value] : fields.items()) {
    if (is_text_field(name)) {
      EXPECT_EQ(value, "") << name;
    } else if (name == "PeripheralLatency") {
      EXPECT_EQ(value, -1);
    } else {
      // JSON numbers compare equal across integer and float, so 0 matches 0.0 as well; the next
      // check is what pins the type.
      EXPECT_EQ(value, 0) << name;
      EXPECT_EQ(value.is_number_float(), is_double_field(name)) << name;
    }
  }
}

TEST(DeviceInfo, ApplyByNameSkipsUnknownNames) {
  DeviceInfo info;
  info.apply(json{{"MTUSize", 247}, {"bogus", 1}});
  EXPECT_EQ(info.MTUSize, 247);
  EXPECT_FALSE(DeviceInfo::has_field("bogus"));
  EXPECT_FALSE(info.get("bogus").has_value());
  EXPECT_EQ(info.to_json().size(), 37u);

  EXPECT_TRUE(info.set("EegSampleRate", 500));  // integers are accepted by rate fields
  EXPECT_EQ(info.EegSampleRate, 500.0);
  EXPECT_EQ(*info.get("EegSampleRate"), 500.0);
  EXPECT_FALSE(info.set("mtusize", 23));  // names are case-sensitive
}

TEST(DeviceInfo, MistypedValuesAreRejectedWholesale) {
  DeviceInfo info;
  // The first case puts a valid MTUSize ahead of a mistyped name: storing fields as they are met
  // would leave 100 behind. The fourth value, 2^40, is an integer but does not fit in 32 bits.
  const json bad[] = {
      {{"MTUSize", 100}, {"DeviceName", 5}},
      {{"MTUSize", "247"}},
      {{"MTUSize", 247.5}},
      {{"MTUSize", std::int64_t{1} << 40}},
      {{"PeripheralLatency", nullptr}},
      {{"EegSampleRate", true}},
  };
  for (const json& fields : bad) {
    EXPECT_THROW(info.apply(fields), std::invalid_argument) << fields.dump();
  }
  EXPECT_THROW(info.apply(json::array({1, 2})), std::invalid_argument);
  // All the bad inputs went to the same object, so a partial write by one of them would still show
  // here.
  EXPECT_EQ(info.to_json(), DeviceInfo{}.to_json());
}

TEST(DeviceInfo, CborRoundTripKeepsEveryFieldAndType) {
  DeviceInfo info;
  const json defaults = DeviceInfo{}.to_json();
  int i = 1;
  for (const auto& [name, value] : defaults.items()) {
    // The counter gives each number field its own value, so two swapped fields would show. The
    // half keeps rates non-integral, for example 5.5, and the prefix puts multi-byte UTF-8 through
    // CBOR.
    json v = is_text_field(name) ? json("设备 " + name) : is_double_field(name) ? json(i + 0.5) : json(i);
    ASSERT_TRUE(info.set(name, v)) << name;
    ++i;
  }
  info.PeripheralLatency = -3;
  info.ConnectionIntervalMs = 7.5;

  const json sent = info.to_json();
  const json received = json::from_cbor(json::to_cbor(sent));
  const DeviceInfo back = DeviceInfo::from_json(received);
  EXPECT_EQ(back.to_json(), sent);
  EXPECT_EQ(back.PeripheralLatency, -3);
  EXPECT_EQ(back.ConnectionIntervalMs, 7.5);
  // Equality alone would miss a rate that came back as an integer of the same value, so the
  // decoded types are checked too.
  for (const auto& [name, value] : received.items()) {
    EXPECT_EQ(value.is_string(), is_text_field(name)) << name;
    EXPECT_EQ(value.is_number_float(), is_double_field(name)) << name;
  }
}

TEST(PeerEnums, ChipTypeLookupAndNames) {
  EXPECT_EQ(sensor::ble_chip_type_from_value(1), sensor::BLEChipType::RFSTAR);
  EXPECT_EQ(sensor::ble_chip_type_from_value(0), sensor::BLEChipType::QRV);
  EXPECT_EQ(sensor::ble_chip_type_from_value(-1), sensor::BLEChipType::Unknown);
  // 2^32 cut to 32 bits is 0, which would pass for QRV, so the range has to be checked on the wide
  // value. Unlike -1, which maps to Unknown, these give no value.
  for (long long bad : {2LL, -2LL, 1LL << 32}) EXPECT_FALSE(sensor::ble_chip_type_from_value(bad).has_value());
  EXPECT_EQ(static_cast<int>(sensor::BLEChipType::RFSTAR), 1);
  EXPECT_EQ(sensor::to_string(sensor::BLEChipType::RFSTAR), "RFSTAR");

  EXPECT_EQ(static_cast<int>(sensor::DeviceStateEx::Ready), 3);
  EXPECT_EQ(sensor::to_string(sensor::DeviceStateEx::Ready), "Ready");
  EXPECT_EQ(sensor::to_string(sensor::DeviceStateEx::Disconnecting), "Disconnecting");

  const sensor::BLEDevice device("Sensor", "AA:BB:CC:DD:EE:FF", -60);
  EXPECT_EQ(device.Name, "Sensor");
  EXPECT_EQ(device.Address, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(device.RSSI, -60);
}
