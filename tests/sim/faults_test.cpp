// Fault injection: packets lost, duplicated, reordered, delayed or spoilt; replies missing, late,
// refused, malformed; links that drop, half die, refuse notifications.

#include <gtest/gtest.h>

#include "radio_fixture.hpp"

using namespace simtest;
using sim::ReplyMode;
using sim::StreamKind;
namespace sub = sim::subscription;

namespace {

using Faults = SimFixture;

// Gives a set of faults in which only the packet part is altered by the callback and everything
// else keeps its default, so a case can state its one fault inline.
sim::Faults packet_faults(std::function<void(sim::PacketFaults&)> set) {
  sim::Faults f;
  set(f.packets);
  return f;
}

}  // namespace

// Packets keep the index they were due under: a dropped one leaves a gap, a duplicated one repeats
// its number, and the later packets are not renumbered.
TEST_F(Faults, NumberedPacketFaultsShapeTheIndexSequence) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sim::Faults faults;
    std::vector<unsigned> expected;  // packets 0-6 are due within 200 ms (every 32 ms)
  };
  // The delay row follows from the 32 ms spacing: packet 1 is due at 32 ms and held for 100 ms, so
  // it goes out at 132 ms, after packet 4 (128 ms) and before packet 5 (160 ms).
  const Case cases[] = {
      {"drop", packet_faults([](auto& p) { p.drop = {2}; }), {0, 1, 3, 4, 5, 6}},
      {"duplicate", packet_faults([](auto& p) { p.duplicate = {1}; }), {0, 1, 1, 2, 3, 4, 5, 6}},
      {"swap", packet_faults([](auto& p) { p.swap_with_next = {1}; }), {0, 2, 1, 3, 4, 5, 6}},
      {"delay", packet_faults([](auto& p) { p.delay = {{1, 100ms}}; }), {0, 2, 3, 4, 1, 5, 6}},
      {"other stream", packet_faults([](auto& p) {
         // The drop is tied to the gesture stream while the test subscribes to EMG only, so EMG
         // packet 2 must still arrive.
         p.kind = StreamKind::gesture;
         p.drop = {2};
       }),
       {0, 1, 2, 3, 4, 5, 6}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inbox.clear();
    auto p = *sim::builtin_profile("qrv-velmo");
    // The counter gives the five cases the addresses ending 00 to 04. One digit is appended to a
    // fixed zero, so an eleventh case would make the last octet three digits long.
    p.mac = "C0:00:00:00:01:0" + std::to_string(n++);
    auto s = add(p, c.faults);
    auto client = stream(*s, sub::EMG_RAW);
    // Packet 6 is due at 192 ms and packet 7 at 224 ms, so 200 ms yields exactly seven due
    // packets.
    s->advance(200ms);
    EXPECT_EQ(indexes(*s, c.expected.size(), 1), c.expected);
    run_blocking(app.loop(), client->disconnect());
  }
}

// Runs once per frame format: the QRV concatenated frame with its CRC-8 and the RFSTAR universal
// frame with its Modbus check.
TEST_F(Faults, BadChecksumSpoilsOnlyThatFrame) {
  for (const char* name : {"qrv-emg", "rfstar"}) {
    SCOPED_TRACE(name);
    inbox.clear();
    sim::Faults f = packet_faults([](auto& p) { p.bad_checksum = {1}; });
    auto s = add(name, f);
    const bool universal = s->profile().family == sim::ChipFamily::RFSTAR;
    // The | binds tighter than the conditional, so CONCAT_BLE joins EMG_RAW only; the QRV stream
    // needs it to be sent in frames that carry a check.
    auto c = stream(*s, universal ? sub::EEG : sub::EMG_RAW | sub::CONCAT_BLE);
    // Packets fall due at zero, one and two periods, so two periods give three packets, with the
    // spoilt one in the middle.
    s->advance(s->layout(universal ? StreamKind::eeg : StreamKind::emg).packet_period() * 2);
    ASSERT_TRUE(eventually([&] { return packets(*s).size() == 3; }));
    std::vector<bool> ok;
    // RFSTAR sends its command answers on the same characteristic as its data, so the 0xAA frames
    // have to be skipped and only the 0x55 data frames judged.
    for (const auto& fr : parse_frames(joined(inbox.notes(), sim::data_char(s->profile().family)), universal))
      if (fr.type == 0x55) ok.push_back(fr.check_ok);
    // The third frame passing its check also shows that the spoilt frame kept its length, since
    // the parser found the next frame where it expected it.
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
    run_blocking(app.loop(), c->disconnect());
  }
}

// Two sensors with different addresses but the same seed, 99, must lose the same packets, so the
// losses may depend on the seed but not on the address.
TEST_F(Faults, RandomFaultsFollowTheSeed) {
  std::vector<std::vector<unsigned>> runs;
  for (int i = 0; i < 2; ++i) {
    inbox.clear();
    auto p = *sim::builtin_profile("qrv-velmo");
    p.mac = i == 0 ? "C0:00:00:00:02:01" : "C0:00:00:00:02:02";
    auto s = add(p, packet_faults([](auto& pf) { pf.loss_rate = 0.3; }), 99);
    auto c = stream(*s, sub::EMG_RAW);
    s->advance(1s);  // 32 packets due
    // The sent counter includes the packets lost on the way: it reaches 32 (0 to 31 at 32 ms steps
    // within 1 s) although fewer arrive.
    ASSERT_TRUE(eventually([&] { return s->packets_sent(StreamKind::emg) == 32; }));
    // How many packets survive is not known beforehand, so there is no count to wait for; the
    // pause lets the last ones come in.
    std::this_thread::sleep_for(50ms);
    runs.push_back(indexes(*s, 1, 1));
    run_blocking(app.loop(), c->disconnect());
  }
  EXPECT_EQ(runs[0], runs[1]);
  // At a loss rate of 0.3 about 22 of 32 packets survive. The two bounds are loose on purpose:
  // they only show that some were lost and a fair number got through.
  EXPECT_LT(runs[0].size(), 32u);
  EXPECT_GT(runs[0].size(), 8u);
}

namespace {

class ReplyFaults : public SimFixture {
 protected:
  // The response frames (code, command, data) that arrived so far, unwrapped for RFSTAR.
  std::vector<duver::Bytes> replies(const sim::SimSensor& s, std::vector<bool>* checks = nullptr) {
    const auto family = s.profile().family;
    std::vector<duver::Bytes> out;
    // For QRV each notification is taken as one answer, whatever characteristic it came on, so
    // this suits tests that have no data stream running.
    if (family == sim::ChipFamily::QRV) {
      for (const auto& n : inbox.notes()) out.push_back(n.bytes);
      return out;
    }
    for (auto& f : parse_frames(joined(inbox.notes(), sim::kRfstarDataChar), true)) {
      // The results are appended, so a caller that polls with the same vector has to clear it
      // before each call.
      if (checks) checks->push_back(f.check_ok);
      out.push_back(std::move(f.payload));
    }
    return out;
  }
};

}  // namespace

TEST_F(ReplyFaults, EachModeSpoilsTheAnswerItsWay) {
  struct Case {
    ReplyMode mode;
    duver::Bytes first;  // the spoilt answer to the battery query; empty when there is none
  };
  // The healthy answer is 00 08 5A. not_support changes the code to 01 and drops the data,
  // wrong_length loses the data byte, short_frame keeps the code alone, and the last two modes
  // give no answer at all.
  const Case cases[] = {
      {ReplyMode::not_support, bytes({0x01, 0x08})},
      {ReplyMode::wrong_length, bytes({0x00, 0x08})},
      {ReplyMode::short_frame, bytes({0x00})},
      {ReplyMode::missing, {}},
      {ReplyMode::lost, {}},
  };
  int n = 0;
  for (const char* name : {"qrv-emg", "rfstar"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(static_cast<int>(c.mode)));
      inbox.clear();
      auto p = *sim::builtin_profile(name);
      // Two profiles times five modes make ten runs, numbered 10 to 19; starting at 10 keeps the
      // last octet at two digits.
      p.mac = "C0:00:00:00:03:" + std::to_string(10 + n++);
      sim::Faults f;
      f.replies[0x08] = sim::ReplyFault{c.mode, 0ms, 1};
      auto s = add(p, f);
      auto client = session(*s);
      command(*client, *s, {0x08});
      command(*client, *s, {0x08});  // the fault spoils one answer only
      std::vector<duver::Bytes> expected;
      // For missing and lost nothing is expected from the first query, so the healthy second
      // answer is the whole list.
      if (!c.first.empty()) expected.push_back(c.first);
      expected.push_back(bytes({0x00, 0x08, 0x5A}));
      ASSERT_TRUE(eventually([&] { return replies(*s).size() == expected.size(); }));
      EXPECT_EQ(replies(*s), expected);
      run_blocking(app.loop(), client->disconnect());
    }
  }
}

// A lost command is one the sensor never saw: a stream switch that is lost leaves the stream off.
TEST_F(ReplyFaults, ALostCommandHasNoEffectUntilItsTimesAreSpent) {
  sim::Faults f;
  f.replies[0x4F] = sim::ReplyFault{ReplyMode::lost, 0ms, 1};
  auto s = add("rfstar", f);
  auto c = session(*s);
  // The mask follows the command byte with its lowest byte first, so the EEG bit, 0x00010000,
  // shifted right by 16 puts 01 into the third mask byte.
  const duver::Bytes on{0x4F, 0, 0, static_cast<std::uint8_t>(sub::EEG >> 16), 0};
  command(*c, *s, on);
  command(*c, *s, {0x08});  // answered after the lost one was taken
  ASSERT_TRUE(eventually([&] { return replies(*s).size() == 1; }));
  EXPECT_EQ(replies(*s), std::vector<duver::Bytes>{bytes({0x00, 0x08, 0x5A})});
  // Checked only after the battery answer is in; earlier, a stream that was still off would prove
  // nothing.
  EXPECT_FALSE(s->streaming());
  // The fault was set for one command and that one is used up, so the identical frame now takes
  // effect.
  command(*c, *s, on);
  ASSERT_TRUE(eventually([&] { return replies(*s).size() == 2; }));
  EXPECT_EQ(replies(*s).back(), bytes({0x00, 0x4F}));
  EXPECT_TRUE(s->streaming());
  run_blocking(app.loop(), c->disconnect());
}

TEST_F(ReplyFaults, LateAnswerComesAfterItsDelay) {
  sim::Faults f;
  f.replies[0x02] = sim::ReplyFault{ReplyMode::late, 150ms, -1};
  auto s = add("qrv-emg", f);
  auto c = session(*s);
  // Taken before the command goes out, so the measured time covers the whole delay. The delay runs
  // in real time, and only a lower bound is checked, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  command(*c, *s, {0x02});
  ASSERT_TRUE(eventually([&] { return !inbox.notes().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(ReplyFaults, UniversalResponseWithBadChecksum) {
  sim::Faults f;
  f.replies[0x08] = sim::ReplyFault{ReplyMode::bad_checksum, 0ms, -1};
  auto s = add("rfstar", f);
  auto c = session(*s);
  command(*c, *s, {0x08});
  std::vector<bool> checks;
  ASSERT_TRUE(eventually([&] {
    // The condition runs repeatedly and replies() appends, so without this the vector would hold
    // the same frame's result several times.
    checks.clear();
    return replies(*s, &checks).size() == 1;
  }));
  EXPECT_EQ(checks, std::vector<bool>{false});
}

TEST_F(ReplyFaults, HalfDeadLinkIgnoresOnlyTheBatteryQuery) {
  sim::Faults f;
  f.half_dead = true;
  auto s = add("qrv-emg", f);
  auto c = session(*s);
  command(*c, *s, {0x08});
  // Sent after the battery query, so its answer shows that the link still works and that the
  // sensor has gone past the ignored query.
  command(*c, *s, {0x03});
  ASSERT_TRUE(eventually([&] { return !replies(*s).empty(); }));
  // Leaves time for a battery answer that should not come, before the count is taken.
  std::this_thread::sleep_for(50ms);
  const auto got = replies(*s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][1], 0x03);
  EXPECT_TRUE(c->is_connected());
}

TEST_F(Faults, RefusedNotificationSwitchFails) {
  sim::Faults f;
  f.refuse_notify = true;
  auto s = add("qrv-emg", f);
  // A bare client is used because session() switches a notification on itself and would run into
  // the refusal before the expectation.
  auto c = client_for(*s);
  connect(*c);
  EXPECT_THROW(start_notify(*c, sim::kQrvDataChar), duver::BleError);
  EXPECT_FALSE(s->streaming());
}

TEST_F(Faults, LinkLossAtAChosenMoment) {
  sim::Faults after_packets;
  after_packets.link_loss_after_packets = 3;
  auto s = add("qrv-velmo", after_packets);
  auto c = stream(*s, sub::EMG_RAW);
  // The packets are due at 0, 32 and 64 ms; the third one sets off the loss.
  s->advance(64ms);  // packets 0, 1, 2
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 1; }));
  EXPECT_FALSE(c->is_connected());
  // The packets sent before the loss still reach the client, the one that triggered it included.
  EXPECT_EQ(indexes(*s, 3, 1), (std::vector<unsigned>{0, 1, 2}));

  sim::Faults after_time;
  after_time.link_loss_after = 50ms;
  auto p = *sim::builtin_profile("qrv-emg");
  auto t = add(p, after_time);
  auto d = client_for(*t);
  const auto start = std::chrono::steady_clock::now();
  connect(*d);
  // The inbox was not cleared, so the first link's loss is still counted and this one brings the
  // total to two. It comes in real time after the connect, without advance().
  ASSERT_TRUE(inbox.wait([](const auto&, int n) { return n == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// With the losses counted, a link the sensor takes again holds.
TEST_F(Faults, OnlyTheCountedConnectionsLoseTheirLink) {
  sim::Faults f;
  f.link_loss_after_packets = 3;
  f.link_losses = 1;
  auto s = add("qrv-velmo", f);
  auto first = stream(*s, sub::EMG_RAW);
  s->advance(64ms);
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 1; }));
  // Removes packets 0 to 2 of the first stream, which would otherwise stand before those of the
  // second, and the first disconnect.
  inbox.clear();
  auto second = stream(*s, sub::EMG_RAW);
  // The packet limit of 3 is still set, so another loss would come at 64 ms; seven packets show
  // that the single counted loss is spent.
  s->advance(200ms);  // packets 0-6 of its stream
  EXPECT_EQ(indexes(*s, 7, 1), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(second->is_connected());
}

TEST_F(Faults, FaultsCanChangeWhileConnected) {
  auto s = add("qrv-emg");
  auto c = session(*s);
  sim::Faults f;
  f.half_dead = true;
  s->set_faults(f);
  command(*c, *s, {0x08});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inbox.notes().empty());
  s->set_faults({});
  command(*c, *s, {0x08});
  // Exactly one notification: the query ignored earlier is not answered afterwards.
  EXPECT_TRUE(eventually([&] { return inbox.notes().size() == 1; }));
}

TEST_F(Faults, ConnectionParameterUpdateReachesTheClient) {
  auto s = add("qrv-emg");
  auto c = client_for(*s);
  EXPECT_FALSE(c->connection_parameters());
  std::promise<double> seen;
  // A promise can be set only once, so the handler must run for the update alone and not for the
  // values that come with the connect.
  c->on_connection_parameters_update([&](const duver::ConnectionParameters& p) { seen.set_value(p.interval_ms); });
  connect(*c);
  EXPECT_EQ(c->connection_parameters()->supervision_timeout_ms, 4000);
  s->update_connection_parameters({7.5, 0, 4000});
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // 7.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(f.get(), 7.5);
  EXPECT_EQ(c->connection_parameters()->interval_ms, 7.5);
}

TEST_F(Faults, ArmedGateHoldsTheMatchingWriteUntilEveryPartyArrived) {
  auto a = add("rfstar");
  auto p = *sim::builtin_profile("rfstar");
  p.mac = "C0:00:00:00:04:02";
  auto b = add(p);
  auto ca = session(*a);
  auto cb = session(*b);
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 10s);
  // Matches a write whose first byte is 0x4F, the subscription command; other commands pass the
  // armed gate.
  const duver::GateExpectation start{"write", 0x4F};
  ca->arm_sync_write_gate(gate, start);
  cb->arm_sync_write_gate(gate, start);

  const auto stamp_before = ca->last_write_perf_ns();  // of the notification switch in session()
  ASSERT_TRUE(stamp_before);
  write(*ca, sim::kRfstarCmdChar, {0x08}, false);  // not the expected write: goes at once, unstamped
  EXPECT_EQ(a->received_commands().size(), 1u);
  EXPECT_EQ(ca->last_write_perf_ns(), stamp_before);

  const duver::Bytes subscribe{0x4F, 0x00, 0x00, 0x01, 0x00};
  // Spawned and not awaited: this write ends only after the second sensor's write, which a
  // blocking call would never let the test reach.
  auto held = app.loop().spawn(ca->write_gatt_char(std::string(sim::kRfstarCmdChar), subscribe, false));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(held.done());
  // The count is still the battery query alone, so the held frame has not reached the sensor.
  EXPECT_EQ(a->received_commands().size(), 1u);

  write(*cb, sim::kRfstarCmdChar, subscribe, false);
  ASSERT_TRUE(eventually([&] { return held.done(); }));
  EXPECT_TRUE(gate->is_open());
  ASSERT_TRUE(eventually([&] { return a->streaming() && b->streaming(); }));
  EXPECT_GT(*ca->last_write_perf_ns(), *stamp_before);  // stamped when the gate let it go
}
