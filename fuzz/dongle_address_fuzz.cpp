// A dongle address of any text, as BIOLANE_BUMBLE_TRANSPORT gives one after "usb:": the worker's check
// at start agrees with the parser; on a bus of a few devices the address names one of them or is refused
// with its reason; the old form's translation gives the text back or a slot.

#include <cstdint>
#include <memory>
#include <string>

#include "sensor/hci_adapter/legacy_dongle_name.hpp"
#include "sensor/hci_adapter/usb_address.hpp"
#include "tests/hci_adapter/fake_usb.hpp"

using namespace sensor;
using namespace sensor::test;

namespace {

// A bus of its own for each input: the fake bus logs every listing.
std::shared_ptr<FakeBusScript> bus_script() {
  auto s = std::make_shared<FakeBusScript>();
  s->devices = {
      {0x0a12, 0x0001, HCI, {HCI}, at(1, {2})},
      {0x0a12, 0x0001, HCI, {HCI}, at(1, {2, 3})},
      {0x10d7, 0xb012, VENDOR, {VENDOR, HCI}, at(2, {1})},  // a known model, its controller behind its second interface
      {0x33fa, 0x0010, VENDOR, {VENDOR}, at(2, {4, 1})},    // a known model without HCI class anywhere
      {0x1234, 0x5678, VENDOR, {VENDOR}, at(3, {7})},       // no controller
      {0x0bda, 0x8771, HCI, {HCI}, at(1, {9})},             // a controller the kit leaves alone
  };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool parsed = true;
  try {
    parse_usb_address(text);
  } catch (const UsbAddressError&) {
    parsed = false;
  }
  if (transport_address_problem("usb:" + text).empty() != parsed) __builtin_trap();
  transport_address_problem(text);

  const auto script = bus_script();
  FakeUsbBus bus(script);
  try {
    resolve_usb_address(bus, text);
    if (!parsed) __builtin_trap();
  } catch (const UsbError&) {
  }
  const std::string translated =
      _translate_usb_spec_to_topology(text, [&script] { return std::make_unique<FakeUsbBus>(script); });
  if (translated != text && !parse_usb_address(translated).location) __builtin_trap();
  return 0;
}
