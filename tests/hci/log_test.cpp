// Which host lines count as scan lines (controller log only) rather than lines about one device.
#include <gtest/gtest.h>

#include "hci/log.hpp"

namespace hci::test {
namespace {

TEST(HostLog, ScanLinesAreToldByTagOrText) {
  struct Case {
    const char* tag;
    const char* text;
    bool scan;
  };
  const Case cases[] = {
      {"hci", "LE Set Scan Enable failed", true},
      {"hci", "ADVERTISING report dropped", true},
      {"hci", "service Discovery of AA:BB:CC:DD:EE:FF", true},  // also inside a longer word
      {"hci.scanner", "anything at all", true},
      {"hci", "link to AA:BB:CC:DD:EE:FF down: 0x08 (Connection Timeout)", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_related(c.tag, c.text), c.scan) << c.tag << " " << c.text;
}

}  // namespace
}  // namespace hci::test
