// Data streams through the duver interface: framing cut at MTU boundaries, package indexes that wrap,
// pacing, and ground truth a test can compare decoded samples with.

#include <gtest/gtest.h>

#include "radio_fixture.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sim/gatt.hpp"
#include "sim/send_stamps.hpp"
#include "tests/support/scratch_dir.hpp"

using namespace simtest;
using sim::StreamKind;
namespace sub = sim::subscription;

namespace {
using Streams = SimFixture;

class RealtimeStreams : public SimFixture {
 protected:
  RealtimeStreams() : SimFixture(sim::Pacing::realtime) {}
};
}  // namespace

TEST_F(Streams, ConcatenatedFramesAreCutAtMtuBoundaries) {
  auto s = add("qrv-emg");
  auto c = stream(*s, sub::EMG_RAW | sub::CONCAT_BLE);
  s->advance(300ms);  // packets every 15 / 500 s: at 0, 30, ..., 300 ms
  EXPECT_EQ(indexes(*s, 11, 2), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // A notification spends 3 bytes of the MTU on its opcode and handle: 247 leaves 244 for data.
  const auto max_note = static_cast<std::size_t>(c->mtu_size() - 3);
  bool straddles = false;
  for (const auto& n : inbox.notes()) {
    if (n.uuid != sim::kQrvDataChar) continue;
    EXPECT_LE(n.bytes.size(), max_note);
    // Frames start with 0x55. One of 246 bytes fills a 244-byte notification and leaves 2 bytes
    // for the next, which then starts mid-frame.
    straddles |= n.bytes[0] != 0x55;
  }
  EXPECT_TRUE(straddles) << "a frame of 246 bytes never fits a 244-byte notification alone";
  std::size_t rest = 0;
  const auto frames = parse_frames(joined(inbox.notes(), sim::kQrvDataChar), false, &rest);
  EXPECT_EQ(rest, 0u) << "every notification of an event ends on a frame boundary";
  for (const auto& f : frames) {
    EXPECT_TRUE(f.check_ok);
    // One leading byte, two of package index, then 15 rows of 8 channels at 2 bytes: 243, and 3
    // more of framing make 246.
    EXPECT_EQ(f.payload.size(), 3u + 2 * 8 * 15);
    EXPECT_EQ(f.payload[0], 8);
  }
}

TEST_F(Streams, OlderQrvSendsOnePacketPerNotification) {
  auto s = add("qrv-velmo");
  auto c = stream(*s, sub::EMG_RAW);
  s->advance(200ms);  // every 16 / 500 s
  // Packets are 32 ms apart: seven fall within 200 ms, the last at 192 ms.
  EXPECT_EQ(indexes(*s, 7, 1), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
  for (const auto& p : packets(*s)) {
    EXPECT_EQ(p.size(), 2u + 8 * 16);
    EXPECT_EQ(p[0], 8);
  }
}

TEST_F(Streams, UniversalStreamCarriesEveryKindOfItsSubscription) {
  auto s = add("rfstar");
  auto c = stream(*s, sub::EEG | sub::ECG | sub::IMPEDANCE | sub::BRTH | sub::IMU | sub::PPG);
  s->advance(1s);
  std::set<int> kinds;
  ASSERT_TRUE(eventually([&] {
    // Built anew on each try, from the packets that have arrived by then.
    kinds.clear();
    for (const auto& p : packets(*s)) kinds.insert(p[0]);
    return kinds.size() == 7;
  }));
  EXPECT_EQ(kinds, (std::set<int>{0x10, 0x11, 0x12, 0x13, 0x15, 0x17, 0x18}));
  for (const auto& f : parse_frames(joined(inbox.notes(), sim::kRfstarDataChar), true)) EXPECT_TRUE(f.check_ok);
  for (const auto& n : inbox.notes()) EXPECT_LE(n.bytes.size(), static_cast<std::size_t>(c->mtu_size() - 3));
  // The subscription decides: nothing of a kind the sensor lacks or was not asked for.
  EXPECT_EQ(s->packets_sent(StreamKind::emg), 0u);
  EXPECT_EQ(s->packets_sent(StreamKind::euler), 0u);
}

TEST_F(Streams, PackageIndexesWrapAtTheirWidth) {
  for (const char* name : {"qrv-emg", "qrv-velmo"}) {
    SCOPED_TRACE(name);
    inbox.clear();
    auto p = *sim::builtin_profile(name);
    const int width = p.new_generation ? 2 : 1;
    p.mac = p.new_generation ? "C0:00:00:00:00:01" : "C0:00:00:00:00:02";
    // Two steps below the wrap, so that four packets cross it: 65534, 65535, 0, 1 with two bytes,
    // or 254, 255, 0, 1 with one.
    p.initial_package_index = width == 2 ? 65534 : 254;
    auto s = add(p);
    auto c = stream(*s, sub::EMG_RAW | sub::CONCAT_BLE);
    s->advance(s->layout(StreamKind::emg).packet_period() * 3);
    const unsigned top = width == 2 ? 65535 : 255;
    EXPECT_EQ(indexes(*s, 4, width), (std::vector<unsigned>{top - 1, top, 0, 1}));
  }
}

TEST_F(Streams, SentSamplesAreTheGroundTruth) {
  sim::Faults f;
  f.packets.drop = {2};
  auto s = add("qrv-emg", f, 42);
  auto c = stream(*s, sub::EMG_RAW | sub::CONCAT_BLE);
  s->advance(120ms);
  // Packets fall due at 0, 30, 60, 90 and 120 ms; with one dropped, four of the five arrive.
  ASSERT_TRUE(eventually([&] { return packets(*s).size() == 4; }));
  const auto layout = s->layout(StreamKind::emg);
  for (const auto& p : packets(*s)) {
    // The position comes from the packet's own index, not from counting arrivals: with packet 2
    // lost, packet 3 still starts at sample 45, not 30.
    const unsigned seq = package_index(p, 2);  // the stream started at index 0
    for (int r = 0; r < 15; ++r)
      for (int ch = 0; ch < 8; ++ch) {
        const std::size_t at = 3 + 2 * static_cast<std::size_t>(r * 8 + ch);
        // Low byte first; the cast to 16 bits makes the top bit a sign, which the shift below
        // relies on.
        const auto w = static_cast<std::int16_t>(p[at] | p[at + 1] << 8);
        // The upper 12 bits are a signed value, the lower 4 a power of two: 0x0123 gives 18 * 8 =
        // 144, 0xFFF2 gives -1 * 4 = -4.
        const std::int64_t raw = (w >> 4) * (std::int64_t{1} << (w & 0xF));
        ASSERT_EQ(raw, s->source().value(StreamKind::emg, ch, seq * 15u + static_cast<unsigned>(r), layout.enc).raw)
            << "packet " << seq << " row " << r << " channel " << ch;
      }
  }
  // The same seed gives the same signal; another seed another one.
  EXPECT_EQ(sim::SignalSource(42).unit(StreamKind::emg, 3, 99), s->source().unit(StreamKind::emg, 3, 99));
  EXPECT_NE(sim::SignalSource(43).unit(StreamKind::emg, 3, 99), s->source().unit(StreamKind::emg, 3, 99));
}

TEST_F(Streams, NewStreamStartsFromTheFirstIndexAgain) {
  auto s = add("qrv-velmo");
  auto c = stream(*s, sub::EMG_RAW);
  s->advance(100ms);
  EXPECT_EQ(indexes(*s, 4, 1).front(), 0u);
  // Stopped before the inbox is emptied, so that old packets, whose indexes also start at 0, do
  // not mix with the new ones.
  run_blocking(app.loop(), c->stop_notify(std::string(sim::kQrvDataChar)));
  inbox.clear();
  start_notify(*c, sim::kQrvDataChar);
  // Time counts from the restart: packets at 0 and 32 ms.
  s->advance(40ms);
  EXPECT_EQ(indexes(*s, 2, 1), (std::vector<unsigned>{0, 1}));
}

TEST_F(Streams, ImuPacketsFollowTheWrittenConfiguration) {
  auto s = add("rfstar");
  auto c = session(*s);
  command(*c, *s, {0xAD, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02});  // 100 Hz, 2 samples per packet
  // The setting must be in force before the stream is switched on, or the first packets could have
  // another size.
  ASSERT_TRUE(eventually([&] { return s->state().imu.batch_len == 2; }));
  switch_on(*c, *s, sub::IMU);
  s->advance(100ms);
  ASSERT_TRUE(eventually([&] { return packets(*s).size() >= 5; }));
  for (const auto& p : packets(*s)) EXPECT_EQ(p.size(), 3u + 2 * 24);
}

TEST_F(RealtimeStreams, PacketsLeaveAtTheirStreamTime) {
  auto s = add("qrv-velmo");
  // Read before the stream starts, and the end after it has stopped: elapsed covers the whole
  // stream, so the bound holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  auto c = stream(*s, sub::EMG_RAW);
  ASSERT_TRUE(eventually([&] { return packets(*s).size() >= 4; }));
  run_blocking(app.loop(), c->stop_notify(std::string(sim::kQrvDataChar)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto period = s->layout(StreamKind::emg).packet_period();
  // Never ahead of time: at most one packet per period since the start, plus the one at time 0.
  EXPECT_LE(s->packets_sent(StreamKind::emg), static_cast<std::uint64_t>(elapsed / period) + 1);
}

// The send times a benchmark in another process reads: each packet's own entry, in a second mapping
// of the same file, between the moments before and after it was sent; nothing under other keys.
TEST_F(Streams, SendStampsRecordEachPacketUnderItsSensorCodeAndSamples) {
  const sensor::test::ScratchDir dir{"send_stamps"};
  const std::string path = dir.file("stamps").string();
  auto s = add("qrv-emg");
  // Set before the stream starts, so that packet 0 gets its entry too; the reads below use the
  // same code 3.
  s->stamp_sends(sim::SendStamps::open(path), 3);
  auto c = stream(*s, sub::EMG_RAW | sub::CONCAT_BLE);
  // Packet 0 leaves within advance, not when the stream is switched on, so its stamp cannot be
  // earlier than this.
  const std::int64_t before = sensor::perf_now_ns();
  s->advance(300ms);  // packets 0 to 10, 15 samples each when concatenated
  ASSERT_EQ(indexes(*s, 11, 2).size(), 11u);
  const std::int64_t after = sensor::perf_now_ns();
  const auto reader = sim::SendStamps::open(path);
  for (std::uint64_t packet = 0; packet <= 10; ++packet) {
    const std::int64_t stamp = reader->read(3, sim::notify::EMG, packet * 15);
    EXPECT_GE(stamp, before) << packet;
    EXPECT_LE(stamp, after) << packet;
    for (std::uint64_t sample = packet * 15 + 1; sample < packet * 15 + 15; ++sample)
      EXPECT_EQ(reader->read(3, sim::notify::EMG, sample), stamp) << "sample " << sample << " of packet " << packet;
  }
  EXPECT_EQ(reader->read(3, sim::notify::EMG, 11 * 15), 0);  // not sent yet
  EXPECT_EQ(reader->read(3, sim::notify::EMG, 11 * 15 + sim::SendStamps::RING * 3), 0);  // another sample's entry
  // Sample 14 was stamped under code 3 and EMG, as the last of packet 0, so a zero here comes from
  // the other key alone.
  EXPECT_EQ(reader->read(2, sim::notify::EMG, 14), 0);
  EXPECT_EQ(reader->read(3, sim::notify::EEG, 14), 0);
  EXPECT_EQ(reader->read(sim::SendStamps::SENSORS, sim::notify::EMG, 14), 0);
}
