// A controller that sends garbage: malformed events, wrong lengths, unknown handles, floods. The host
// drops what it cannot use and stays able to work.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "hci/events.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/gatt.hpp"
#include "tests/hci/host_rig.hpp"

using namespace std::chrono_literals;

namespace hci::test {
namespace {

std::vector<std::pair<PacketType, Bytes>> garbage(std::mt19937& rng, std::uint16_t live_handle, std::size_t count) {
  const std::uint8_t codes[] = {ev::COMMAND_COMPLETE, ev::COMMAND_STATUS, ev::DISCONNECTION_COMPLETE,
                                ev::NUMBER_OF_COMPLETED_PACKETS, ev::LE_META, 0x3F, 0xFF};
  const std::uint8_t subevents[] = {ev::LE_CONNECTION_COMPLETE, ev::LE_ADVERTISING_REPORT,
                                    ev::LE_CONNECTION_UPDATE_COMPLETE, ev::LE_ENHANCED_CONNECTION_COMPLETE, 0x7F};
  auto byte = [&rng] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  std::vector<std::pair<PacketType, Bytes>> out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes body(rng() % 40);
    for (auto& b : body) b = byte();
    if (rng() % 2 == 0) {
      // An event whose outer length is right and whose parameters are anything.
      const std::uint8_t code = codes[rng() % std::size(codes)];
      if (code == ev::LE_META && !body.empty()) body[0] = subevents[rng() % std::size(subevents)];
      out.emplace_back(PacketType::event, event_packet(code, body));
    } else {
      // ACL on the live link or an unknown one, any boundary flag, any L2CAP header inside.
      const std::uint16_t handle = rng() % 3 == 0 ? static_cast<std::uint16_t>(rng() & 0x0FFF) : live_handle;
      const auto word = static_cast<std::uint16_t>(handle | (rng() % 4) << 12);
      Bytes acl{static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(body.size()), 0x00};
      if (body.size() >= 4 && rng() % 2 == 0) body[2] = static_cast<std::uint8_t>(4 + rng() % 3), body[3] = 0x00;  // ATT, signalling, SMP
      acl.insert(acl.end(), body.begin(), body.end());
      out.emplace_back(PacketType::acl, std::move(acl));
    }
  }
  return out;
}

TEST(HostileController, GarbageNeitherCrashesNorHangsTheHost) {
  HostRig rig;
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 11);
  auto c = rig.connect(p.radio_address());
  std::mt19937 rng(20261213);
  for (int round = 0; round < 4; ++round) rig.controller.send_raw(garbage(rng, c->handle(), 500));
  // A controller that has recovered says how many commands it takes (a no-op Command Complete).
  rig.controller.send_raw({{PacketType::event, command_complete_packet(0x0000, {}, 1)}});
  rig.run(rig.host->reset());
  EXPECT_GT(rig.host->dropped(), 0u);
  const auto found = rig.run(rig.host->scan(60ms));
  ASSERT_EQ(found.size(), 1u);  // the link ended with the reset, so the sensor advertises again
  EXPECT_EQ(found[0].address.text(), p.radio_address());
}

// A controller bounds its buffers for what the host sends, not for what it hands the host: one that
// announced 27 octets passes on a peripheral's 251-octet PDU whole, a notification filling the MTU.
TEST(HostileController, ALongerPacketThanTheAnnouncedBuffersIsTaken) {
  std::promise<Bytes> got;
  HostRig rig;  // LE Read Buffer Size answers 27 octets
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 11);
  auto c = rig.connect(p.radio_address(), 247);
  const auto& data = find_characteristic(rig.services, sim::kQrvDataChar);
  rig.run(c->gatt().subscribe(data, [&got](std::span<const std::uint8_t> v) { got.set_value(Bytes(v.begin(), v.end())); }));
  const Bytes value(244, 0x5A);  // an MTU of 247 less the notification's opcode and handle
  Bytes acl{static_cast<std::uint8_t>(c->handle()), static_cast<std::uint8_t>(0x20 | c->handle() >> 8),  // first fragment
            0xFB, 0x00,                                                                                 // 251 data octets
            0xF7, 0x00, 0x04, 0x00,                                                                     // L2CAP: 247 octets, ATT
            0x1B, static_cast<std::uint8_t>(data.value_handle), static_cast<std::uint8_t>(data.value_handle >> 8)};
  acl.insert(acl.end(), value.begin(), value.end());
  rig.controller.send_raw({{PacketType::acl, acl}});
  auto arrived = got.get_future();
  ASSERT_EQ(arrived.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(arrived.get(), value);
  rig.run(rig.host->reset());  // the transport is still there
}

// A stream the host cannot frame on (an unknown indicator; an ACL packet longer than the host
// accepts, 1021 octets) ends the transport with its reason.
TEST(HostileController, AnUnframeableStreamEndsTheTransportWithItsReason) {
  Bytes over_bound{0x40, 0x20, 0xFE, 0x03};  // handle 0x040, first fragment, 1022 octets
  over_bound.resize(4 + 1022, 0x00);
  const struct {
    std::pair<PacketType, Bytes> packet;
    std::string reason;
  } cases[] = {
      {{static_cast<PacketType>(0x09), Bytes{0x00}}, "unknown H4 packet indicator 0x09"},
      {{PacketType::acl, over_bound}, "ACL packet announces 1022 data octets, more than the host accepts (1021)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    HostRig rig;
    rig.run(rig.host->reset());
    rig.controller.send_raw({c.packet});
    auto op = [](HostRig* r) -> asio::awaitable<std::string> {
      for (int i = 0; i < 100; ++i) {
        try {
          co_await r->host->reset();
        } catch (const HciError& e) {
          co_return e.what();
        }
        co_await sensor::sleep_for(10ms);
      }
      co_return "";
    };
    EXPECT_EQ(rig.run(op(&rig)), "HCI transport lost: " + c.reason);
  }
}

}  // namespace
}  // namespace hci::test
