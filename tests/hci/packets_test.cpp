// Byte layouts of the host's packets, held to fixtures written from the Bluetooth Core layouts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hci/acl.hpp"
#include "hci/advertising.hpp"
#include "hci/att.hpp"
#include "hci/commands.hpp"
#include "hci/events.hpp"
#include "hci/h4.hpp"
#include "hci/l2cap.hpp"

namespace hci {
namespace {

const Address kPeer = Address::parse("C0:11:22:33:44:55");

TEST(HciCommands, ResetOnTheH4Stream) {
  EXPECT_EQ(h4_encode(PacketType::command, command_packet(op::RESET)), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST(HciCommands, ConnectionCommandsCarryTheKitsLinkParameters) {
  ConnectionRequest r;
  r.peer = kPeer;
  // scan interval and window 60 ms, filter policy, peer type, peer address LSB first, own type,
  // interval 7.5 ms min and max, latency 0, supervision 3000 ms, CE lengths 0.
  EXPECT_EQ(command_packet(op::LE_CREATE_CONNECTION, le_create_connection_params(r)),
            (Bytes{0x0D, 0x20, 0x19, 0x60, 0x00, 0x60, 0x00, 0x00, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0xC0, 0x00,
                   0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00}));
  // filter policy, own type, peer type, peer address, LE 1M, then the same parameters per PHY.
  EXPECT_EQ(command_packet(op::LE_EXTENDED_CREATE_CONNECTION, le_extended_create_connection_params(r)),
            (Bytes{0x43, 0x20, 0x1A, 0x00, 0x00, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0xC0, 0x01, 0x60, 0x00, 0x60,
                   0x00, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x00, 0x00}));
  ConnectionUpdate u;
  u.handle = 0x0040;
  u.max_latency = 4;
  u.supervision_timeout = 600;
  EXPECT_EQ(command_packet(op::LE_CONNECTION_UPDATE, le_connection_update_params(u)),
            (Bytes{0x13, 0x20, 0x0E, 0x40, 0x00, 0x06, 0x00, 0x06, 0x00, 0x04, 0x00, 0x58, 0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(command_packet(op::DISCONNECT, disconnect_params(0x0040, 0x13)), (Bytes{0x06, 0x04, 0x03, 0x40, 0x00, 0x13}));
  EXPECT_EQ(command_packet(op::LE_SET_SCAN_ENABLE, le_scan_enable_params(true, false)), (Bytes{0x0C, 0x20, 0x02, 0x01, 0x00}));
}

TEST(HciCommands, ExtendedCreateConnectionIsBit7OfOctet37) {
  SupportedCommands field{};
  field[37] = 0x40;  // LE Set Extended Scan Enable
  EXPECT_FALSE(supports(field, kLeExtendedCreateConnectionBit));
  field[37] = 0x80;
  EXPECT_TRUE(supports(field, kLeExtendedCreateConnectionBit));
}

TEST(HciEvents, CommandCompleteAndStatus) {
  const Bytes complete{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  const Event e = split_event(complete);
  ASSERT_EQ(e.code, ev::COMMAND_COMPLETE);
  const auto c = parse_command_complete(e.params);
  EXPECT_EQ(c.credits, 1);
  EXPECT_EQ(c.opcode, op::RESET);
  EXPECT_EQ(Bytes(c.return_params.begin(), c.return_params.end()), Bytes{0x00});
  EXPECT_EQ(command_complete_packet(op::RESET, Bytes{0x00}), complete);

  const Bytes status{0x0F, 0x04, 0x0C, 0x01, 0x0D, 0x20};
  const auto s = parse_command_status(split_event(status).params);
  EXPECT_EQ(s.status, 0x0C);
  EXPECT_EQ(s.opcode, op::LE_CREATE_CONNECTION);
  EXPECT_EQ(command_status_packet(op::LE_CREATE_CONNECTION, 0x0C), status);
}

TEST(HciEvents, LinkEvents) {
  const Bytes complete{0x3E, 0x13, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0xC0,
                       0x06, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00};
  const Event e = split_event(complete);
  ASSERT_EQ(e.code, ev::LE_META);
  ASSERT_EQ(e.params[0], ev::LE_CONNECTION_COMPLETE);
  const auto c = parse_le_connection_complete(e.params.subspan(1));
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.handle, 0x0040);
  EXPECT_EQ(c.role, Role::central);
  EXPECT_EQ(c.peer, kPeer);
  EXPECT_EQ(c.interval, 6);
  EXPECT_EQ(c.supervision_timeout, 300);

  const auto d = parse_disconnection_complete(split_event(Bytes{0x05, 0x04, 0x00, 0x40, 0x00, 0x08}).params);
  EXPECT_EQ(d.handle, 0x0040);
  EXPECT_EQ(d.reason, 0x08);
  EXPECT_EQ(error_name(d.reason), "Connection Timeout");

  const auto n = parse_number_of_completed_packets(
      split_event(Bytes{0x13, 0x09, 0x02, 0x40, 0x00, 0x03, 0x00, 0x41, 0x00, 0x01, 0x00}).params);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].handle, 0x0040);
  EXPECT_EQ(n[0].count, 3);
  EXPECT_EQ(n[1].handle, 0x0041);
}

TEST(HciEvents, AdvertisingReport) {
  const Bytes report{0x3E, 0x10, 0x02, 0x01, 0x04, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0xC0,
                     0x04, 0x03, 0x09, 0x41, 0x42, 0xC5};
  const Event e = split_event(report);
  const auto r = parse_le_advertising_report(e.params.subspan(1));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event_type, adv::SCAN_RSP);
  EXPECT_EQ(r[0].address, kPeer);
  EXPECT_EQ(r[0].data, (Bytes{0x03, 0x09, 0x41, 0x42}));
  EXPECT_EQ(r[0].rssi, -59);
}

TEST(HciEvents, InconsistentLengthsAreRefused) {
  EXPECT_THROW(split_event(Bytes{0x0E, 0x05, 0x01, 0x03, 0x0C, 0x00}), HciError);         // declares one more
  EXPECT_THROW(parse_command_status(Bytes{0x00, 0x01, 0x0D}), std::out_of_range);         // short
  EXPECT_THROW(parse_disconnection_complete(Bytes{0x00, 0x40, 0x00, 0x08, 0x00}), HciError);  // long
  EXPECT_THROW(parse_number_of_completed_packets(Bytes{0x02, 0x40, 0x00, 0x01, 0x00}), HciError);
  // Advertising data longer than 31 octets, and a report that runs past the event.
  EXPECT_THROW(parse_le_advertising_report(Bytes{0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 32}), HciError);
  EXPECT_THROW(parse_le_advertising_report(Bytes{0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 3, 0x02}), std::out_of_range);
  EXPECT_THROW(parse_le_connection_complete(Bytes(17, 0x00)), std::out_of_range);
}

TEST(L2cap, ConnectionParameterUpdateOnTheSignallingChannel) {
  ConnectionParameterUpdate p{10, 20, 0, 300};
  EXPECT_EQ(l2cap_frame(cid::LE_SIGNALING, connection_parameter_update_request(0x01, p)),
            (Bytes{0x0C, 0x00, 0x05, 0x00, 0x12, 0x01, 0x08, 0x00, 0x0A, 0x00, 0x14, 0x00, 0x00, 0x00, 0x2C, 0x01}));
  EXPECT_EQ(l2cap_frame(cid::LE_SIGNALING, connection_parameter_update_response(0x01, sig::PARAMETERS_ACCEPTED)),
            (Bytes{0x06, 0x00, 0x05, 0x00, 0x13, 0x01, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(connection_parameter_update_response(0x07, sig::PARAMETERS_REJECTED),
            (Bytes{0x13, 0x07, 0x02, 0x00, 0x01, 0x00}));

  const Bytes request{0x12, 0x01, 0x08, 0x00, 0x0A, 0x00, 0x14, 0x00, 0x04, 0x00, 0x58, 0x02};
  const auto s = parse_signaling(request);
  EXPECT_EQ(s.identifier, 0x01);
  const auto q = parse_connection_parameter_update_request(s.data);
  EXPECT_EQ(q.interval_min, 10);
  EXPECT_EQ(q.interval_max, 20);
  EXPECT_EQ(q.latency, 4);
  EXPECT_EQ(q.timeout, 600);
  EXPECT_THROW(parse_signaling(Bytes{0x12, 0x01, 0x09, 0x00, 0x0A}), HciError);
}

TEST(Att, PduLayouts) {
  EXPECT_EQ(att_exchange_mtu(att::EXCHANGE_MTU_REQ, 247), (Bytes{0x02, 0xF7, 0x00}));
  EXPECT_EQ(att_exchange_mtu(att::EXCHANGE_MTU_REQ, 511), (Bytes{0x02, 0xFF, 0x01}));
  EXPECT_EQ(att_handle_value(att::HANDLE_VALUE_NTF, 0x002A, Bytes{0x01, 0x02}), (Bytes{0x1B, 0x2A, 0x00, 0x01, 0x02}));
  EXPECT_EQ(att_handle_value(att::HANDLE_VALUE_IND, 0x002A, Bytes{0x01}), (Bytes{0x1D, 0x2A, 0x00, 0x01}));
  EXPECT_EQ(att_write(att::WRITE_REQ, 0x0004, Bytes{0x01, 0x00}), (Bytes{0x12, 0x04, 0x00, 0x01, 0x00}));
  EXPECT_EQ(att_write(att::WRITE_CMD, 0x0003, Bytes{0x4F}), (Bytes{0x52, 0x03, 0x00, 0x4F}));
  EXPECT_EQ(att_read_by_group_type(0x0001, 0xFFFF, Uuid::from_16(kPrimaryService)),
            (Bytes{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}));
  EXPECT_EQ(att_error(att::READ_BY_TYPE_REQ, 0x0008, att::ATTRIBUTE_NOT_FOUND), (Bytes{0x01, 0x08, 0x08, 0x00, 0x0A}));
}

TEST(Att, AttributeListsAndUuids) {
  // Two services of a Read By Group Type response: 16-bit UUIDs, 6 octets per entry.
  const Bytes groups{0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18, 0x04, 0x00, 0x0A, 0x00, 0xD0, 0xFF};
  const auto e = parse_att_entries(groups);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].handle, 4);
  EXPECT_EQ(e[1].end_handle, 10);
  EXPECT_EQ(Uuid::from_wire(e[1].value).text(), "0000ffd0-0000-1000-8000-00805f9b34fb");
  EXPECT_THROW(parse_att_entries(Bytes{0x11, 0x06, 0x01, 0x00, 0x03}), HciError);  // entry cut short
  EXPECT_THROW(parse_att_entries(Bytes{0x09, 0x01, 0x01}), HciError);              // entry shorter than a handle
  EXPECT_THROW(parse_att_entries(Bytes{0x05, 0x03, 0x01, 0x00, 0x02, 0x29}), HciError);  // unknown format

  const Uuid custom = Uuid::parse("F000FFE1-0451-4000-B000-000000000000");
  EXPECT_EQ(custom.text(), "f000ffe1-0451-4000-b000-000000000000");
  EXPECT_EQ(custom.wire().size(), 16u);
  EXPECT_EQ(custom.wire()[0], 0x00);
  EXPECT_EQ(custom.wire()[15], 0xF0);
  EXPECT_EQ(Uuid::from_16(0x2902).wire(), (Bytes{0x02, 0x29}));
  EXPECT_THROW(Uuid::parse("f000ffe1-0451-4000-b000-00000000000"), HciError);
}

TEST(Acl, FragmentsAndReassembles) {
  Bytes payload(26);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Bytes frame = l2cap_frame(cid::ATT, payload);  // 30 octets
  const auto parts = fragment(0x0040, frame, 27);
  ASSERT_EQ(parts.size(), 2u);
  // handle 0x040 with PB 00, length 27; then PB 01, length 3.
  EXPECT_EQ(Bytes(parts[0].begin(), parts[0].begin() + 8), (Bytes{0x40, 0x00, 0x1B, 0x00, 0x1A, 0x00, 0x04, 0x00}));
  EXPECT_EQ(parts[1], (Bytes{0x40, 0x10, 0x03, 0x00, 0x17, 0x18, 0x19}));

  // From the controller: PB 10 first, PB 01 continuing.
  Reassembler r;
  const Bytes first = acl_packet(0x0040, pb::FIRST_FLUSHABLE, std::span(frame).first(10));
  EXPECT_EQ(first[1], 0x20);
  EXPECT_FALSE(r.feed(parse_acl(first)));
  EXPECT_FALSE(r.feed(parse_acl(acl_packet(0x0040, pb::CONTINUING, std::span(frame).subspan(10, 10)))));
  const auto done = r.feed(parse_acl(acl_packet(0x0040, pb::CONTINUING, std::span(frame).subspan(20))));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->cid, cid::ATT);
  EXPECT_EQ(done->payload, payload);
}

TEST(Acl, MalformedSequencesAreRefused) {
  Reassembler r;
  EXPECT_THROW(parse_acl(Bytes{0x40, 0x20, 0x05, 0x00, 0x01}), HciError);  // declares more than it carries
  EXPECT_THROW(r.feed(parse_acl(acl_packet(0x0041, pb::CONTINUING, Bytes{1, 2}))), HciError);
  // A frame longer than its basic header says is dropped, and the handle starts afresh.
  EXPECT_THROW(r.feed(parse_acl(acl_packet(0x0040, pb::FIRST_FLUSHABLE, Bytes{0x01, 0x00, 0x04, 0x00, 0x1E, 0x00}))),
               HciError);
  EXPECT_THROW(r.feed(parse_acl(acl_packet(0x0040, pb::CONTINUING, Bytes{1}))), HciError);
  EXPECT_TRUE(r.feed(parse_acl(acl_packet(0x0040, pb::FIRST_FLUSHABLE, Bytes{0x01, 0x00, 0x04, 0x00, 0x1E}))));
}

TEST(Acl, SenderHonoursControllerBuffers) {
  std::vector<Bytes> sent;
  AclSender s([&](Bytes p) { sent.push_back(std::move(p)); });
  s.configure(4, 2);
  s.send(0x0040, Bytes(14, 0xAA));  // 4 packets
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(s.queued(), 2u);
  s.completed(0x0041, 5);  // not in flight on that handle
  EXPECT_EQ(sent.size(), 2u);
  s.completed(0x0040, 9);  // more than in flight: only two buffers come back
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(s.free_buffers(), 0u);
  s.forget(0x0040);
  EXPECT_EQ(s.free_buffers(), 2u);
}

TEST(H4, FramerCutsAStreamReadInPieces) {
  std::vector<std::pair<PacketType, Bytes>> got;
  H4Framer f([&](PacketType t, std::span<const std::uint8_t> p) { got.emplace_back(t, Bytes(p.begin(), p.end())); });
  const Bytes stream{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x02, 0x40, 0x20, 0x02, 0x00, 0xAA, 0xBB, 0x04, 0x13, 0x00};
  for (std::uint8_t b : stream) f.feed(std::span(&b, 1));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, PacketType::event);
  EXPECT_EQ(got[0].second, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(got[1].first, PacketType::acl);
  EXPECT_EQ(got[1].second, (Bytes{0x40, 0x20, 0x02, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(got[2].second, (Bytes{0x13, 0x00}));
  f.feed(Bytes{0x09, 0x04});
  ASSERT_TRUE(f.error());
  EXPECT_EQ(*f.error(), "unknown H4 packet indicator 0x09");
}

// ACL header: handle 0x040 with a first flushable fragment (0x2040), then the data length; a small
// packet of that handle carrying two octets.
Bytes acl_of(std::uint16_t length) {
  Bytes p{0x40, 0x20, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  p.resize(4 + std::size_t{length}, 0x5A);
  return p;
}
const Bytes kSmallAcl{0x40, 0x20, 0x02, 0x00, 0xAA, 0xBB};

// An ACL packet longer than the host accepts (1021 octets, the longest radio packet) breaks the
// stream: the packets before it are delivered, nothing after it is, and the framer says why. Without a
// bound a header of 0xFFFF would swallow the next 65,539 octets unseen. A full LE PDU passes whatever
// buffers the controller announced.
TEST(PacketFramer, AclLongerThanTheHostAcceptsIsAnError) {
  struct Case {
    std::uint16_t announced;
    bool refused;
  };
  const Case cases[] = {{251, false}, {1021, false}, {1022, true}, {0xFFFF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "announced " << c.announced);
    std::vector<Bytes> got;
    PacketFramer f(PacketType::acl, [&](PacketType, std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
    Bytes stream = kSmallAcl;
    const Bytes big = acl_of(c.announced);
    stream.insert(stream.end(), big.begin(), big.end());
    for (int i = 0; i < 10; ++i) stream.insert(stream.end(), kSmallAcl.begin(), kSmallAcl.end());
    f.feed(stream);
    if (c.refused) {
      EXPECT_EQ(got, std::vector<Bytes>{kSmallAcl});
      ASSERT_TRUE(f.error());
      EXPECT_EQ(*f.error(), fmt::format("ACL packet announces {} data octets, more than the host accepts (1021)", c.announced));
      f.feed(kSmallAcl);  // a broken stream stays broken
      EXPECT_EQ(got.size(), 1u);
    } else {
      EXPECT_FALSE(f.error());
      ASSERT_EQ(got.size(), 12u);
      EXPECT_EQ(got[1], big);
      EXPECT_EQ(got[11], kSmallAcl);
    }
  }
}

// An event's length is one octet: the longest event, 255 parameter octets, is taken whole and the
// next one follows it.
TEST(PacketFramer, LongestEventIsTakenWhole) {
  Bytes longest{0x3E, 0xFF};  // LE meta event
  longest.resize(2 + 255, 0x02);
  const Bytes completed{0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00};  // Number Of Completed Packets
  std::vector<Bytes> got;
  PacketFramer f(PacketType::event, [&](PacketType, std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
  Bytes stream = longest;
  stream.insert(stream.end(), completed.begin(), completed.end());
  f.feed(stream);
  EXPECT_FALSE(f.error());
  EXPECT_EQ(got, (std::vector<Bytes>{longest, completed}));
}

TEST(Advertising, MergesStructuresOfAdvertisementAndScanResponse) {
  AdvertisingData d;
  const Bytes service{0xD0, 0xFF};
  const Bytes data{0xD0, 0xFF, 0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
  Bytes advertisement = ad_structure(ad::FLAGS, Bytes{0x06});
  const Bytes uuids = ad_structure(ad::COMPLETE_16, service);
  advertisement.insert(advertisement.end(), uuids.begin(), uuids.end());
  advertisement.push_back(0x05);  // a structure running past the end: ignored
  advertisement.push_back(ad::SHORTENED_NAME);
  d.merge(advertisement);
  d.merge(ad_structure(ad::SHORTENED_NAME, Bytes{'S', 'e'}));
  Bytes response = ad_structure(ad::SERVICE_DATA_16, data);
  const Bytes name = ad_structure(ad::COMPLETE_NAME, Bytes{'S', 'e', 'n', 's'});
  response.insert(response.end(), name.begin(), name.end());
  response.push_back(0x00);  // padding
  response.push_back(0xFF);
  d.merge(response);
  d.merge(ad_structure(ad::SHORTENED_NAME, Bytes{'X'}));  // never replaces a complete name

  EXPECT_EQ(d.name, "Sens");
  EXPECT_EQ(d.service_uuids, std::vector<std::string>{"0000ffd0-0000-1000-8000-00805f9b34fb"});
  ASSERT_EQ(d.service_data.count("0000ffd0-0000-1000-8000-00805f9b34fb"), 1u);
  EXPECT_EQ(d.service_data.at("0000ffd0-0000-1000-8000-00805f9b34fb"), (Bytes{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

}  // namespace
}  // namespace hci
