// Link set-up and tear-down against a scripted client.

#include <gtest/gtest.h>

#include "sensor/kavrin/errors.hpp"
#include "tests/kavrin/kavrin_harness.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::kavrin::test {
namespace {

using sensor::test::JournalCapture;

// Keeps the lines that begin with one of three connect-sequence prefixes, so other journal output
// cannot upset the exact comparisons below. Each kept line becomes the first letter of its level,
// a space and the text without its nine-character "[Kavrin] " tag, as in "D duver connect attempt
// 1/3: Sensor-1".
std::vector<std::string> kavrin_lines(const JournalCapture& journal) {
  std::vector<std::string> out;
  for (const auto& line : journal.lines())
    if (line.text.rfind("[Kavrin] duver connect", 0) == 0 || line.text.rfind("[Kavrin] notify", 0) == 0 ||
        line.text.rfind("[Kavrin] start_notify", 0) == 0)
      out.push_back(line.level.substr(0, 1) + " " + line.text.substr(9));
  return out;
}

std::vector<std::string> events(const TempCapture& capture) { return capture.events(); }

// The attempt lines with the elapsed time blanked out.
std::vector<std::string> without_times(std::vector<std::string> lines) {
  for (auto& l : lines) {
    const auto in = l.find(" returned in ");
    // The replaced span stops just before "ms,", so " returned in 12ms, is_connected=True" becomes
    // " returned in Nms, is_connected=True". Lines without the phrase pass through unchanged.
    if (in != std::string::npos) l.replace(in, l.find("ms,") - in, " returned in N");
  }
  return lines;
}

TEST(KavrinLink, ConstructionDefaults) {
  LoopThread loop("kavrin_event");
  auto backend = std::make_shared<FakeBackend>(std::make_shared<SharedScript>(), loop.loop().executor(), "");
  const duver::DeviceRecord device{"11:22:33:44:55:66", "Sensor-1"};
  Kavrin by_address(backend, device, "c", "d", false, loop.loop(), loop.loop());
  EXPECT_EQ(by_address.log_mac(), "11:22:33:44:55:66");  // no MAC given: the radio address
  EXPECT_EQ(by_address.get_chip_type(), BLEChipType::Unknown);
  // Construction makes no client. It stays empty until a connect runs, so a caller has to check it
  // before use.
  EXPECT_FALSE(by_address.client());
  EXPECT_EQ(by_address.device_name(), "");
  Kavrin by_mac(backend, device, "c", "d", true, loop.loop(), loop.loop(), BLEChipType::RFSTAR, {}, "C0:11:22:33:44:03");
  EXPECT_EQ(by_mac.log_mac(), "C0:11:22:33:44:03");
  EXPECT_TRUE(by_mac.is_universal_stream());
}

TEST(KavrinLink, FirstAttemptConnects) {
  Harness h(BLEChipType::QRV, roomy_timings(), duver::ClientOptions{.backend = {{"dongle", "usb:1-2"}}, .service_uuids = {}});
  JournalCapture journal;
  h.connect();
  EXPECT_EQ(without_times(kavrin_lines(journal)),
            (std::vector<std::string>{"D duver connect attempt 1/3: Sensor-1",
                                      "D duver connect attempt 1/3 returned in Nms, is_connected=True: Sensor-1",
                                      "D notify enabled (cmd), connect sequence done: Sensor-1"}));
  // With QRV, connecting enables the command characteristic alone. The data characteristic is not
  // in the list.
  EXPECT_EQ(h.client().notified_chars(), std::vector<std::string>{std::string(kCmdChar)});
  EXPECT_EQ(h.client().mtu_wish(), 247);
  // The caller's backend options have to arrive at the backend unchanged, as this dongle entry
  // shows.
  EXPECT_EQ(h.backend->last_options.backend.at("dongle"), "usb:1-2");
  EXPECT_EQ(h.kavrin->device_name(), "Sensor-1");
  EXPECT_EQ(h.kavrin->raw_data_buf(), h.raw);
  EXPECT_EQ(events(h.capture), std::vector<std::string>{"connect"});
  EXPECT_EQ(h.kavrin->log_mac(), kMac);
}

TEST(KavrinLink, UniversalStreamSwitchesOnTheDataCharacteristic) {
  Harness h(BLEChipType::RFSTAR);
  JournalCapture journal;
  h.connect();
  EXPECT_EQ(h.client().notified_chars(), std::vector<std::string>{std::string(kDataChar)});
  EXPECT_EQ(h.client().mtu_wish(), 511);
  EXPECT_EQ(journal.count_containing("notify enabled (universal data), connect sequence done: Sensor-1"), 1u);
  // Its packets reach the device's raw queue.
  h.client().notify(std::string(kDataChar), bytes({0xAA, 0x01}));
  // Delivery to the queue need not be finished when notify returns, so wait for the packet before
  // popping it.
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 1; }));
  EXPECT_EQ(h.raw->try_pop(), bytes({0xAA, 0x01}));
}

TEST(KavrinLink, UnknownChipFamilyWishesTheDefaultMtu) {
  Harness h(BLEChipType::Unknown);
  h.connect();
  EXPECT_EQ(h.client().mtu_wish(), 247);
}

TEST(KavrinLink, TimedOutAttemptIsRetried) {
  // The 600 ms bound is what ends the hanging first attempt. The second attempt links at once, so
  // the third is never started.
  Harness h(BLEChipType::QRV, with_link_bound(600ms));
  h.edit([](Script& s) { s.connects = {Step::hang, Step::link_up}; });
  JournalCapture journal;
  h.connect();
  EXPECT_EQ(without_times(kavrin_lines(journal)),
            (std::vector<std::string>{"D duver connect attempt 1/3: Sensor-1",
                                      "W duver connect attempt 1/3 failed: TimeoutError: : Sensor-1",
                                      "D duver connect attempt 2/3: Sensor-1",
                                      "D duver connect attempt 2/3 returned in Nms, is_connected=True: Sensor-1",
                                      "D notify enabled (cmd), connect sequence done: Sensor-1"}));
}

TEST(KavrinLink, ThreeFailedAttempts) {
  Harness h(BLEChipType::QRV, roomy_timings());
  // One scripted step is consumed per attempt, so three failures use up the whole allowance.
  h.edit([](Script& s) { s.connects = {Step::fail, Step::fail, Step::fail}; });
  JournalCapture journal;
  try {
    h.connect();
    ADD_FAILURE() << "connected";
  } catch (const ConnectionError& e) {
    // The final error carries the text of the library's failure without its type name, while the
    // journal lines include "BleError".
    EXPECT_STREQ(e.what(), "Connect Sensor-1 fail: scripted failure");
  }
  EXPECT_EQ(journal.count_containing("failed: BleError: scripted failure: Sensor-1"), 3u);
  EXPECT_EQ(h.client().connect_calls(), 3);
  EXPECT_EQ(h.client().disconnect_calls(), 0);  // the library never connected
  EXPECT_TRUE(h.client().notified_chars().empty());
  EXPECT_TRUE(events(h.capture).empty());
}

TEST(KavrinLink, ReturnsWithoutLinkEndInATimeOutAndADisconnect) {
  Harness h(BLEChipType::QRV, roomy_timings());
  // Here the library's connect returns normally but the client reports no link. Nothing is thrown,
  // so the journal shows three "is_connected=False" lines and no "failed:" line, and the result is
  // a timeout error.
  h.edit([](Script& s) { s.connects = {Step::no_link, Step::no_link, Step::no_link}; });
  JournalCapture journal;
  try {
    h.connect();
    ADD_FAILURE() << "connected";
  } catch (const ConnectTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Connect timeout: Sensor-1");
  }
  EXPECT_EQ(journal.count_containing("is_connected=False: Sensor-1"), 3u);
  EXPECT_EQ(journal.count_containing("failed:"), 0u);
  // One disconnect follows the whole series of attempts, not one per attempt. It is made even
  // though no link was ever reported, unlike after attempts that throw.
  EXPECT_EQ(h.client().disconnect_calls(), 1);
}

TEST(KavrinLink, FailedNotificationStartDisconnectsFirst) {
  Harness h(BLEChipType::QRV, roomy_timings());
  h.edit([](Script& s) { s.start_notify = Step::fail; });
  JournalCapture journal;
  EXPECT_THROW(h.connect(), ConnectionError);
  EXPECT_EQ(journal.count_containing("start_notify failed, disconnecting: BleError: scripted failure: Sensor-1"), 1u);
  // The count is of finished disconnects, so the link is already down by the time the caller sees
  // the ConnectionError.
  EXPECT_EQ(h.client().disconnects_done(), 1);
  EXPECT_FALSE(h.client().is_connected());
  // The connect event is recorded only for a complete sequence; a link without notifications does
  // not count.
  EXPECT_TRUE(events(h.capture).empty());
}

TEST(KavrinLink, FailingCleanUpDisconnectIsReported) {
  Harness h(BLEChipType::QRV, with_link_bound(300ms));
  h.edit([](Script& s) {
    // Two faults in a row: the notification start hangs until the 300 ms bound ends it, then the
    // disconnect meant to clean up fails as well.
    s.start_notify = Step::hang;
    s.disconnect = Step::fail;
  });
  try {
    h.connect();
    ADD_FAILURE() << "connected";
  } catch (const DisconnectError& e) {
    // The clean-up failure is the one the caller gets, in place of the notification timeout that
    // led to it.
    EXPECT_STREQ(e.what(), "Disconnect Sensor-1 fail: scripted failure");
  }
}

TEST(KavrinLink, CancelledConnectLeavesNoLink) {
  // Cancelled while the notification start hangs, after the library's connect succeeded.
  Harness h(BLEChipType::QRV, roomy_timings());
  h.edit([](Script& s) { s.start_notify = Step::hang; });
  auto task = h.command.loop().spawn(h.kavrin->connect({}, h.raw));
  // The client is tested first because it is empty until connect has created it, and h.client()
  // needs one. Waiting for the link makes the cancel land after the library's connect.
  ASSERT_TRUE(eventually([&] { return h.kavrin->client() && h.client().is_connected(); }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  // The task may be done before the clean-up is, so the disconnect gets a wait of its own.
  EXPECT_TRUE(eventually([&] { return h.client().disconnects_done() == 1; }));
  EXPECT_FALSE(h.client().is_connected());
  EXPECT_EQ(h.client().connect_calls(), 1);  // no further attempt
  EXPECT_TRUE(events(h.capture).empty());
}

TEST(KavrinLink, Disconnect) {
  Harness h;
  h.connect();
  h.call(h.kavrin->disconnect());
  EXPECT_EQ(h.client().disconnects_done(), 1);
  EXPECT_EQ(events(h.capture), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST(KavrinLink, DisconnectWithoutClientStillRecordsTheEvent) {
  Harness h;
  // Connect has not run here, so the test opens the trace store itself to give the event somewhere
  // to go.
  h.kavrin->_open_trace_store();
  h.call(h.kavrin->disconnect());
  EXPECT_EQ(events(h.capture), std::vector<std::string>{"disconnect"});
}

TEST(KavrinLink, FailedDisconnect) {
  for (Step step : {Step::fail, Step::hang}) {
    Harness h(BLEChipType::QRV, with_link_bound(500ms));
    h.connect();
    // The script is changed after the link is up, so only the disconnect meets the fault. The 500
    // ms bound ends the hanging case.
    h.edit([step](Script& s) { s.disconnect = step; });
    try {
      h.call(h.kavrin->disconnect());
      ADD_FAILURE() << "disconnected";
    } catch (const DisconnectError& e) {
      // A scripted failure supplies its own text, while a timeout has none, so the message for the
      // hanging case ends right after "fail: ".
      EXPECT_EQ(std::string(e.what()), step == Step::fail ? "Disconnect Sensor-1 fail: scripted failure"
                                                          : "Disconnect Sensor-1 fail: ");
    }
    // A disconnect that failed is not recorded, so the connect event stays the last one.
    EXPECT_EQ(events(h.capture), std::vector<std::string>{"connect"});
  }
}

TEST(KavrinLink, CancelledDisconnectRunsOnToItsOwnBound) {
  Harness h;
  h.connect();
  // The delay keeps the library's disconnect in flight long enough for the cancel to land in the
  // middle of it.
  h.edit([](Script& s) { s.disconnect_delay = 300ms; });
  auto task = h.command.loop().spawn(h.kavrin->disconnect());
  // Cancelling before the library's call has begun would test a different path, so wait until it
  // is counted.
  ASSERT_TRUE(eventually([&] { return h.client().disconnect_calls() == 1; }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  // The caller stopped waiting; the library's disconnect finishes and only then is it recorded.
  EXPECT_TRUE(eventually([&] { return h.client().disconnects_done() == 1; }));
  EXPECT_TRUE(eventually([&] { return events(h.capture).size() == 2; }));
  EXPECT_EQ(events(h.capture), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST(KavrinLink, ClosedProtocolLoopFailsAtOnce) {
  Harness h;
  // Only the protocol loop is stopped. The command loop still runs the call, so the error comes
  // from handing work over to the closed loop.
  h.protocol.stop();
  EXPECT_THROW(h.call(h.kavrin->connect({}, h.raw)), LoopClosedError);
  // The failure comes before a client is created, so nothing is left to disconnect.
  EXPECT_FALSE(h.kavrin->client());
}

}  // namespace
}  // namespace sensor::kavrin::test
