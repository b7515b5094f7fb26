/*
 * Checks how a spec of the form vid:pid#index becomes a bus and port path such as 1-1.4. The index
 * counts the matching dongles by topology, not in the order the bus lists them. Specs that cannot
 * be resolved, for whatever reason tried here, come back unchanged. Each test fills a fake bus
 * script and hands its factory to the translation.
 */
#include <gtest/gtest.h>

#include "sensor/hci_adapter/legacy_dongle_name.hpp"
#include "tests/hci_adapter/fake_usb.hpp"

namespace sensor {
namespace {

using test::at;
using test::FakeBusScript;
using test::VENDOR;

// Two 10d7:b012 dongles (listed out of topological order) and another model between them.
std::shared_ptr<FakeBusScript> two_dongles() {
  auto script = std::make_shared<FakeBusScript>();
  // Ports {1, 4} sort before {2}, so index 0 is 1-1.4 and index 1 is 1-2, the reverse of the
  // listing. The 33fa device does not use up an index.
  script->devices = {{0x10D7, 0xB012, VENDOR, {}, at(1, {2})},
                     {0x33FA, 0x0001, VENDOR, {}, at(1, {3})},
                     {0x10D7, 0xB012, VENDOR, {}, at(1, {1, 4})}};
  return script;
}

struct TranslationCase {
  const char* spec;
  const char* result;
};

class Translation : public testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, ResolvesTheIndexInTopologicalOrder) {
  auto script = two_dongles();
  EXPECT_EQ(_translate_usb_spec_to_topology(GetParam().spec, test::fake_bus_factory(script)), GetParam().result);
}

// Numbers are read leniently: "#01" is 1, and a 0x prefix, a plus sign, outer blanks and a single
// inner underscore pass, but a double underscore does not. A trailing "!" is carried over to the
// result. Index 2 is past the two matches, so that spec stays as it is.
INSTANTIATE_TEST_SUITE_P(Specs, Translation,
                         testing::Values(TranslationCase{"10d7:b012#0", "1-1.4"},
                                         TranslationCase{"10d7:b012#1!", "1-2!"},
                                         TranslationCase{"10d7:b012#01", "1-2"},
                                         TranslationCase{"10D7:B012#0", "1-1.4"},
                                         TranslationCase{" 0x10d7 :+b0_12#0", "1-1.4"},
                                         TranslationCase{"10d7:b012#2", "10d7:b012#2"},
                                         TranslationCase{"10d7:b012#99999999999999999999999", "10d7:b012#99999999999999999999999"},
                                         TranslationCase{"10d7:b012", "10d7:b012"},
                                         TranslationCase{"10d7:b012#", "10d7:b012#"},
                                         TranslationCase{"10d7:b012#x", "10d7:b012#x"},
                                         TranslationCase{"10d7:b012#-1", "10d7:b012#-1"},
                                         TranslationCase{"zz:b012#0", "zz:b012#0"},
                                         TranslationCase{"10d7:b0__12#0", "10d7:b0__12#0"},
                                         TranslationCase{"10d7:b012#0+sco=1!", "10d7:b012#0+sco=1!"}));

TEST(Translation, PathAndIndexSpecsNeverTouchTheBus) {
  auto script = two_dongles();
  script->open_fails = true;  // a call that opened the bus would fail
  int opened = 0;
  const UsbBusFactory counting = [&]() -> std::unique_ptr<UsbBus> {
    // A failed open would also leave the spec unchanged, so equal text alone proves little; the
    // counter shows that no session was asked for.
    ++opened;
    return test::fake_bus_factory(script)();
  };
  for (const char* spec : {"2-1.3", "2-1.3!", "0"}) EXPECT_EQ(_translate_usb_spec_to_topology(spec, counting), spec);
  EXPECT_EQ(opened, 0);
}

TEST(Translation, BusOrderBeatsEnumerationOrder) {
  auto script = std::make_shared<FakeBusScript>();
  script->devices = {{0x10D7, 0xB012, VENDOR, {}, at(2, {1})}, {0x10D7, 0xB012, VENDOR, {}, at(1, {5})}};
  // Bus 1 takes index 0 although it is listed second, which leaves index 1 to the dongle on bus 2.
  EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#1", test::fake_bus_factory(script)), "2-1");
}

TEST(Translation, UnreadableTopologySortsFirstAsBusZero) {
  auto script = std::make_shared<FakeBusScript>();
  script->devices = {{0x10D7, 0xB012, VENDOR, {}, at(1, {1})}, {0x10D7, 0xB012, VENDOR, {}, UsbLocation{}}};
  // An empty location has bus 0 and no ports, hence "0-" with nothing after the dash but the kept
  // "!".
  EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#0!", test::fake_bus_factory(script)), "0-!");
}

TEST(Translation, BusFailuresLeaveTheSpecUnchanged) {
  auto script = two_dongles();
  script->open_fails = true;
  EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#0", test::fake_bus_factory(script)), "10d7:b012#0");
  script->open_fails = false;
  // Now the session opens and the listing throws, a later point of failure with the same result.
  script->list_fails = true;
  EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#0", test::fake_bus_factory(script)), "10d7:b012#0");
}

}  // namespace
}  // namespace sensor
