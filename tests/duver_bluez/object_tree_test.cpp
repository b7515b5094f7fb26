// BlueZ's object tree as the back end reads it: values from another process of an unexpected type are
// skipped, never trusted.

#include <gtest/gtest.h>

#include "duver/bluez/object_tree.hpp"

namespace duver::bluez {
namespace {

// Hand-built D-Bus property maps and object trees go straight into the parsing functions, with no
// bus behind them, and the plain values that come out are compared. The first test mixes
// well-typed and wrongly typed entries in one map, so it shows that a bad entry does not stop its
// neighbours from being applied. The second builds object paths that differ in small ways to pin
// down which of them belong to a device.
TEST(ObjectTree, DevicePropertiesOfAnotherTypeAreSkipped) {
  DeviceState d;
  d.name = "kept";
  apply_device_properties(d, {{"Name", sdbus::Variant(std::int32_t{7})},
                              {"RSSI", sdbus::Variant(std::string("-40"))},
                              {"Address", sdbus::Variant(std::string("C0:11:22:33:44:01"))},
                              {"UUIDs", sdbus::Variant(std::vector<std::string>{"0000FFD0-0000-1000-8000-00805F9B34FB"})},
                              {"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                                                  {"0000FFD0-0000-1000-8000-00805F9B34FB", sdbus::Variant(Bytes{1, 2})},
                                                  {"00001812-0000-1000-8000-00805f9b34fb", sdbus::Variant(std::string("x"))}})}});
  EXPECT_EQ(d.name, "kept");
  EXPECT_FALSE(d.rssi);
  EXPECT_EQ(d.address, "C0:11:22:33:44:01");
  EXPECT_EQ(d.uuids, std::vector<std::string>{"0000ffd0-0000-1000-8000-00805f9b34fb"});
  // Service data is filtered entry by entry: the 1812 entry holds a string instead of bytes and is
  // dropped, while the other stays, its key lowered to match the form used in uuids.
  EXPECT_EQ(d.service_data, (std::map<std::string, Bytes>{{"0000ffd0-0000-1000-8000-00805f9b34fb", {1, 2}}}));
}

TEST(ObjectTree, CharacteristicsAreTakenOnlyFromBelowTheDevice) {
  const auto chr = [](const char* uuid) {
    return Interfaces{{kCharIface, {{"UUID", sdbus::Variant(std::string(uuid))}, {"MTU", sdbus::Variant(std::uint16_t{185})}}}};
  };
  // dev_AB starts with the text of dev_A, so a bare prefix match would wrongly take it; the third
  // path is the device itself, not something below it.
  ManagedObjects objects{{sdbus::ObjectPath("/org/bluez/hci0/dev_A/service000a/char000b"), chr("0000AAAA-0000-1000-8000-00805F9B34FB")},
                         {sdbus::ObjectPath("/org/bluez/hci0/dev_AB/service000a/char000b"), chr("bbbb")},
                         {sdbus::ObjectPath("/org/bluez/hci0/dev_A"), chr("cccc")}};
  const auto found = characteristics_of(objects, "/org/bluez/hci0/dev_A");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].uuid, "0000aaaa-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(found[0].mtu, 185);
}

}  // namespace
}  // namespace duver::bluez
