// Opening a USB controller: a slot that holds nothing fails with its reason.
#include <gtest/gtest.h>

#include "hci/usb_transport.hpp"

namespace hci {
namespace {

TEST(UsbTransport, EmptySlotFailsClearly) {
  auto loop = std::make_shared<sensor::EventLoop>("usb_test");
  try {
    UsbTransport::open(loop, UsbSlot{"250-9.9", 250, {9, 9}, 1, 1});
    ADD_FAILURE() << "opened";
  } catch (const HciError& e) {
    EXPECT_NE(std::string(e.what()).find("usb:250-9.9"), std::string::npos) << e.what();  // or no libusb at all here
  }
}

}  // namespace
}  // namespace hci
