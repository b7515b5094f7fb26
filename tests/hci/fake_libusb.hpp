#pragma once
// A libusb that holds one USB Bluetooth controller, for the test program that links it in place of
// the real one: the transport under test opens and drives it as it would a real controller, and the
// test decides what each read of an IN endpoint returns.

#include <cstdint>
#include <vector>

namespace hci::test::fake_usb {

inline constexpr std::uint8_t BUS = 3;
inline constexpr std::uint8_t PORT = 2;         // the controller's slot: usb:3-2
inline constexpr std::uint8_t EVENT_IN = 0x81;  // interrupt
inline constexpr std::uint8_t ACL_IN = 0x82;    // bulk
inline constexpr std::uint8_t ACL_OUT = 0x02;   // bulk

// The next transfer on `endpoint` (one queued now or submitted later) completes with these bytes.
void queue_read(std::uint8_t endpoint, std::vector<std::uint8_t> bytes);

}  // namespace hci::test::fake_usb
