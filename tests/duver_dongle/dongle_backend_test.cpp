// The dongle back end over our host against simulated dongles: discovery, connect with the ATT MTU
// raised, notifications and their receive stamps, link loss, unplugging, failures and eviction.
#include <gtest/gtest.h>

#include <algorithm>

#include "duver/dongle/link_log.hpp"
#include "tests/duver_dongle/dongle_rig.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

// Clients are driven through whole connections on simulated dongles, and the outcome is read from
// the client's state, the sensor, the rack and the captured journal. A test hands a coroutine to
// one of the rig's loops and blocks until it has finished. Notifications and disconnect callbacks
// arrive on their own time, so those results are polled with eventually. Journal lines are matched
// as text, which makes their wording part of what is tested. This helper connects first because
// the subscription needs a live link.
asio::awaitable<void> connect_and_listen(duver::Client& c, std::string char_uuid, duver::NotifyHandler h) {
  co_await c.connect();
  co_await c.start_notify(std::move(char_uuid), std::move(h));
}

// The UUID and data are taken by value so that the coroutine frame owns them across suspension;
// the client is held by reference and must outlive the operation.
asio::awaitable<void> write(duver::Client& c, std::string char_uuid, duver::Bytes data) {
  co_await c.write_gatt_char(std::move(char_uuid), std::move(data), true);
}

TEST(DongleBackend, DiscoveryKeepsTheAdvertisersOfTheServiceFilter) {
  DongleRig rig;
  rig.add("qrv-emg", 1);
  auto rfstar = rig.add("rfstar", 2);
  auto options = rig.front.scanner_options();
  // Both sensors are on the air but the filter names the service of the second one, so exactly one
  // result proves that the first was filtered out.
  options.service_uuids = {std::string(sim::kRfstarService)};
  const auto found = rig.on_app(rig.front.discover(150ms, options));
  ASSERT_EQ(found.size(), 1u);
  const auto& [address, d] = found[0];
  const auto& p = rfstar->profile();
  EXPECT_EQ(address, p.radio_address());
  EXPECT_EQ(d.device.name, p.name);
  EXPECT_EQ(d.advertisement.rssi, p.rssi);
  EXPECT_EQ(d.advertisement.service_data, p.advertisement().service_data);

  // A pass without a dongle named is refused, as is a dongle that has no loop.
  auto& backend = rig.front.backend();
  EXPECT_THROW(rig.on_app(backend.discover(50ms, {})), duver::DiscoveryError);
  auto nowhere = rig.front.scanner_options();
  nowhere.backend["backend"] = "DuverClientBumble";
  EXPECT_THROW(rig.on_app(backend.discover(50ms, nowhere)), duver::DiscoveryError);
}

struct MtuCase {
  const char* profile;
  std::optional<int> wish;  // what the protocol object asks for
  int sensor_mtu;
  // The smaller of the wish, or 247 without one, and the sensor's own MTU: a wish of 247 against
  // 185 gives 185, and 511 against 517 gives 511.
  int agreed;
};

class DongleConnect : public testing::TestWithParam<MtuCase> {};

// Scan and connection share the dongle's transport; the link comes up at 7.5 ms, the MTU is raised to
// the wish (247 without one), and a command gets its answer.
TEST_P(DongleConnect, RaisesTheMtuAndTalksOverTheScannedDongle) {
  const auto& c = GetParam();
  // Declared before the rig, so it is destroyed after it and is still there while the rig shuts
  // down.
  JournalCapture journal;
  DongleRig rig;
  auto sensor = rig.add(c.profile, 1, {}, c.sensor_mtu);
  // The scan runs first so that the dongle is already open when the client connects; a connection
  // that opened it again would show as a second RESET below.
  rig.on_app(rig.front.discover(60ms, rig.front.scanner_options()));
  auto& client = rig.client(sensor);
  if (c.wish) client.set_att_mtu_wish(*c.wish);
  Inbox inbox;
  const auto family = sensor->profile().family;
  rig.on_app(connect_and_listen(client, std::string(sim::response_char(family)), inbox.handler()));
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(client.mtu_size(), c.agreed);
  EXPECT_EQ(rig.front.backend().transports().specs(), std::vector{rig.front.spec("1-1")});
  const auto record = rig.front.rack().record("1-1");
  EXPECT_EQ(std::count(record.opcodes.begin(), record.opcodes.end(), hci::op::RESET), 1);  // powered on once

  const auto link = sensor->profile().radio_address() + " via " + rig.front.spec("1-1");
  EXPECT_EQ(journal.count_containing("bumble connect start: " + link), 1u);
  EXPECT_EQ(journal.count_containing("HCI link up: " + link + ", handle=0x0040"), 1u);
  EXPECT_EQ(journal.count_containing("GATT service discovery done: " + link + ", services=2, "), 1u);
  // This line still reports 23, the ATT default, because the raised MTU is reported by a line of
  // its own.
  EXPECT_EQ(journal.count_containing("bumble connect done: " + link + ", handle=0x0040, att_mtu=23, peer_name='" +
                                     sensor->profile().name + "', conn_params=7.5ms/latency 0/timeout "),
            1u);
  EXPECT_EQ(journal.count_containing(fmt::format("ATT MTU exchanged: {}, mtu={}, ", link, c.agreed)), 1u);

  // The answer comes back as a notification, not as the result of the write, so the inbox is
  // polled. It holds the status, the command it answers and the battery level.
  if (family == sim::ChipFamily::QRV) {
    rig.on_app(write(client, std::string(sim::kQrvCmdChar), bytes({sim::cmd::GET_BATTERY_LEVEL})));
    ASSERT_TRUE(eventually([&] { return inbox.size() == 1; }));
    EXPECT_EQ(inbox.at(0), bytes({sim::response::SUCCESS, sim::cmd::GET_BATTERY_LEVEL, sensor->profile().battery}));
  }
}

INSTANTIATE_TEST_SUITE_P(Wishes, DongleConnect,
                         testing::Values(MtuCase{"qrv-emg", std::nullopt, 247, 247}, MtuCase{"qrv-emg", 247, 185, 185},
                                         MtuCase{"rfstar", 511, 517, 511}),
                         [](const auto& param) {
                           // Test names may hold only letters, digits and underscores, so
                           // "qrv-emg" with 247 becomes "qrv_emg_agrees_247". The agreed MTU keeps
                           // the two qrv-emg cases apart, as names must be unique.
                           std::string name = std::string(param.param.profile) + "_agrees_" + std::to_string(param.param.agreed);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The receive stamp a handler reads is the one taken for its own notification, whether the handler
// runs on the dongle's loop (the worker's case) or is handed to the loop that connected.
TEST(DongleBackend, NotificationHandlersSeeTheirOwnReceiveStamp) {
  for (const bool on_dongle_loop : {true, false}) {
    DongleRig rig;
    auto sensor = rig.add("qrv-emg", 1);
    auto& client = rig.client(sensor);
    std::mutex mutex;
    std::vector<std::int64_t> stamps;
    bool in_order = true;
    // The stamp is read inside the callback, where it must exist, must not lie in the future and
    // must not be older than the previous one; equal stamps pass. A missing stamp is stored as 0,
    // so the count still reaches five and the failure shows in in_order rather than as a timeout.
    auto handler = [&](std::span<const std::uint8_t>) {
      const auto stamp = client.last_notify_perf_ns();
      std::lock_guard lock(mutex);
      in_order = in_order && stamp && *stamp <= perf_now_ns() && (stamps.empty() || *stamp >= stamps.back());
      stamps.push_back(stamp.value_or(0));
    };
    auto op = connect_and_listen(client, std::string(sim::kQrvCmdChar), handler);
    if (on_dongle_loop)
      rig.on_dongle("1-1", std::move(op));
    else
      rig.on_app(std::move(op));
    for (int i = 0; i < 5; ++i) rig.on_app(write(client, std::string(sim::kQrvCmdChar), bytes({sim::cmd::GET_BATTERY_LEVEL})));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return stamps.size() == 5;
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(in_order) << "on the dongle loop: " << on_dongle_loop;
  }
}

TEST(DongleBackend, LinkLossAndUnplugReachTheDisconnectCallbackOnce) {
  JournalCapture journal;
  // With one dongle per client, the sensor's link loss on the first leaves the second connected
  // for the unplug.
  DongleRig rig({"1-1", "1-2"});
  auto a = rig.add("qrv-emg", 1);
  auto b = rig.add("rfstar", 2);
  auto& ca = rig.client(a, "1-1");
  auto& cb = rig.client(b, "1-2");
  rig.on_app(ca.connect());
  rig.on_app(cb.connect());

  a->drop_link();
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  EXPECT_FALSE(ca.is_connected());
  EXPECT_FALSE(ca.connection_parameters());
  const auto link_a = a->profile().radio_address() + " via " + rig.front.spec("1-1");
  EXPECT_EQ(journal.count_containing("HCI link down: " + link_a + ", handle=0x0040, reason=0x08 (Connection Timeout), link lived "), 1u);
  EXPECT_THROW(rig.on_app(write(ca, std::string(sim::kQrvCmdChar), bytes({sim::cmd::GET_BATTERY_LEVEL}))), duver::BleError);

  rig.front.rack().unplug("1-2");
  ASSERT_TRUE(eventually([&] { return rig.losses == 2; }));
  EXPECT_FALSE(cb.is_connected());
  // The poll above returns as soon as the count reaches 2, so it could not see a repeated
  // callback; this pause gives one time to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.losses, 2);
}

TEST(DongleBackend, FailuresAreBleErrorsWithTheirLines) {
  JournalCapture journal;
  auto timings = quick_dongle_timings();
  // The sensor below never completes a connection, so this limit is what ends the attempt.
  timings.connect = 300ms;
  DongleRig rig({"1-1"}, timings);
  sim::Faults hangs;
  hangs.connect_hangs = true;
  auto sensor = rig.add("qrv-emg", 1, hangs);

  EXPECT_THROW(rig.front.backend().make_client(sensor->device(), {}, {}), duver::BleError);  // no dongle named
  // A client for an unknown socket can be made, since a dongle is named; the failure comes on
  // connect. Without any name, make_client itself throws.
  auto& stray = rig.client(sensor, "9-9");
  EXPECT_THROW(rig.on_app(stray.connect()), duver::BleError);  // nothing plugged at that socket
  EXPECT_EQ(journal.count_containing("bumble connect failed: " + sensor->profile().radio_address() + " via " +
                                     rig.front.spec("9-9") + ", HciError: "),
            1u);

  auto& client = rig.client(sensor);
  EXPECT_THROW(rig.on_app(client.connect()), duver::BleError);
  // One match although two connects failed: the stray client's failure is logged as an HciError,
  // not as a timeout.
  EXPECT_EQ(journal.count_containing("timed out, "), 1u);
  EXPECT_FALSE(client.is_connected());
}

TEST(DongleBackend, DroppedClientTakesItsLinkDownWithoutCallingBack) {
  DongleRig rig;
  auto sensor = rig.add("qrv-emg", 1);
  rig.on_app(rig.client(sensor).connect());
  // Checked first, because a count of zero later proves nothing unless the link was really up.
  ASSERT_EQ(rig.front.rack().connections("1-1"), 1u);
  // Destroys the client without a disconnect call. The link then goes down in the background, so
  // both the dongle's and the sensor's side are polled.
  rig.clients.clear();
  EXPECT_TRUE(eventually([&] { return rig.front.rack().connections("1-1") == 0; }));
  EXPECT_TRUE(eventually([&] { return !sensor->connected(); }));
  EXPECT_EQ(rig.losses, 0);
}

// An evicted transport is closed; the next connection on the dongle opens a fresh one.
TEST(DongleBackend, EvictedTransportIsReopenedOnNextUse) {
  DongleRig rig;
  auto sensor = rig.add("qrv-emg", 1);
  auto& first = rig.client(sensor);
  rig.on_app(first.connect());
  // Taking the transport removes it from the registry but leaves it open, so closing it is a
  // separate step. The connected client then sees the close as a link loss.
  auto taken = rig.front.backend().transports().take(rig.front.spec("1-1"));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(rig.on_app(rig.front.backend().close_transport(taken)));
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  EXPECT_FALSE(rig.front.backend().transports().find(rig.front.spec("1-1")));

  auto& second = rig.client(sensor);
  rig.on_app(second.connect());
  EXPECT_TRUE(second.is_connected());
  // The old handle is kept until here so that the two can be compared.
  EXPECT_NE(rig.front.backend().transports().find(rig.front.spec("1-1")), taken);
}

TEST(LinkLog, HandlesAndLogMacs) {
  using duver::dongle::_address_to_log_mac;
  using duver::dongle::_format_conn_handle;
  // Handles are padded to at least four hex digits and never cut, so 64 gives 0x0040 and 0x12345
  // keeps all five.
  EXPECT_EQ(_format_conn_handle(64), "0x0040");
  EXPECT_EQ(_format_conn_handle(0x1234), "0x1234");
  EXPECT_EQ(_format_conn_handle(0x12345), "0x12345");
  EXPECT_EQ(_format_conn_handle(std::nullopt), "?");
  // The "/P" suffix and outer spaces are removed and letters raised, but the separators stay as
  // given. Text without separators yields no address.
  EXPECT_EQ(_address_to_log_mac("aa:bb:cc:dd:ee:ff/P"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(_address_to_log_mac(" aa:bb:cc:dd:ee:ff "), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(_address_to_log_mac("AA-BB-CC-DD-EE-FF"), "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(_address_to_log_mac("AABBCCDDEEFF"), std::nullopt);
  EXPECT_EQ(_address_to_log_mac(""), std::nullopt);
  EXPECT_EQ(_address_to_log_mac(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace sensor::test
