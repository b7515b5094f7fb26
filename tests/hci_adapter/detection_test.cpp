/*
 * Checks how Bluetooth dongles are picked from a USB bus and named as transport specs such as
 * usb:1-4. A test scripts the devices of a fake bus, runs the detection over it and compares the
 * specs, the topology map, the journal lines and the script's log of what was opened or is still
 * live. Detection has two kinds of empty answer that must stay apart: a result without specs means
 * no usable dongle, while no result means the bus could not be read properly. The presence check
 * is a cheaper question about known models that opens nothing. The last test uses the machine's
 * real bus, so it can assert only what holds for whatever is plugged in.
 */
#include <gtest/gtest.h>

#include "sensor/hci_adapter/dongle_detection.hpp"
#include "tests/hci_adapter/fake_usb.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor {
namespace {

using test::at;
using test::FakeBusScript;
using test::FakeDeviceSpec;
using test::FakeUsbBus;
using test::HCI;
using test::VENDOR;

// The script must be declared before the bus, because members are initialised in that order and
// the bus takes the script. The device list is filled in after the bus exists, and tests change
// the script between two detections, so the fake has to read it at each listing.
struct Bus {
  std::shared_ptr<FakeBusScript> script = std::make_shared<FakeBusScript>();
  FakeUsbBus bus{script};
  explicit Bus(std::vector<FakeDeviceSpec> devices) { script->devices = std::move(devices); }
  std::optional<DongleDetection> detect(HostOs os = HostOs::Linux) { return detect_usb_dongle_specs(bus, os); }
  std::vector<std::uint16_t> opened() { return script->log->opened_pids; }
};

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. Empty specs mean that detection succeeds and leaves the device out.
struct DetectionCase {
  const char* name;
  FakeDeviceSpec device;
  HostOs os;
  std::vector<TransportSpec> specs;
};

class DetectionTable : public testing::TestWithParam<DetectionCase> {};

// The first check is only that there is a result at all. A device that is turned away still gives
// one, with an empty list, so the rows expecting no specs would fail here if detection reported an
// unknown state.
TEST_P(DetectionTable, AdmitsAndNamesOneDevice) {
  Bus bus({GetParam().device});
  const auto found = bus.detect(GetParam().os);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->specs, GetParam().specs);
}

// A device reads as vendor id, product id, device class, interface classes, location and open
// result; of the flags behind these, the first marks a kernel-held device and the third makes its
// interfaces unreadable. The location becomes the spec: bus 2 with ports 1 and 3 gives usb:2-1.3.
// A trailing "!" marks a known id whose device does not show the HCI class, as 10D7:B012 at bus 3,
// port 2 gives usb:3-2!.
INSTANTIATE_TEST_SUITE_P(
    Devices, DetectionTable,
    testing::Values(
        DetectionCase{"hci_class", {0x1234, 0x0001, HCI, {}, at(1, {4})}, HostOs::Linux, {"usb:1-4"}},
        DetectionCase{"known_id_with_hci_class", {0x33FA, 0x0012, HCI, {}, at(1, {4})}, HostOs::Linux, {"usb:1-4"}},
        DetectionCase{"known_id_without_hci_class_is_forced",
                      {0x10D7, 0xB012, VENDOR, {}, at(3, {2})}, HostOs::Linux, {"usb:3-2!"}},
        DetectionCase{"unknown_id_without_hci_class", {0x1234, 0x0002, VENDOR, {}, at(1, {1})}, HostOs::Linux, {}},
        DetectionCase{"hci_in_second_interface_of_class_0",
                      {0x1234, 0x0003, {0, 0, 0}, {VENDOR, {0x03, 0, 0}, HCI}, at(2, {1, 3})}, HostOs::Linux,
                      {"usb:2-1.3"}},
        DetectionCase{"hci_interface_behind_a_device_class_is_not_seen",
                      {0x1234, 0x0004, {0xEF, 0x02, 0x01}, {HCI}, at(1, {1})}, HostOs::Linux, {}},
        DetectionCase{"unreadable_interfaces_count_as_not_hci",
                      {0x1234, 0x0005, {0, 0, 0}, {HCI}, at(1, {1}), UsbOpenResult::Opened, false, false, true},
                      HostOs::Linux, {}},
        DetectionCase{"excluded_vendor", {0x0BDA, 0x8771, HCI, {}, at(1, {1})}, HostOs::Linux, {}},
        DetectionCase{"excluded_model", {0x0B05, 0x190E, HCI, {}, at(1, {1})}, HostOs::Linux, {}},
        DetectionCase{"access_denied_on_linux_is_unusable",
                      {0x33FA, 0x0001, HCI, {}, at(1, {1}), UsbOpenResult::AccessDenied}, HostOs::Linux, {}},
        DetectionCase{"access_denied_on_windows_is_held_by_another",
                      {0x33FA, 0x0001, HCI, {}, at(1, {1}), UsbOpenResult::AccessDenied}, HostOs::Windows,
                      {"usb:1-1"}},
        DetectionCase{"other_open_error_on_windows_is_unusable",
                      {0x33FA, 0x0001, HCI, {}, at(1, {1}), UsbOpenResult::Failed}, HostOs::Windows, {}},
        DetectionCase{"macos_never_opens", {0x33FA, 0x0001, HCI, {}, at(1, {1}), UsbOpenResult::Failed},
                      HostOs::MacOS, {"usb:1-1"}},
        DetectionCase{"kernel_held_adapter_of_unknown_id_is_left_to_the_system",
                      {0x8087, 0x0026, HCI, {}, at(1, {10}), UsbOpenResult::Opened, true}, HostOs::Linux, {}},
        DetectionCase{"kernel_held_known_dongle_is_taken",
                      {0x33FA, 0x0010, HCI, {}, at(1, {2}), UsbOpenResult::Opened, true}, HostOs::Linux,
                      {"usb:1-2"}}),
    [](const auto& p) { return std::string(p.param.name); });

// One device falls to its vendor, one to its exact model, and one has neither a known id nor the
// HCI class. All three must be ruled out from their descriptors, before the open attempt that the
// log would record.
TEST(Detection, ExcludedDevicesAreNeverOpened) {
  Bus bus({{0x0BDA, 0x0001, HCI, {}, at(1, {1})}, {0x0B05, 0x190E, HCI, {}, at(1, {2})},
           {0x1234, 0x0009, VENDOR, {}, at(1, {3})}});
  ASSERT_TRUE(bus.detect());
  EXPECT_TRUE(bus.opened().empty());
}

// Compared as text, 1.10 would come before 1.9; compared as numbers it follows. A port path that
// is the start of another comes first, so 2 precedes 2.1, and the "!" of the forced dongle has no
// influence on its place.
TEST(Detection, SortsByBusThenPortPathNumerically) {
  Bus bus({{0x33FA, 0x0001, HCI, {}, at(2, {1})},
           {0x33FA, 0x0002, HCI, {}, at(1, {1, 10})},
           {0x33FA, 0x0003, HCI, {}, at(1, {2, 1})},
           {0x10D7, 0xB012, VENDOR, {}, at(1, {1, 9})},
           {0x33FA, 0x0004, HCI, {}, at(1, {2})}});
  const auto found = bus.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->specs, (std::vector<TransportSpec>{"usb:1-1.9!", "usb:1-1.10", "usb:1-2", "usb:1-2.1", "usb:2-1"}));
  // The key is the whole spec, "!" included, while the value drops the mark and writes the ids as
  // four lower-case hex digits each.
  EXPECT_EQ(found->topology, (TopologyMap{{"usb:1-1.9!", "usb:10d7:b012@1:1.9"},
                                          {"usb:1-1.10", "usb:33fa:0002@1:1.10"},
                                          {"usb:1-2", "usb:33fa:0004@1:2"},
                                          {"usb:1-2.1", "usb:33fa:0003@1:2.1"},
                                          {"usb:2-1", "usb:33fa:0001@2:1"}}));
}

// The map's own text order would put usb:1-10 ahead of usb:1-2, so the output has to be sorted by
// bus and port numbers. An entry that is not on USB has no such numbers and goes last.
TEST(Detection, TopologyTextOrdersPortsAsNumbers) {
  const TopologyMap topology{{"usb:1-10", "usb:33fa:0001@1:10"}, {"usb:1-9!", "usb:10d7:b012@1:9"},
                             {"usb:2-1", "usb:33fa:0001@2:1"},   {"usb:1-2.1", "usb:33fa:0001@1:2.1"},
                             {"usb:1-2", "usb:33fa:0001@1:2"},   {"h4:/x", "h4"}};
  EXPECT_EQ(topology_text(topology),
            "usb:1-2=usb:33fa:0001@1:2, usb:1-2.1=usb:33fa:0001@1:2.1, usb:1-9!=usb:10d7:b012@1:9, "
            "usb:1-10=usb:33fa:0001@1:10, usb:2-1=usb:33fa:0001@2:1, h4:/x=h4");
}

// The device without a location has a known id and would otherwise be admitted. It costs only
// itself: the other dongle is still reported.
TEST(Detection, DeviceWithoutTopologyIsSkippedWithAWarning) {
  test::JournalCapture journal;
  Bus bus({{0x10D7, 0xB012, VENDOR, {}, UsbLocation{}}, {0x33FA, 0x0001, HCI, {}, at(1, {3})}});
  const auto found = bus.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->specs, std::vector<TransportSpec>{"usb:1-3"});
  EXPECT_EQ(journal.count_containing("[HciAdapter] USB dongle 10d7:b012 topology unavailable, skipped"), 1u);
}

// The broken device is listed last, so two admissible dongles have already been passed when its
// descriptor fails. A shortened list would be harmful, since the pool's reconcile() takes a dongle
// missing from the list as unplugged and ends its claim.
TEST(Detection, ErrorAfterTwoCandidatesMakesTheResultUnknown) {
  test::JournalCapture journal;
  FakeDeviceSpec broken{0x33FA, 0x0003, HCI, {}, at(1, {3})};
  broken.descriptor_fails = true;
  Bus bus({{0x33FA, 0x0001, HCI, {}, at(1, {1})}, {0x33FA, 0x0002, HCI, {}, at(1, {2})}, broken});
  EXPECT_EQ(bus.detect(), std::nullopt);  // not "no dongle": the two found are not reported as gone
  EXPECT_EQ(journal.count_containing("[HciAdapter] USB dongle detection failed: descriptor unreadable"), 1u);
  EXPECT_EQ(bus.script->log->live_devices, 0);  // every listed device released
}

// Both detections use the same bus object, which shows that a failed listing leaves no lasting
// state behind.
TEST(Detection, ListingFailureIsUnknownAndTheBusStaysUsable) {
  Bus bus({{0x33FA, 0x0001, HCI, {}, at(1, {1})}});
  bus.script->list_fails = true;
  EXPECT_EQ(bus.detect(), std::nullopt);
  bus.script->list_fails = false;
  const auto found = bus.detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->specs, std::vector<TransportSpec>{"usb:1-1"});
}

// An adapter left to the system yields no spec, so this line is what tells a user why it was not
// taken.
TEST(Detection, KernelHeldAdapterIsLogged) {
  test::JournalCapture journal;
  Bus bus({{0x8087, 0x0026, HCI, {}, at(1, {10}), UsbOpenResult::Opened, true}});
  ASSERT_TRUE(bus.detect());
  EXPECT_EQ(journal.count_containing("USB Bluetooth adapter 8087:0026 at usb:1-10 is held by a kernel driver"), 1u);
}

TEST(PresenceCheck, FindsKnownModelsWhetherOrNotTheyOpen) {
  auto script = std::make_shared<FakeBusScript>();
  script->devices = {{0x1234, 0x0001, HCI, {}, at(1, {1})}};
  EXPECT_FALSE(_known_dongle_plugged(test::fake_bus_factory(script)));  // class alone does not count

  // The unreadable device comes first, so the check has to step over it to reach the known model.
  // Detection does the opposite and gives up its whole result on such an error.
  FakeDeviceSpec unreadable;
  unreadable.descriptor_fails = true;
  script->devices = {unreadable, {0x10D7, 0xB008, VENDOR, {}, at(1, {2}), UsbOpenResult::AccessDenied}};
  EXPECT_TRUE(_known_dongle_plugged(test::fake_bus_factory(script)));
  EXPECT_TRUE(script->log->opened_pids.empty());
}

// The failure comes from getting the bus at all. The caller receives a plain false, so only the
// journal tells this apart from a bus without a known dongle.
TEST(PresenceCheck, BusFailureIsFalseWithAWarning) {
  test::JournalCapture journal;
  auto script = std::make_shared<FakeBusScript>();
  script->open_fails = true;
  EXPECT_FALSE(_known_dongle_plugged(test::fake_bus_factory(script)));
  EXPECT_EQ(journal.count_containing("USB dongle presence check failed: no USB access"), 1u);
}

// This machine's own bus, whatever it holds (perhaps nothing): listing it must work.
TEST(RealBus, EnumeratesThisMachinesDevices) {
  test::JournalCapture journal;
  LibusbBus bus;
  for (const auto& device : bus.devices()) {
    EXPECT_NO_THROW(device->descriptor());
    (void)device->location();
  }
  const auto found = detect_usb_dongle_specs();
  ASSERT_TRUE(found);
  // Every spec needs its own topology entry; the comparison also holds on a machine without
  // dongles, where both are empty.
  EXPECT_EQ(found->specs.size(), found->topology.size());
  EXPECT_EQ(journal.count_containing("detection failed"), 0u);
  EXPECT_NO_THROW(_known_dongle_plugged());
}

}  // namespace
}  // namespace sensor
