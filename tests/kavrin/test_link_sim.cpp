// The link's set-up and tear-down against the simulated sensors of both chip families.

#include <gtest/gtest.h>

#include "sensor/kavrin/errors.hpp"
#include "tests/kavrin/sim_harness.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::kavrin::test {
namespace {

using sensor::test::JournalCapture;

// Runs the same connect sequence for both families. The MTU and the characteristic that gets
// enabled are what differ: 247 with "cmd" for qrv-emg, 511 with "universal data" for rfstar.
TEST(KavrinLinkSim, ConnectsEachFamilyWithItsMtuAndNotification) {
  struct Case {
    const char* profile;
    int mtu;
    const char* notify_piece;
  };
  for (const Case& c : {Case{"qrv-emg", 247, "cmd"}, Case{"rfstar", 511, "universal data"}}) {
    SCOPED_TRACE(c.profile);
    SimHarness h(c.profile);
    JournalCapture journal;
    h.connect();
    const std::string& name = h.sensor->profile().name;
    EXPECT_TRUE(h.sensor->connected());
    // This is the size the client reports once linked, where the scripted tests check only the
    // size wished for.
    EXPECT_EQ(h.kavrin->client()->mtu_size(), c.mtu);
    EXPECT_EQ(journal.count_containing(fmt::format("duver connect attempt 1/3: {}", name)), 1u);
    EXPECT_EQ(journal.count_containing(fmt::format("is_connected=True: {}", name)), 1u);
    EXPECT_EQ(journal.count_containing(fmt::format("notify enabled ({}), connect sequence done: {}", c.notify_piece, name)),
              1u);
    EXPECT_EQ(h.events(), std::vector<std::string>{"connect"});
  }
}

TEST(KavrinLinkSim, QrvAnswersOnTheCommandCharacteristic) {
  SimHarness h("qrv-emg");
  h.connect();
  // These getters return the answer itself, so a request and its reply both make the round trip
  // over the command characteristic.
  EXPECT_EQ(h.call(h.kavrin->get_battery_level()), h.sensor->profile().battery);
  EXPECT_EQ(h.call(h.kavrin->get_device_name()), h.sensor->profile().name);
  EXPECT_EQ(h.call(h.kavrin->get_hardware_revision()), "1.0");
  EXPECT_TRUE(h.raw->empty());  // the data characteristic stays off until a stream starts
}

TEST(KavrinLinkSim, RfstarAnswersInsideTheDataStream) {
  SimHarness h("rfstar");
  h.connect();
  // Written without response; the answer arrives as a command-response frame on the data
  // characteristic, which the stream parser routes.
  h.call(h.kavrin->_send_request(Request{Command::GET_BATTERY_LEVEL, false, std::nullopt}));
  // The answer is read from the raw queue here, so the test has to wait for the frame after the
  // request has been sent.
  ASSERT_TRUE(eventually([&] { return !h.raw->empty(); }));
  const Bytes frame = *h.raw->try_pop();
  // A fatal check, because the lines below index up to the fifth byte.
  ASSERT_GE(frame.size(), 5u);
  EXPECT_EQ(frame[0], 0xAA);
  // Bytes 2 to 4 are 0x00, the command byte 0x08 being answered and the battery level. Byte 1 is
  // left unchecked.
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 5), bytes({0x00, 0x08, h.sensor->profile().battery}));
  // The request went out as the bare command byte, with no payload after it.
  EXPECT_EQ(h.sensor->received_commands(), std::vector<Bytes>{bytes({0x08})});
}

TEST(KavrinLinkSim, RefusedNotificationDisconnectsBeforeFailing) {
  for (const char* profile : {"qrv-emg", "rfstar"}) {
    SCOPED_TRACE(profile);
    sim::Faults faults;
    // The link itself comes up; it is enabling notifications that the sensor refuses, on whichever
    // characteristic the family uses.
    faults.refuse_notify = true;
    SimHarness h(profile, faults);
    JournalCapture journal;
    EXPECT_THROW(h.connect(), ConnectionError);
    EXPECT_FALSE(h.sensor->connected());  // already down when connect failed
    EXPECT_EQ(journal.count_containing("start_notify failed, disconnecting: BleError: "), 1u);
    // The trace stays empty because the sequence never completed, even though the sensor was
    // linked for a while.
    EXPECT_TRUE(h.events().empty());
  }
}

TEST(KavrinLinkSim, HangingConnectIsTriedThreeTimes) {
  sim::Faults faults;
  faults.connect_hangs = true;
  // The bound applies to each attempt, so 200 ms keeps three hanging attempts down to well under a
  // second or so.
  SimHarness h("qrv-emg", faults, with_link_bound(200ms));
  JournalCapture journal;
  const std::string& name = h.sensor->profile().name;
  try {
    h.connect();
    ADD_FAILURE() << "connected";
  } catch (const ConnectionError& e) {
    // Attempts that hang end in a ConnectionError with nothing after "fail: ", since the timeout
    // has no text. Attempts that return without a link give "Connect timeout" instead.
    EXPECT_EQ(std::string(e.what()), fmt::format("Connect {} fail: ", name));
  }
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(journal.count_containing(fmt::format("duver connect attempt {}/3 failed: TimeoutError: : {}", attempt, name)),
              1u);
  EXPECT_FALSE(h.sensor->connected());
}

TEST(KavrinLinkSim, CancelledConnectLeavesNoLink) {
  Timings slow_settle = roomy_timings();
  slow_settle.settle = 10s;  // the cancel lands while connect waits for the link to settle
  SimHarness h("rfstar", {}, slow_settle);
  auto task = h.command.loop().spawn(h.kavrin->connect({}, h.raw));
  // Cancel only once the sensor sees the link, so that there is something to take down.
  ASSERT_TRUE(eventually([&] { return h.sensor->connected(); }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  // The link may drop a little after the task is done, hence a separate wait.
  EXPECT_TRUE(eventually([&] { return !h.sensor->connected(); }));
  EXPECT_TRUE(h.events().empty());
}

TEST(KavrinLinkSim, DisconnectTakesTheLinkDown) {
  SimHarness h("qrv-emg");
  h.connect();
  h.call(h.kavrin->disconnect());
  EXPECT_FALSE(h.sensor->connected());
  // The loss is reported for a requested disconnect too, and exactly once. It may arrive after
  // disconnect has returned.
  EXPECT_TRUE(eventually([&] { return h.link_losses.load() == 1; }));
  EXPECT_EQ(h.events(), (std::vector<std::string>{"connect", "disconnect"}));
  // A command on the dropped link is a failed write, recorded for the watchdog.
  EXPECT_EQ(h.call(h.kavrin->get_battery_level()), -1);
  EXPECT_EQ(h.kavrin->last_command_failure_cmd(), Command::GET_BATTERY_LEVEL);
}

}  // namespace
}  // namespace sensor::kavrin::test
