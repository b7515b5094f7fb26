// Which dongle each accepted address form names, why the others are refused, and that the controller
// opened is the one detection found, on the interface that holds it.
#include <gtest/gtest.h>

#include "sim/controller/dongle_rack.hpp"
#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/hci_adapter/dongle_opener.hpp"
#include "sensor/hci_adapter/sim_dongle_bus.hpp"
#include "sensor/hci_adapter/usb_address.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sim/backend.hpp"
#include "tests/hci_adapter/fake_usb.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor {
namespace {

using test::at;
using test::FakeBusScript;
using test::FakeDeviceSpec;
using test::FakeUsbBus;
using test::HCI;
using test::VENDOR;

// A combined device whose controller is the second setting of its second interface.
FakeDeviceSpec combo_at(UsbLocation location) {
  // The device class is all zeros, so the controller shows only in the settings, at configuration
  // 1, interface 1, alternate setting 1.
  FakeDeviceSpec d{0x1234, 0x0003, {0, 0, 0}, {}, std::move(location)};
  d.settings = {{1, 0, 0, VENDOR}, {1, 1, 0, VENDOR}, {1, 1, 1, HCI}};
  return d;
}

// script must stay declared before bus, because members are initialised in declaration order and
// bus takes the pointer. The devices are filled in afterwards through that shared pointer. They
// stand out of address order, so an index resolves correctly only if the lookup sorts them.
struct Rack {
  std::shared_ptr<FakeBusScript> script = std::make_shared<FakeBusScript>();
  FakeUsbBus bus{script};
  Rack() {
    script->devices = {
        {0x0BDA, 0x8771, HCI, {HCI}, at(1, {1})},     // excluded vendor: never counted
        {0x33FA, 0x0001, HCI, {HCI}, at(1, {10})},
        combo_at(at(2, {1, 3})),
        {0x10D7, 0xB012, VENDOR, {VENDOR}, at(1, {9})},  // known model without the class codes
        {0x33FA, 0x0001, HCI, {HCI}, at(1, {2})},
        {0x8087, 0x0029, {0xEF, 0x02, 0x01}, {HCI, VENDOR}, at(3, {1})},  // controller behind a composite class
    };
  }
};

// Checks both the slot and the setting, since a device can be found correctly and still be taken
// on the wrong interface.
TEST(UsbAddress, EachAcceptedFormNamesItsDevice) {
  struct Case {
    const char* spec;
    UsbLocation location;
    UsbSetting setting;
  };
  const UsbSetting first{1, 0, 0, HCI};
  // Ports sort as numbers, so the dongles found by class are 1-2, 1-10 and 2-1.3, with indexes 0,
  // 1 and 2. With "!" the known model at 1-9 joins between the first two, which turns index 1 into
  // 1-9. The number after "#" counts from 0 among devices with the same ids: 33fa:0001 matches 1-2
  // and 1-10, so #1 is 1-10. Ids are hexadecimal in either case, with optional 0x and leading
  // zeros.
  const Case cases[] = {
      {"1-2", at(1, {2}), first},
      {"2-1.3", at(2, {1, 3}), {1, 1, 1, HCI}},
      {"1-9!", at(1, {9}), {1, 0, 0, VENDOR}},
      {"2-1.3!", at(2, {1, 3}), {1, 1, 1, HCI}},  // forced, still on the controller's interface
      {"0", at(1, {2}), first},                   // dongles by class in bus and port order
      {"1", at(1, {10}), first},
      {"2", at(2, {1, 3}), {1, 1, 1, HCI}},
      {"1!", at(1, {9}), {1, 0, 0, VENDOR}},      // "!" counts the known models too
      {"33fa:0001", at(1, {2}), first},
      {"33FA:0001#1", at(1, {10}), first},
      {"0x33fa:1#01", at(1, {10}), first},
      {"10d7:b012!", at(1, {9}), {1, 0, 0, VENDOR}},
      {"3-1", at(3, {1}), first},  // by its slot, though detection does not list it
  };
  Rack rack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const UsbTarget target = resolve_usb_address(rack.bus, c.spec);
    EXPECT_EQ(target.location, c.location);
    EXPECT_EQ(target.setting, c.setting);
  }
}

// The separators decide which form is tried and so which reason is given: "-1" is a slot with an
// empty bus number, while "-1:2" has a colon and fails as a vendor id. The twenty-digit port must
// be reported as out of range with its digits intact, not wrapped round to some valid number.
TEST(UsbAddress, RefusedFormsSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "nothing named after \"usb:\""},
      {"!", "nothing named after \"usb:\""},
      {"1-300", "port number 300 is out of range (1-255)"},
      {"1-2.65536", "port number 65536 is out of range (1-255)"},
      {"1-99999999999999999999", "port number 99999999999999999999 is out of range (1-255)"},
      {"256-1", "bus number 256 is out of range (1-255)"},
      {"0-1", "bus number 0 is out of range (1-255)"},
      {"1-1.2.3.4.5.6.7.8", "more than 7 port numbers"},
      {"1-", "'' is not a port number"},
      {"1-2.", "'' is not a port number"},
      {"-1", "'' is not a bus number"},
      {"1-a", "'a' is not a port number"},
      {"1-+2", "'+2' is not a port number"},
      {"x", "'x' is not an index (a decimal number)"},
      {"-", "'' is not a bus number"},
      {"12345:1", "vendor id '12345' is not a hexadecimal number of 16 bits"},
      {"10d7:", "product id '' is not a hexadecimal number of 16 bits"},
      {"-1:2", "vendor id '-1' is not a hexadecimal number of 16 bits"},
      {"10d7:b012#x", "'x' is not an index (a decimal number)"},
      {"10d7:b012/serial", "product id 'b012/serial' is not a hexadecimal number of 16 bits"},
      {"1-2+sco=1", "SCO settings (\"+sco=\") are not supported"},
  };
  for (const auto& [spec, why] : cases) {
    SCOPED_TRACE(spec);
    try {
      parse_usb_address(spec);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const UsbAddressError& e) {
      EXPECT_EQ(std::string(e.what()), why);
    }
    // The same reason must come back as a return value when the address carries its scheme, so
    // both entry points are held to one wording.
    EXPECT_EQ(transport_address_problem(std::string("usb:") + spec), why);
  }
  EXPECT_EQ(transport_address_problem("usb"), "nothing named after \"usb:\"");
  EXPECT_EQ(transport_address_problem("h4:"), "nothing named after \"h4:\"");
  EXPECT_EQ(transport_address_problem("serial:/dev/ttyUSB0"), "unknown transport scheme: serial");
  // An empty answer means no problem. No bus is passed in, so only the text is judged, and "#3"
  // passes whether or not a fourth such dongle exists.
  EXPECT_EQ(transport_address_problem("h4:/tmp/dongle"), "");
  EXPECT_EQ(transport_address_problem("usb:10d7:b012#3!"), "");
}

// These addresses fail against the rack's devices, apart from the last, which is malformed and
// must surface as a UsbError too. Indexes start at 0, so "3" is one past the three dongles found
// by class, and "#2" is one past the two 33fa:0001 devices.
TEST(UsbAddress, AddressesThatNameNothingTakeableSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"1-5", "no USB device at usb:1-5"},
      {"1-9", "usb:1-9 (10d7:b012) is not a Bluetooth controller; an address ending in \"!\" takes it anyway"},
      {"10d7:b012", "usb:10d7:b012 (10d7:b012) is not a Bluetooth controller"},
      {"3", "no USB Bluetooth dongle #3 on the USB bus (3 found)"},
      {"33fa:0001#2", "no USB device 33fa:0001 #2 on the USB bus (2 found)"},
      {"1-300", "malformed USB dongle address '1-300': port number 300 is out of range (1-255)"},
  };
  Rack rack;
  for (const auto& [spec, why] : cases) {
    SCOPED_TRACE(spec);
    try {
      resolve_usb_address(rack.bus, spec);
      ADD_FAILURE() << "resolved";
    } catch (const UsbError& e) {
      // Position 0 means the message starts with the expected text; more may follow it.
      EXPECT_EQ(std::string(e.what()).find(why), 0u) << e.what();
    }
  }
}

// Detection admits a device whose controller is not its first interface; the transport must open
// that same interface, not refuse the dongle.
TEST(UsbAddress, TransportOpensTheInterfaceDetectionFound) {
  auto script = std::make_shared<FakeBusScript>();
  script->devices = {combo_at(at(2, {1, 3}))};
  FakeUsbBus bus(script);
  const auto found = detect_usb_dongle_specs(bus, HostOs::Linux);
  ASSERT_TRUE(found);
  // The address has no "!", because the controller class on the second interface is enough for
  // detection to admit the device.
  ASSERT_EQ(found->specs, std::vector<TransportSpec>{"usb:2-1.3"});

  std::vector<UsbTarget> opened;
  // The lambda takes the place of the real opening step: it records the target it is given and
  // returns an empty transport. It ignores the loop, so the call below can pass null.
  const auto opener = usb_dongle_opener(test::fake_bus_factory(script),
                                        [&](const std::shared_ptr<EventLoop>&, const std::string&, const UsbTarget& t) {
                                          opened.push_back(t);
                                          return duver::dongle::OpenedTransport{};
                                        });
  opener(nullptr, duver::dongle::BumbleTransportCfg::parse(found->specs.front()));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].location, at(2, {1, 3}));
  EXPECT_EQ(opened[0].ids, (UsbId{0x1234, 0x0003}));
  EXPECT_EQ(opened[0].setting, (UsbSetting{1, 1, 1, HCI}));
}

// Rack, opener and bus are each given the same scratch directory, which is how the lookup and the
// opener come to see the dongles plugged into the rack.
TEST(UsbAddress, EveryFormOpensOnTheSimulatedDongleRack) {
  test::ScratchDir dir("usb_address");
  auto air = std::make_shared<sim::SimBackend>(sim::Pacing::manual);
  hci::SimDongleRack rack(air, dir.path().string());
  rack.plug("1-2");
  rack.plug("1-10");
  const auto opener = simulated_dongle_opener(dir.path().string());
  LoopThread thread("usb_address_test");
  const auto loop = thread.shared_loop();
  SimDongleBus bus(dir.path().string());
  const std::pair<const char*, UsbLocation> cases[] = {
      {"usb:1-2", at(1, {2})}, {"usb:1-10!", at(1, {10})}, {"usb:0", at(1, {2})},
      {"usb:1", at(1, {10})},  {"usb:0a12:0001", at(1, {2})}, {"usb:a12:1#1!", at(1, {10})},
  };
  for (const auto& [spec, location] : cases) {
    SCOPED_TRACE(spec);
    // resolve_usb_address takes the address without its scheme, so the four characters of "usb:"
    // are dropped.
    EXPECT_EQ(resolve_usb_address(bus, std::string_view(spec).substr(4)).location, location);
    const auto opened = opener(loop, duver::dongle::BumbleTransportCfg::parse(spec));
    ASSERT_TRUE(opened.transport);
    // The six cases name only two dongles, three times each, so each transport is closed before
    // the next case opens one.
    opened.transport->close();
  }
  // Two dongles have indexes 0 and 1, so index 2 names nothing, and neither does the empty slot
  // 1-3.
  EXPECT_THROW(opener(loop, duver::dongle::BumbleTransportCfg::parse("usb:2")), UsbError);
  EXPECT_THROW(opener(loop, duver::dongle::BumbleTransportCfg::parse("usb:1-3")), UsbError);
}

}  // namespace
}  // namespace sensor
