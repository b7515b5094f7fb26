// The USB transport over a libusb that holds one simulated controller (fake_libusb.cpp): opening a
// slot, and cutting what the IN endpoints read back into HCI packets.
#include <gtest/gtest.h>

#include <mutex>

#include "hci/usb_transport.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "tests/hci/fake_libusb.hpp"
#include "tests/support/waiting.hpp"

namespace hci::test {
namespace {

TEST(UsbTransport, EmptySlotFailsClearly) {
  auto loop = std::make_shared<sensor::EventLoop>("usb_test");
  try {
    UsbTransport::open(loop, UsbSlot{"250-9.9", 250, {9, 9}, 1, 1});
    ADD_FAILURE() << "opened";
  } catch (const HciError& e) {
    EXPECT_EQ(std::string(e.what()), "no USB device at usb:250-9.9");
  }
}

// A controller that sends no zero-length packet after a packet that fills its last transfer unit
// lets the next packet begin in the same read; a long packet spans several reads.
TEST(UsbTransport, EachEndpointsReadsAreCutIntoWholePackets) {
  sensor::LoopThread loop("usb_test");
  auto transport = UsbTransport::open(loop.shared_loop(), UsbSlot{"3-2", fake_usb::BUS, {fake_usb::PORT}, 0, 0});
  EXPECT_EQ(transport->vendor_id(), 0x0a12);
  std::mutex mutex;
  std::vector<std::pair<PacketType, Bytes>> got;
  std::string lost;
  transport->start({[&](PacketType type, std::span<const std::uint8_t> packet) {
                      std::lock_guard lock(mutex);
                      got.emplace_back(type, Bytes(packet.begin(), packet.end()));
                    },
                    [&](const std::string& why) {
                      std::lock_guard lock(mutex);
                      lost = why;
                    }});

  // Interrupt endpoint, 16-octet transfer unit. Command Complete for Read Local Extended Features
  // (0x1004): code, length 14, one credit, opcode, status, page 1, maximum page 1, 8 feature octets:
  // exactly 16 octets. Then Number Of Completed Packets: handle 0x0040, 1 packet.
  const Bytes features{0x0E, 0x0E, 0x01, 0x04, 0x10, 0x00, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const Bytes completed{0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00};
  Bytes read = features;
  read.insert(read.end(), completed.begin(), completed.end());
  fake_usb::queue_read(fake_usb::EVENT_IN, read);

  // Bulk endpoint: handle 0x0040, first fragment (0x2040), 70 octets: an L2CAP frame of 66 on the
  // ATT channel holding a notification of handle 0x002A with 63 octets, split over three reads, the
  // first ending inside the ACL header; the third read ends with a whole second packet of 8 octets,
  // a notification of handle 0x002A with 1 octet.
  Bytes notification{0x40, 0x20, 0x46, 0x00, 0x42, 0x00, 0x04, 0x00, 0x1B, 0x2A, 0x00};
  for (int i = 0; i < 63; ++i) notification.push_back(static_cast<std::uint8_t>(i));
  const Bytes short_notification{0x40, 0x20, 0x08, 0x00, 0x04, 0x00, 0x04, 0x00, 0x1B, 0x2A, 0x00, 0x7F};
  fake_usb::queue_read(fake_usb::ACL_IN, Bytes(notification.begin(), notification.begin() + 3));
  fake_usb::queue_read(fake_usb::ACL_IN, Bytes(notification.begin() + 3, notification.begin() + 43));
  Bytes last(notification.begin() + 43, notification.end());
  last.insert(last.end(), short_notification.begin(), short_notification.end());
  fake_usb::queue_read(fake_usb::ACL_IN, last);

  ASSERT_TRUE(sensor::test::eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() == 4 || !lost.empty();
  }));
  transport->close();
  EXPECT_EQ(lost, "");
  const std::vector<std::pair<PacketType, Bytes>> events{{PacketType::event, features}, {PacketType::event, completed}};
  const std::vector<std::pair<PacketType, Bytes>> acl{{PacketType::acl, notification},
                                                      {PacketType::acl, short_notification}};
  std::vector<std::pair<PacketType, Bytes>> got_events, got_acl;
  for (const auto& p : got) (p.first == PacketType::event ? got_events : got_acl).push_back(p);
  EXPECT_EQ(got_events, events);
  EXPECT_EQ(got_acl, acl);
}

// An ACL header that announces more than the host accepts (here 0xFFFF) would swallow the next 65,539
// octets unseen: the transport is lost with the reason instead, after delivering the packet before it.
TEST(UsbTransport, AclLongerThanTheHostAcceptsLosesTheTransport) {
  sensor::LoopThread loop("usb_test");
  auto transport = UsbTransport::open(loop.shared_loop(), UsbSlot{"3-2", fake_usb::BUS, {fake_usb::PORT}, 0, 0});
  std::mutex mutex;
  std::vector<Bytes> got;
  std::string lost;
  transport->start({[&](PacketType, std::span<const std::uint8_t> packet) {
                      std::lock_guard lock(mutex);
                      got.emplace_back(packet.begin(), packet.end());
                    },
                    [&](const std::string& why) {
                      std::lock_guard lock(mutex);
                      lost = why;
                    }});
  // Handle 0x0040, first fragment, 2 octets; then a header of the same handle announcing 0xFFFF
  // octets, and ten more good packets in the same read.
  const Bytes good{0x40, 0x20, 0x02, 0x00, 0xAA, 0xBB};
  Bytes read = good;
  for (const std::uint8_t b : {0x40, 0x20, 0xFF, 0xFF}) read.push_back(b);
  for (int i = 0; i < 10; ++i) read.insert(read.end(), good.begin(), good.end());
  fake_usb::queue_read(fake_usb::ACL_IN, read);

  ASSERT_TRUE(sensor::test::eventually([&] {
    std::lock_guard lock(mutex);
    return !lost.empty();
  }));
  transport->close();
  EXPECT_EQ(lost, "ACL packet announces 65535 data octets, more than the host accepts (1021)");
  EXPECT_EQ(got, std::vector<Bytes>{good});
}

}  // namespace
}  // namespace hci::test
