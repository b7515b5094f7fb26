// Stream writes held at a synchronised-write gate armed on dongle clients, and the send stamps the
// capture file takes from them.
#include <gtest/gtest.h>

#include "tests/duver_dongle/dongle_rig.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

using duver::GateExpectation;
constexpr std::uint8_t kStart = sim::cmd::SET_DATA_NOTIF_SWITCH;

std::size_t commands_of(const sim::SimSensor& s, std::uint8_t cmd) {
  std::size_t n = 0;
  for (const auto& frame : s.received_commands()) n += !frame.empty() && frame[0] == cmd;
  return n;
}

asio::awaitable<void> write_cmd(duver::Client& c, std::uint8_t cmd) {
  duver::Bytes frame{cmd, 0x00};
  co_await c.write_gatt_char(std::string(sim::kQrvCmdChar), std::move(frame), true);
}

struct TwoDongles {
  TwoDongles() {
    a = rig.add("qrv-emg", 1);
    b = rig.add("qrv-velmo", 2);
    ca = &rig.client(a, "1-1");
    cb = &rig.client(b, "1-2");
    rig.on_app(ca->connect());
    rig.on_app(cb->connect());
  }
  DongleRig rig{{"1-1", "1-2"}};
  std::shared_ptr<sim::SimSensor> a, b;
  duver::Client* ca = nullptr;
  duver::Client* cb = nullptr;
  LoopThread other{"app_b"};  // each device's write is awaited on a loop of its own
};

TEST(GatedWrites, MatchingWritesWaitForEveryPartyAndAreStampedAtRelease) {
  TwoDongles t;
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 10s);
  t.ca->arm_sync_write_gate(gate, GateExpectation{"write", kStart});
  t.cb->arm_sync_write_gate(gate, GateExpectation{"write", kStart});

  // Another command goes straight through, unstamped, and leaves the gate armed.
  t.rig.on_app(write_cmd(*t.ca, sim::cmd::GET_BATTERY_LEVEL));
  EXPECT_EQ(commands_of(*t.a, sim::cmd::GET_BATTERY_LEVEL), 1u);
  EXPECT_FALSE(t.ca->last_write_perf_ns());

  auto first = asio::co_spawn(t.rig.app.loop().context(), write_cmd(*t.ca, kStart), asio::use_future);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(commands_of(*t.a, kStart), 0u) << "left before the other party arrived";
  const std::int64_t second_arrives = perf_now_ns();
  auto second = asio::co_spawn(t.other.loop().context(), write_cmd(*t.cb, kStart), asio::use_future);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  first.get();
  second.get();
  EXPECT_EQ(commands_of(*t.a, kStart), 1u);
  EXPECT_EQ(commands_of(*t.b, kStart), 1u);
  ASSERT_TRUE(t.ca->last_write_perf_ns() && t.cb->last_write_perf_ns());
  EXPECT_GE(*t.ca->last_write_perf_ns(), second_arrives);
  EXPECT_GE(*t.cb->last_write_perf_ns(), second_arrives);
  EXPECT_NEAR(static_cast<double>(*t.ca->last_write_wall_ms()), static_cast<double>(wall_now_ms()), 10000.0);

  // The pair was used up: the next start write goes at once and is stamped.
  const auto before = *t.ca->last_write_perf_ns();
  t.rig.on_app(write_cmd(*t.ca, kStart));
  EXPECT_GT(*t.ca->last_write_perf_ns(), before);
}

TEST(GatedWrites, APartyThatNeverArrivesReleasesTheOtherAfterTheTimeout) {
  JournalCapture journal;
  TwoDongles t;
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 200ms);
  t.ca->arm_sync_write_gate(gate, GateExpectation{"write", kStart});
  const auto started = std::chrono::steady_clock::now();
  t.rig.on_app(write_cmd(*t.ca, kStart));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(commands_of(*t.a, kStart), 1u);
  EXPECT_EQ(journal.count_containing("SyncWriteGate: released on timeout (1/2 arrived)"), 1u);
}

// The notification switch of the older family: a stop goes through unstamped while a start is
// expected; the start then takes the gate.
TEST(GatedWrites, NotificationSwitchesMeetTheGateByKind) {
  TwoDongles t;
  const std::string data(sim::kQrvDataChar);
  t.rig.on_app(t.ca->start_notify(data, [](std::span<const std::uint8_t>) {}));
  const auto stamped = t.ca->last_write_perf_ns();
  ASSERT_TRUE(stamped);
  auto gate = std::make_shared<duver::SyncWriteGate>(1);
  t.ca->arm_sync_write_gate(gate, GateExpectation{"start_notify", std::nullopt});
  t.rig.on_app(t.ca->stop_notify(data));
  EXPECT_EQ(t.ca->last_write_perf_ns(), stamped);
  t.rig.on_app(t.ca->start_notify(data, [](std::span<const std::uint8_t>) {}));
  EXPECT_GT(*t.ca->last_write_perf_ns(), *stamped);
  EXPECT_TRUE(gate->is_open());

  // A malformed expectation fails the write and stays armed for the next operation.
  t.ca->arm_sync_write_gate(gate, GateExpectation{"write", std::nullopt});
  EXPECT_THROW(t.rig.on_app(write_cmd(*t.ca, kStart)), std::invalid_argument);
  EXPECT_THROW(t.rig.on_app(write_cmd(*t.ca, kStart)), std::invalid_argument);
}

}  // namespace
}  // namespace sensor::test
