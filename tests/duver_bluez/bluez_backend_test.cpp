// The BlueZ back end against our fake BlueZ on a private bus: the presence probe, discovery with its
// service filter, the link with notifications and writes, and how losses and BlueZ's errors surface.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "duver/bluez/bluez_client.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/gatt.hpp"
#include "sim/profile.hpp"
#include "tests/journal/journal_test_support.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const duver::bluez::Timings kTimings{5000ms, 400ms, 10000ms};

struct Rig {
  explicit Rig(sim::Faults rfstar_faults = {}) {
    emg = sensors->add_sensor(*sim::builtin_profile("qrv-emg"), 1);
    rfstar = sensors->add_sensor(*sim::builtin_profile("rfstar"), 2, rfstar_faults);
    chain = std::make_unique<BluezOverSim>(sensors, kTimings);
  }

  duver::DiscoveryResult scan(std::vector<std::string> uuids = {}) {
    duver::ClientOptions options;
    options.service_uuids = std::move(uuids);
    return run_blocking(app.loop(), chain->backend->discover(30ms, options));
  }
  std::unique_ptr<duver::Client> client(const sim::SimSensor& s) {
    return chain->backend->make_client(s.device(), [this](duver::Client&) { ++losses; }, {});
  }
  // A connected client of `s`, after a discovery pass made BlueZ know it.
  std::unique_ptr<duver::Client> connected(const sim::SimSensor& s) {
    scan();
    auto c = client(s);
    run_blocking(app.loop(), c->connect());
    return c;
  }
  template <class T>
  T on_app(asio::awaitable<T> op) {
    return run_blocking(app.loop(), std::move(op));
  }
  std::string failure_of(asio::awaitable<void> op) {
    try {
      on_app(std::move(op));
    } catch (const duver::BleError& e) {
      return e.what();
    }
    return "no failure";
  }
  bool called(const std::string& call) {
    const auto all = chain->service.calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // The EMG sensor streaming to `c` (connected), whose data go to `on_data`.
  void stream_emg(duver::Client& c, duver::NotifyHandler on_data) {
    const std::string cmd(sim::kQrvCmdChar);
    on_app(c.start_notify(cmd, [](std::span<const std::uint8_t>) {}));
    on_app(c.write_gatt_char(cmd, {0x4F, 0x80, 0x00, 0x00, 0x80}, true));  // EMG, concatenated
    on_app(c.start_notify(std::string(sim::kQrvDataChar), std::move(on_data)));
  }

  std::shared_ptr<sim::SimBackend> sensors =
      std::make_shared<sim::SimBackend>(sim::Pacing::manual, sim::Timings{5ms, 1ms, 5000ms});
  std::shared_ptr<sim::SimSensor> emg;
  std::shared_ptr<sim::SimSensor> rfstar;
  std::unique_ptr<BluezOverSim> chain;
  LoopThread app{"bluez-test-app"};
  std::atomic<int> losses{0};
};

// Holds `loop` until the returned promise is kept; `then` runs there first. Returns once the loop is held.
std::promise<void> hold_loop(EventLoop& loop, std::function<void()> then = {}) {
  std::promise<void> release;
  auto entered = std::make_shared<std::promise<void>>();
  auto held = entered->get_future();
  loop.post([entered, released = release.get_future().share(), then = std::move(then)] {
    entered->set_value();
    released.wait();
    if (then) then();
  });
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready) << "loop " << loop.name() << " was not held";
  return release;
}

std::string path_of(const sim::SimSensor& s) {
  std::string p = "/org/bluez/hci0/dev_" + s.profile().radio_address();
  std::replace(p.begin(), p.end(), ':', '_');
  return p;
}

TEST(BluezProbe, FindsBluezOnlyOnABusWhereItRuns) {
  Rig rig;
  EXPECT_TRUE(duver::bluez::bluez_present(rig.chain->bus.address()));
  PrivateBus empty;
  EXPECT_FALSE(duver::bluez::bluez_present(empty.address()));
  EXPECT_FALSE(duver::bluez::bluez_present("unix:path=/nonexistent/bus/socket"));
}

TEST(BluezDiscovery, KeepsTheServiceFilterAndCarriesTheAdvertisement) {
  Rig rig;
  const auto all = rig.scan();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, rig.emg->profile().radio_address());
  EXPECT_EQ(all[1].first, rig.rfstar->profile().radio_address());

  const auto only = rig.scan({std::string(sim::kRfstarService)});
  ASSERT_EQ(only.size(), 1u);
  const auto& [address, found] = only[0];
  const auto sent = rig.rfstar->profile().advertisement();
  EXPECT_EQ(address, rig.rfstar->profile().radio_address());
  EXPECT_EQ(found.device.name, rig.rfstar->profile().name);
  EXPECT_EQ(found.advertisement.rssi, sent.rssi);
  EXPECT_EQ(found.advertisement.service_uuids, sent.service_uuids);
  EXPECT_EQ(found.advertisement.service_data, sent.service_data);
}

TEST(BluezLink, NotifiesWritesAndReportsALinkLossOnce) {
  Rig rig;
  auto c = rig.connected(*rig.emg);
  EXPECT_TRUE(c->is_connected());
  EXPECT_EQ(c->mtu_size(), std::min(247, rig.emg->profile().mtu));

  std::mutex mutex;
  std::vector<duver::Bytes> replies;
  rig.on_app(c->start_notify(std::string(sim::kQrvCmdChar), [&](std::span<const std::uint8_t> b) {
    std::lock_guard lock(mutex);
    replies.emplace_back(b.begin(), b.end());
  }));
  rig.on_app(c->write_gatt_char(std::string(sim::kQrvCmdChar), {sim::cmd::GET_BATTERY_LEVEL}, true));
  rig.on_app(c->write_gatt_char(std::string(sim::kQrvCmdChar), {sim::cmd::GET_TEMPERATURE}, false));
  EXPECT_TRUE(eventually([&] { return rig.emg->received_commands().size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return replies.size() == 2;
  }));

  rig.emg->drop_link();
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  EXPECT_FALSE(c->is_connected());
  EXPECT_THAT(rig.failure_of(c->write_gatt_char(std::string(sim::kQrvCmdChar), {sim::cmd::GET_BATTERY_LEVEL}, true)),
              HasSubstr("not connected"));

  // The same client connects again, and its own disconnect is reported too.
  rig.on_app(c->connect());
  EXPECT_TRUE(c->is_connected());
  rig.on_app(c->disconnect());
  EXPECT_TRUE(eventually([&] { return rig.losses == 2; }));
  EXPECT_FALSE(c->is_connected());
}

class RefusedNotifications : public testing::TestWithParam<bool> {};

TEST_P(RefusedNotifications, FailWithBluezsError) {
  const bool acquire = GetParam();
  sim::Faults faults;
  faults.refuse_notify = true;
  Rig rig(faults);
  rig.chain->service.offer_acquire_notify(acquire);
  auto c = rig.connected(*rig.rfstar);
  const auto text = rig.failure_of(c->start_notify(std::string(sim::kRfstarDataChar), [](auto) {}));
  EXPECT_THAT(text, HasSubstr(acquire ? "AcquireNotify" : "StartNotify"));
  EXPECT_THAT(text, HasSubstr("org.bluez.Error.Failed"));
  EXPECT_THAT(rig.failure_of(c->start_notify(std::string(sim::kRfstarCmdChar), [](auto) {})),
              HasSubstr("has no notifications"));
  EXPECT_THAT(rig.failure_of(c->start_notify("0000abcd-0000-1000-8000-00805f9b34fb", [](auto) {})), HasSubstr("not found"));
}

INSTANTIATE_TEST_SUITE_P(Switches, RefusedNotifications, testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "AcquireNotify" : "StartNotify"); });

// A sensor streams on until it takes the unsubscription: the values it sent before then still reach the
// handler, which a stop leaves only once BlueZ has answered it.
TEST(BluezLink, ValuesSentBeforeTheSensorTakesAnUnsubscriptionStillArrive) {
  std::atomic<int> values{0};  // outlives the client, whose handler it counts
  Rig rig;
  auto c = rig.connected(*rig.emg);
  const std::string data(sim::kQrvDataChar);
  rig.stream_emg(*c, [&values](std::span<const std::uint8_t>) { ++values; });
  ASSERT_TRUE(rig.emg->streaming());
  // The radio loop takes the unsubscription only after the packets it sends first.
  auto release = hold_loop(*rig.sensors->radio_loop(), [emg = rig.emg] { emg->advance(100ms); });
  auto stop = asio::co_spawn(rig.app.loop().context(), c->stop_notify(data), asio::use_future);
  ASSERT_TRUE(eventually([&] {
    const auto calls = rig.chain->service.calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& m) { return m.find("StopNotify") != m.npos; });
  }));
  const int before = values.load();
  release.set_value();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  stop.get();
  EXPECT_GT(values.load(), before) << "the values sent before the sensor took the unsubscription";
}

// A stop whose end reaches the loop that connected the client only once the characteristic was subscribed
// to again leaves the later handler listening.
TEST(BluezLink, AStopThatEndsLateLeavesALaterSubscriptionListening) {
  std::atomic<int> later{0};  // outlives the client, whose handler it counts
  Rig rig;
  auto c = rig.connected(*rig.emg);
  const std::string data(sim::kQrvDataChar);
  rig.stream_emg(*c, [](std::span<const std::uint8_t>) {});
  // Stopped and subscribed again from another loop while the client's own loop, which hears the values, is
  // held.
  auto release = hold_loop(rig.app.loop());
  LoopThread other{"bluez-test-other"};
  run_blocking(other.loop(), c->stop_notify(data));
  run_blocking(other.loop(), c->start_notify(data, [&later](std::span<const std::uint8_t>) { ++later; }));
  release.set_value();
  ASSERT_TRUE(rig.emg->streaming());
  rig.emg->advance(100ms);
  EXPECT_TRUE(eventually([&] { return later.load() > 0; }));
}

TEST(BluezAcquiredNotify, ValuesComeThroughTheSocketUntilReleasedOrTheLinkGoes) {
  Rig rig;
  rig.chain->service.offer_acquire_notify(true);
  auto c = rig.connected(*rig.emg);
  const std::string mac = rig.emg->profile().radio_address();
  const std::string cmd(sim::kQrvCmdChar);
  std::atomic<int> replies{0};
  const auto subscribe = [&] {
    rig.on_app(c->start_notify(cmd, [&](std::span<const std::uint8_t> b) { replies += b.empty() ? 0 : 1; }));
  };
  const auto query_answered = [&] {
    const int before = replies;
    rig.on_app(c->write_gatt_char(cmd, {sim::cmd::GET_BATTERY_LEVEL}, true));
    return eventually([&] { return replies > before; });
  };

  subscribe();
  EXPECT_TRUE(rig.chain->service.notify_acquired(mac, cmd));
  EXPECT_TRUE(query_answered());
  const auto calls = rig.chain->service.calls();
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const std::string& m) { return m.find("StartNotify") != m.npos; }));

  // Our end closed: BlueZ's side sees the release, and the characteristic can be acquired again.
  rig.on_app(c->stop_notify(cmd));
  EXPECT_TRUE(eventually([&] { return !rig.chain->service.notify_acquired(mac, cmd); }));
  subscribe();
  EXPECT_TRUE(query_answered());

  // A lost link ends the acquisition on both sides; after a reconnect it works as before.
  rig.emg->drop_link();
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  EXPECT_FALSE(rig.chain->service.notify_acquired(mac, cmd));
  rig.on_app(c->connect());
  subscribe();
  EXPECT_TRUE(query_answered());
  EXPECT_EQ(rig.losses, 1);
}

// Where the stop of an acquired characteristic comes from while values BlueZ put into its socket wait.
enum class StopFrom {
  caller,       // the client's caller, before the client has read any of them
  first_value,  // the handler of the first of them, while the client reads them
};

class AcquiredStop : public testing::TestWithParam<StopFrom> {};

// Every value BlueZ put into an acquired characteristic's socket before a stop reaches the handler, in
// order, before the stop completes.
TEST_P(AcquiredStop, HandsOnEveryValueQueuedBeforeIt) {
  std::mutex mutex;
  std::vector<duver::Bytes> heard;  // outlives the client, whose handler fills it
  std::promise<void> stopped;
  Rig rig;
  rig.chain->service.offer_acquire_notify(true);
  rig.scan();
  // A client on a session of its own, so that the case can hold the bus loop its socket is read on.
  auto session = duver::bluez::Session::create({rig.chain->bus.address(), "", kTimings});
  auto c = std::make_unique<duver::bluez::BluezClient>(session, rig.emg->device(), [](duver::Client&) {});
  auto& bus = session->bus().loop();
  const std::string mac = rig.emg->profile().radio_address();
  const std::string data(sim::kQrvDataChar);
  const auto stop_on = [&](EventLoop& loop) {
    asio::co_spawn(loop.context(), c->stop_notify(data),
                   [&stopped](std::exception_ptr e) { e ? stopped.set_exception(e) : stopped.set_value(); });
  };
  const bool from_value = GetParam() == StopFrom::first_value;
  // Connected from the bus loop, the client hands its values to that loop, and the first one's handler
  // starts the stop there at once, amid the client's reading.
  run_blocking(from_value ? bus : rig.app.loop(), c->connect());
  rig.stream_emg(*c, [&](std::span<const std::uint8_t> b) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      heard.emplace_back(b.begin(), b.end());
      first = heard.size() == 1;
    }
    if (from_value && first) stop_on(bus);
  });
  ASSERT_TRUE(rig.chain->service.notify_acquired(mac, data));

  auto release = hold_loop(bus);
  rig.emg->advance(100ms);
  const auto queued = rig.chain->service.acquired_values(mac, data);
  ASSERT_GE(queued.size(), 3u);
  if (!from_value) {
    stop_on(rig.app.loop());
    hold_loop(rig.app.loop()).set_value();  // the app loop has handed the stop to the held bus loop
  }
  release.set_value();
  auto done = stopped.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, queued);
}

INSTANTIATE_TEST_SUITE_P(BluezAcquiredNotify, AcquiredStop, testing::Values(StopFrom::caller, StopFrom::first_value),
                         [](const auto& p) { return std::string(p.param == StopFrom::caller ? "FromTheCaller" : "FromTheFirstValue"); });

TEST(BluezLink, WaitsForSlowServiceResolutionWithinItsBound) {
  Rig rig;
  rig.chain->service.set_resolve_delay(100ms);
  auto c = rig.connected(*rig.emg);
  EXPECT_TRUE(c->is_connected());
  rig.on_app(c->disconnect());

  rig.chain->service.set_resolve_delay(5000ms);
  auto slow = rig.client(*rig.emg);
  EXPECT_THAT(rig.failure_of(slow->connect()), HasSubstr("not resolved within 400 ms"));
  EXPECT_FALSE(slow->is_connected());
  // The half-made link is taken down again.
  EXPECT_TRUE(eventually([&] { return !rig.emg->connected(); }));
}

struct BluezErrorCase {
  const char* method;
  const char* error;
};

asio::awaitable<void> connect_notify_write(duver::Client& c) {
  co_await c.connect();
  co_await c.start_notify(std::string(sim::kQrvCmdChar), [](auto) {});
  duver::Bytes query(1, sim::cmd::GET_BATTERY_LEVEL);  // named: g++ 12 refuses a braced temporary here
  co_await c.write_gatt_char(std::string(sim::kQrvCmdChar), std::move(query), true);
}

class BluezErrors : public testing::TestWithParam<BluezErrorCase> {};

TEST_P(BluezErrors, ReachTheCallerWithTheirName) {
  const auto& e = GetParam();
  Rig rig;
  rig.scan();
  rig.chain->service.fail_method(e.method, e.error, 1);
  auto c = rig.client(*rig.emg);
  std::string text;
  if (std::string_view(e.method) == "StartDiscovery") {
    try {
      rig.scan();
    } catch (const duver::DiscoveryError& err) {
      text = err.what();
    }
  } else {
    text = rig.failure_of(connect_notify_write(*c));
  }
  EXPECT_THAT(text, HasSubstr(e.method));
  EXPECT_THAT(text, HasSubstr(e.error));
}

INSTANTIATE_TEST_SUITE_P(Methods, BluezErrors,
                         testing::Values(BluezErrorCase{"StartDiscovery", "org.bluez.Error.NotReady"},
                                         BluezErrorCase{"Connect", "org.bluez.Error.Failed"},
                                         BluezErrorCase{"StartNotify", "org.bluez.Error.NotPermitted"},
                                         BluezErrorCase{"WriteValue", "org.bluez.Error.InProgress"}),
                         [](const auto& test) { return std::string(test.param.method); });

TEST(BluezLink, AVanishedDeviceObjectIsALinkLoss) {
  Rig rig;
  auto c = rig.connected(*rig.emg);
  rig.chain->service.remove_device(rig.emg->profile().mac);
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  EXPECT_FALSE(c->is_connected());
  // Its path is gone: a new client finds no such device, until a discovery sees it again.
  auto next = rig.client(*rig.emg);
  EXPECT_THAT(rig.failure_of(next->connect()), HasSubstr("was not found"));
  rig.scan();
  rig.on_app(next->connect());
  EXPECT_TRUE(next->is_connected());
}

class BluezLog : public JournalTest {};

// The back end's lines are bridged as a library's: its scan lines reach the controller log, its lines
// about one device that device's log.
TEST_F(BluezLog, ScanLinesReachTheControllerLogAndLinkLinesTheirDevicesLog) {
  Rig rig;
  const std::string mac = rig.emg->profile().radio_address();
  Journal::set_debug_enabled(true, path("ctl.txt").string());
  ASSERT_TRUE(Journal::enable_profile_log(mac, path("emg.txt").string()));
  auto c = rig.connected(*rig.emg);
  rig.chain->service.remove_device(rig.emg->profile().mac);
  ASSERT_TRUE(eventually([&] { return rig.losses == 1; }));
  Journal::stop();

  const auto has = [](const std::vector<ParsedLine>& lines, const std::string& channel, const std::string& start) {
    return std::ranges::any_of(lines, [&](const ParsedLine& l) { return l.channel == channel && l.text.starts_with(start); });
  };
  const auto controller = read_log(path("ctl.txt"));
  const auto device = read_log(path("emg.txt"));
  EXPECT_TRUE(has(controller, "biolane_controller", "[Bluez] discovery on /org/bluez/hci0 ended: 2 devices seen, 2 taken"));
  EXPECT_TRUE(has(device, "biolane.profile." + mac, "[Bluez] device " + mac + " vanished"));
  EXPECT_TRUE(has(device, "biolane.profile." + mac, "[Bluez] link lost: " + mac));
}

TEST(BluezLink, AGoneClientTakesItsLinkDown) {
  Rig rig;
  auto c = rig.connected(*rig.emg);
  c.reset();
  EXPECT_TRUE(eventually([&] { return rig.called("org.bluez.Device1.Disconnect " + path_of(*rig.emg)); }));
  EXPECT_TRUE(eventually([&] { return !rig.emg->connected(); }));
  EXPECT_EQ(rig.losses, 0);  // nothing reaches a client that has gone
}

}  // namespace
}  // namespace sensor::test
