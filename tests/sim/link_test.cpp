// The simulated back end through the duver interface alone: discovery, connect, commands and their
// responses per chip family, streams on and off, link loss, cancellation.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "radio_fixture.hpp"
#include "sim/framing.hpp"
#include "sim/gatt.hpp"

using namespace simtest;
using sim::ChipFamily;

namespace {

// Adds ways to fix the order of events between the client's loop and the radio loop, which the
// tests on late stops depend on.
class SimLink : public SimFixture {
 protected:
  // A client of a QRV sensor that has switched its EMG stream on and listens to its data.
  std::unique_ptr<duver::Client> emg_stream(sim::SimSensor& s) {
    auto client = client_for(s);
    connect(*client);
    start_notify(*client, sim::kQrvCmdChar);
    write(*client, sim::kQrvCmdChar, bytes({0x4F, 0x80, 0x00, 0x00, 0x80}));  // EMG, concatenated
    // Comes last because a QRV sensor streams only while its data notifications are on; the
    // subscription alone does not start it.
    start_notify(*client, sim::kQrvDataChar);
    return client;
  }
  // Holds the radio loop until the returned promise is kept; `then` runs there first.
  std::promise<void> hold_radio(std::function<void()> then = {}) {
    std::promise<void> release;
    // Work posted to the radio loop afterwards queues up behind this task. The task waits on a
    // shared future, which also becomes ready when the promise is destroyed unkept, so a test that
    // leaves early does not block the loop for good.
    backend.radio_loop()->post([released = release.get_future().share(), then = std::move(then)] {
      released.wait();
      if (then) then();
    });
    return release;
  }
  // Runs `op` on the client's loop, returning once it has reached its first wait there.
  std::future<void> start(asio::awaitable<void> op) {
    auto started = asio::co_spawn(app.loop().context(), std::move(op), asio::use_future);
    // An empty coroutine queued behind `op`: once it has run, `op` has had its turn and stands at
    // its first wait.
    run_blocking(app.loop(), []() -> asio::awaitable<void> { co_return; }());
    return started;
  }
};

}  // namespace

TEST_F(SimLink, DiscoveryReportsBothSensorsInOrderWithTheirAdvertisements) {
  auto qrv = add("qrv-emg");
  auto rf = add("rfstar");
  const auto found = run_blocking(app.loop(), backend.discover(30ms, {}));
  ASSERT_EQ(found.size(), 2u);
  // Results come in the order the sensors were added, each keyed by its radio address.
  EXPECT_EQ(found[0].first, qrv->profile().radio_address());
  EXPECT_EQ(found[0].second.device.name, qrv->profile().name);
  EXPECT_EQ(found[1].first, rf->profile().radio_address());
  EXPECT_EQ(found[1].second.advertisement.service_data.count("00001812-0000-1000-8000-00805f9b34fb"), 1u);
}

TEST_F(SimLink, DiscoveryFailuresAreDistinguishable) {
  add("qrv-emg");
  // The fault holds for one discovery only, which is why it is set again for the next kind and why
  // the third call succeeds.
  backend.fail_next_discovery(sim::DiscoveryFault::timeout);
  EXPECT_THROW(run_blocking(app.loop(), backend.discover(10ms, {})), duver::DiscoveryTimeout);
  backend.fail_next_discovery(sim::DiscoveryFault::error);
  EXPECT_THROW(run_blocking(app.loop(), backend.discover(10ms, {})), duver::DiscoveryError);
  EXPECT_EQ(run_blocking(app.loop(), backend.discover(10ms, {})).size(), 1u);
}

// Both ways of being silent in one scan: the first sensor is connected, the second has advertising
// switched off.
TEST_F(SimLink, ConnectedOrSilentSensorsDoNotAdvertise) {
  auto a = add("qrv-emg");
  sim::Faults off_air;
  off_air.advertising = false;
  add("rfstar", off_air);
  auto client = client_for(*a);
  connect(*client);
  EXPECT_TRUE(run_blocking(app.loop(), backend.discover(10ms, {})).empty());
}

TEST_F(SimLink, CommandIsAnsweredOnTheFamilysResponseCharacteristic) {
  struct Case {
    const char* profile;
    duver::Bytes expected;  // the response as it arrives
  };
  const Case cases[] = {
      {"qrv-emg", bytes({0x00, 0x08, 0x5A})},                          // a plain notification
      {"rfstar", bytes({0xAA, 0x03, 0x00, 0x08, 0x5A, 0x3B, 0xF6})},  // a universal frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    inbox.clear();
    auto s = add(c.profile);
    const auto family = s->profile().family;
    auto client = client_for(*s);
    connect(*client);
    EXPECT_TRUE(client->is_connected());
    start_notify(*client, sim::response_char(family));
    write(*client, sim::cmd_char(family), bytes({0x08}), family == ChipFamily::QRV);
    // Waiting for a single notification is enough: the longer answer has 7 bytes and fits into
    // one, even at the smallest MTU of 23.
    ASSERT_TRUE(inbox.wait([](const auto& n, int) { return !n.empty(); }));
    const auto notes = inbox.notes();
    EXPECT_EQ(notes[0].uuid, sim::response_char(family));
    EXPECT_EQ(joined(notes, sim::response_char(family)), c.expected);
    EXPECT_EQ(s->received_commands(), std::vector<duver::Bytes>{bytes({0x08})});
    run_blocking(app.loop(), client->disconnect());
  }
}

// Three separate refusals: a client that is not connected, a characteristic that takes no
// commands, and a characteristic the sensor does not have.
TEST_F(SimLink, WritesGoOnlyToTheCommandCharacteristicOfAConnectedClient) {
  auto s = add("qrv-emg");
  auto client = client_for(*s);
  EXPECT_THROW(write(*client, sim::kQrvCmdChar, bytes({0x08})), duver::BleError);
  connect(*client);
  EXPECT_THROW(write(*client, sim::kQrvDataChar, bytes({0x08})), duver::BleError);
  EXPECT_THROW(start_notify(*client, "0000abcd-0000-1000-8000-00805f9b34fb"), duver::BleError);
}

TEST_F(SimLink, NegotiatedMtuIsTheSmallerOfWishAndSensorLimit) {
  auto s = add("rfstar");
  auto client = client_for(*s);
  // Before a connect the client reports 23, the default ATT MTU of Bluetooth LE.
  EXPECT_EQ(client->mtu_size(), 23);
  // The wish has to be set before the connect, where the MTU is negotiated. It is chosen so that
  // the sensor's own limit decides the result.
  client->set_att_mtu_wish(511);
  connect(*client);
  EXPECT_EQ(client->mtu_size(), s->profile().mtu);
}

TEST_F(SimLink, QrvStreamFollowsItsDataNotifications) {
  auto s = add("qrv-emg");
  auto client = client_for(*s);
  connect(*client);
  start_notify(*client, sim::kQrvCmdChar);
  write(*client, sim::kQrvCmdChar, bytes({0x4F, 0x80, 0x00, 0x00, 0x80}));  // EMG, concatenated
  // The four mask bytes 80 00 00 80 are read lowest byte first, giving 0x80000080: bit 7 for
  // concatenated frames and bit 31 for EMG.
  EXPECT_EQ(s->subscription(), 0x80000080u);
  s->advance(100ms);
  // Subscribed, and time has passed, but nothing streams while the data notifications are off.
  EXPECT_FALSE(s->streaming());
  start_notify(*client, sim::kQrvDataChar);
  EXPECT_TRUE(s->streaming());
  s->advance(100ms);
  ASSERT_TRUE(inbox.wait([](const auto& n, int) { return !joined(n, sim::kQrvDataChar).empty(); }));
  EXPECT_EQ(joined(inbox.notes(), sim::kQrvDataChar)[0], sim::kDataFrame);

  run_blocking(app.loop(), client->stop_notify(std::string(sim::kQrvDataChar)));
  EXPECT_FALSE(s->streaming());
  // Taken after the stop, so the comparison below shows that simulated time no longer produces
  // packets.
  const auto sent = s->packets_sent(sim::StreamKind::emg);
  s->advance(100ms);
  EXPECT_EQ(s->packets_sent(sim::StreamKind::emg), sent);
}

// A sensor streams on until it takes the unsubscription: what it sent before then still reaches the client's
// handler, which the stop leaves only once the sensor has it.
TEST_F(SimLink, PacketsSentBeforeTheSensorTakesAnUnsubscriptionStillArrive) {
  auto s = add("qrv-emg");
  auto client = emg_stream(*s);
  ASSERT_TRUE(s->streaming());
  const auto data_bytes = [&] { return joined(inbox.notes(), sim::kQrvDataChar).size(); };
  const auto sent = s->packets_sent(sim::StreamKind::emg);
  // The radio loop takes the stop's unsubscription only after packets it sends first.
  auto release = hold_radio([&s] { s->advance(100ms); });
  // Started while the radio loop is held, so the unsubscription waits in the queue behind the task
  // that advances the sensor by 100 ms.
  auto stop = start(client->stop_notify(std::string(sim::kQrvDataChar)));
  // Read while the radio loop is still held, so the packets sent after the release are not in this
  // figure.
  const auto before = data_bytes();
  release.set_value();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  // Rethrows whatever the stop failed with; waiting on the future alone would hide it.
  stop.get();
  EXPECT_GT(s->packets_sent(sim::StreamKind::emg), sent);
  // The sent counter above shows only that the sensor produced packets; this shows that the
  // handler was still in place to receive them.
  EXPECT_GT(data_bytes(), before) << "the packets sent before the sensor took the unsubscription";
  EXPECT_FALSE(s->streaming());
}

// A stop that ends late, once the stream was subscribed to again meanwhile, leaves the later subscription
// listening.
TEST_F(SimLink, AStopThatEndsLateLeavesALaterSubscriptionListening) {
  std::atomic<int> later{0};  // outlives the client, whose subscription it counts
  auto s = add("qrv-emg");
  auto client = emg_stream(*s);
  // With the radio loop held, neither the stop nor the new subscription can finish, so the two
  // overlap.
  auto release = hold_radio();
  const auto data = std::string(sim::kQrvDataChar);
  auto stop = start(client->stop_notify(data));
  // Begun after the stop has reached its wait, with a handler of its own, so data from the new
  // subscription can be told apart from what goes to the inbox.
  auto again = start(client->start_notify(data, [&later](std::span<const std::uint8_t>) { ++later; }));
  release.set_value();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  stop.get();
  again.get();
  ASSERT_TRUE(s->streaming());
  s->advance(100ms);
  // Would stay at zero if the end of the older stop removed the handler registered after it.
  EXPECT_TRUE(eventually([&] { return later.load() > 0; }));
}

TEST_F(SimLink, RfstarStreamFollowsItsSubscription) {
  auto s = add("rfstar");
  auto client = client_for(*s);
  connect(*client);
  start_notify(*client, sim::kRfstarDataChar);
  // The mask 0x00010000 has the EEG bit only. Responses and data share one characteristic here, so
  // its notifications are on already and the stream starts with this command.
  write(*client, sim::kRfstarCmdChar, bytes({0x4F, 0x00, 0x00, 0x01, 0x00}), false);  // EEG
  EXPECT_TRUE(s->streaming());
  s->advance(100ms);
  EXPECT_GT(s->packets_sent(sim::StreamKind::eeg), 0u);
  EXPECT_EQ(s->packets_sent(sim::StreamKind::ecg), 0u);
  // An empty mask ends the stream although the notifications stay on, unlike QRV, where switching
  // them off is enough.
  write(*client, sim::kRfstarCmdChar, bytes({0x4F, 0x00, 0x00, 0x00, 0x00}), false);
  EXPECT_FALSE(s->streaming());
}

TEST_F(SimLink, LinkLossReachesTheDisconnectCallbackOnceOnTheConnectingLoop) {
  auto s = add("qrv-velmo");
  auto client = client_for(*s);
  connect(*client);
  s->drop_link();
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 1; }));
  EXPECT_FALSE(client->is_connected());
  EXPECT_FALSE(s->connected());
  // The callback has to run on the loop that made the connect, not on the radio loop where the
  // loss happens.
  EXPECT_EQ(inbox.disconnects_off_loop(), 0);
  EXPECT_THROW(write(*client, sim::kQrvCmdChar, bytes({0x08})), duver::BleError);

  // A disconnect the kit asks for is a link loss too; reconnecting works.
  connect(*client);
  EXPECT_TRUE(s->connected());
  run_blocking(app.loop(), client->disconnect());
  // The count runs on from the first loss, so the requested disconnect makes it two.
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 2; }));
  run_blocking(app.loop(), client->disconnect());  // nothing left to lose
  // A wrong third callback would come a little later, so it is given time to appear before the
  // count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inbox.disconnects(), 2);
}

TEST_F(SimLink, PendingConnectIsCancelled) {
  sim::Faults hang;
  hang.connect_hangs = true;
  auto s = add("qrv-emg", hang);
  auto client = client_for(*s);
  std::promise<bool> cancelled;  // judged on the loop: the exception object stays there
  // Spawned because this connect never completes by itself; a blocking call would hang the test.
  auto task = app.loop().spawn(client->connect(), [&](std::exception_ptr e) { cancelled.set_value(sensor::is_cancellation(e)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.done());
  task.cancel();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(client->is_connected());
  // The sensor must not count as taken either, or the cancelled attempt would keep other centrals
  // out.
  EXPECT_FALSE(s->connected());
}

TEST_F(SimLink, ASensorOutOfReachRefusesConnectsBeyondItsLimitAndASlowOneKeepsItsCentralWaiting) {
  sim::Faults faults;
  // The first connect uses up the limit of one, so the attempt after the link loss is refused.
  faults.connect_limit = 1;
  auto s = add("qrv-emg", faults);
  auto client = client_for(*s);
  connect(*client);
  s->drop_link();
  ASSERT_TRUE(inbox.wait([](const auto&, int d) { return d == 1; }));
  EXPECT_THROW(connect(*client), duver::BleError);
  EXPECT_FALSE(s->connected());

  // Resets all faults, the connect limit included, so that the delay alone keeps the next connect
  // waiting.
  faults = {};
  // Far longer than the test runs, so the connect is certain to be pending when it is cancelled.
  faults.connect_delay = std::chrono::hours(1);
  s->set_faults(faults);
  auto task = app.loop().spawn(client->connect());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.done());
  EXPECT_FALSE(s->connected());
  task.cancel();
  // The task uses the client, so it has to end before the client is destroyed at the end of the
  // test.
  ASSERT_TRUE(eventually([&] { return task.done(); }));
}

TEST_F(SimLink, SecondCentralIsRefused) {
  auto s = add("qrv-emg");
  auto first = client_for(*s);
  auto second = client_for(*s);
  connect(*first);
  EXPECT_THROW(connect(*second), duver::BleError);
}

TEST_F(SimLink, DestroyingAConnectedClientFreesTheSensor) {
  auto s = add("qrv-emg");
  {
    auto client = client_for(*s);
    connect(*client);
    start_notify(*client, sim::kQrvDataChar);
  }
  // The sensor is freed some time after the destructor, so the state is polled and not checked at
  // once.
  ASSERT_TRUE(eventually([&] { return !s->connected(); }));
  EXPECT_EQ(inbox.disconnects(), 0);  // nobody left to tell
  // A new client for the same sensor can connect, which a sensor still held by the destroyed one
  // would refuse.
  auto again = client_for(*s);
  connect(*again);
  EXPECT_TRUE(again->is_connected());
}
