// Opening a USB controller: a spec that names nothing, or nothing usable, fails with its reason.
#include <gtest/gtest.h>

#include "hci/usb_transport.hpp"

namespace hci {
namespace {

TEST(UsbTransport, SpecsThatOpenNothingFailClearly) {
  auto loop = std::make_shared<sensor::EventLoop>("usb_test");
  struct Case {
    const char* spec;
    const char* says;
  };
  const Case cases[] = {
      {"usb:250-9.9", "250-9.9"},     // no such topology (or no libusb at all here)
      {"ffff:fffe!", "ffff:fffe"},    // no such ids
      {"usb:1-", "malformed USB controller spec 'usb:1-'"},
      {"12345:1", "malformed USB controller spec '12345:1'"},
      {"bus", "malformed USB controller spec 'bus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    try {
      UsbTransport::open(loop, c.spec);
      ADD_FAILURE() << "opened";
    } catch (const HciError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace hci
