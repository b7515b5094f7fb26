// Our host against the simulated controller: scanning, connecting, ATT/GATT, L2CAP and the faults
// of controllers and peripherals.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "hci/l2cap.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/gatt.hpp"
#include "tests/hci/host_rig.hpp"
#include "tests/support/journal_capture.hpp"

using namespace std::chrono_literals;

namespace hci::test {
namespace {

std::size_t count(const std::vector<std::uint16_t>& opcodes, std::uint16_t opcode) {
  return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
}

TEST(HciHost, ScanMergesAdvertisementAndScanResponse) {
  HostRig rig;
  rig.controller.add_sensor(profile("qrv-emg"), 1);
  rig.controller.add_sensor(profile("rfstar"), 2);
  auto op = [](HostRig* r) -> asio::awaitable<std::vector<Advertisement>> {
    co_await r->host->reset();
    co_return co_await r->host->scan(100ms);
  };
  const auto found = rig.run(op(&rig));
  ASSERT_EQ(found.size(), 2u);
  const auto emg = profile("qrv-emg");
  EXPECT_EQ(found[0].address.text(), emg.radio_address());
  EXPECT_TRUE(found[0].connectable);
  EXPECT_EQ(found[0].rssi, emg.rssi);
  EXPECT_EQ(found[0].data.name, emg.name);
  EXPECT_EQ(found[0].data.service_uuids, emg.advertisement().service_uuids);
  EXPECT_EQ(found[0].data.service_data, emg.advertisement().service_data);
  EXPECT_EQ(found[1].data.service_uuids, profile("rfstar").advertisement().service_uuids);
  EXPECT_EQ(found[1].data.service_data, profile("rfstar").advertisement().service_data);
}

TEST(HciHost, ConnectsDiscoversAndTalksToASensor) {
  ControllerOptions options;
  options.acl_length = 27;  // every longer frame crosses in fragments
  HostRig rig(options);
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 1);
  auto c = rig.connect(p.radio_address(), 247);

  EXPECT_EQ(c->peer().text(), p.radio_address());
  EXPECT_EQ(c->role(), Role::central);
  EXPECT_EQ(c->att_mtu(), 247);

  ASSERT_EQ(rig.services.size(), 2u);
  EXPECT_EQ(rig.services[1].uuid.text(), sim::kQrvService);
  const auto& command = find_characteristic(rig.services, sim::kQrvCmdChar);
  const auto& data = find_characteristic(rig.services, sim::kQrvDataChar);
  EXPECT_TRUE(command.client_configuration());
  EXPECT_TRUE(data.client_configuration());
  EXPECT_EQ(data.properties & prop::NOTIFY, prop::NOTIFY);

  // A command and its answer: the battery level arrives on the command characteristic.
  std::vector<Bytes> answers;
  auto talk = [](Connection* conn, const Characteristic* ch, std::vector<Bytes>* out) -> asio::awaitable<void> {
    co_await conn->gatt().subscribe(*ch, [out](std::span<const std::uint8_t> v) { out->emplace_back(v.begin(), v.end()); });
    Bytes battery{sim::cmd::GET_BATTERY_LEVEL};
    co_await conn->gatt().write(ch->value_handle, std::move(battery), true);
  };
  rig.run(talk(c.get(), &command, &answers));
  ASSERT_TRUE(sensor::test::eventually([&] {
    return rig.run([](std::vector<Bytes>* a) -> asio::awaitable<bool> { co_return !a->empty(); }(&answers));
  }));
  auto first = rig.run([](std::vector<Bytes>* a) -> asio::awaitable<Bytes> { co_return a->front(); }(&answers));
  EXPECT_EQ(first, (Bytes{sim::response::SUCCESS, sim::cmd::GET_BATTERY_LEVEL, p.battery}));

  const auto record = rig.controller.record();
  EXPECT_EQ(count(record.opcodes, op::LE_CREATE_CONNECTION), 1u);
  EXPECT_LE(record.max_acl_length, 27u);
  // The peripheral asked for its own parameters: accepted at once, then an update keeping 7.5 ms.
  ASSERT_FALSE(record.signaling.empty());
  EXPECT_EQ(record.signaling[0], connection_parameter_update_response(1, sig::PARAMETERS_ACCEPTED));
  ASSERT_TRUE(sensor::test::eventually([&] { return !rig.controller.record().updates.empty(); }));
  const auto u = rig.controller.record().updates.front();
  EXPECT_EQ(u.handle, c->handle());
  EXPECT_EQ(u.interval_min, 6);
  EXPECT_EQ(u.interval_max, 6);
  EXPECT_EQ(u.max_latency, p.link.peripheral_latency);
  EXPECT_EQ(u.supervision_timeout, p.link.supervision_timeout_ms / 10);
  EXPECT_EQ(u.min_ce_length, 0);
  // The link the controller reports after the update keeps 7.5 ms.
  ASSERT_TRUE(sensor::test::eventually([&] {
    return rig.run([](Connection* conn) -> asio::awaitable<int> { co_return conn->parameters().supervision_timeout_ms; }(
               c.get())) == p.link.supervision_timeout_ms;
  }));
  EXPECT_DOUBLE_EQ(rig.run([](Connection* conn) -> asio::awaitable<double> { co_return conn->parameters().interval_ms; }(c.get())),
                   7.5);

  rig.run(c->disconnect());
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(rig.controller.connections(), 0u);
}

// A QRV sensor streaming EMG to our host through a controller whose sensors live on a loop the test can
// hold: what the controller does with the host's next packet waits behind what the test posts there first.
struct HeldSensor {
  explicit HeldSensor(GattClient::ValueHandler on_data) : thread("sim_radio", [l = loop] { l->run(); }) {
    ControllerOptions options;
    options.loop = loop;
    options.pacing = sim::Pacing::manual;
    rig.emplace(options);
    const auto p = profile("qrv-emg");
    sensor = rig->controller.add_sensor(p, 1);
    connection = rig->connect(p.radio_address(), 247);
    data = &find_characteristic(rig->services, sim::kQrvDataChar);
    rig->run(stream_emg(connection, &find_characteristic(rig->services, sim::kQrvCmdChar), data, std::move(on_data)));
  }
  ~HeldSensor() {
    // What the host and the controller made goes before them.
    connection.reset();
    sensor.reset();
    rig.reset();
    loop->stop();
    thread.timed_join(5s);
  }
  // Holds the sensors' loop until the returned promise is kept; `then` runs there first. Returns once the
  // loop is held: a read of the host's stream queued before the hold has run, and what the host sends from
  // now on is read there only after `then`.
  std::promise<void> hold(std::function<void()> then = {}) {
    std::promise<void> release;
    auto entered = std::make_shared<std::promise<void>>();
    auto held = entered->get_future();
    loop->post([entered, released = release.get_future().share(), then = std::move(then)] {
      entered->set_value();
      released.wait();
      if (then) then();
    });
    EXPECT_EQ(held.wait_for(10s), std::future_status::ready) << "the sensors' loop was not held";
    return release;
  }
  // Runs `op` on the host's loop, returning at once; a turn of the loop later it has reached its first wait.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto started = asio::co_spawn(rig->loop->context(), std::move(op), asio::use_future);
    rig->run([]() -> asio::awaitable<void> { co_return; }());
    return started;
  }

  const std::shared_ptr<sensor::EventLoop> loop = std::make_shared<sensor::EventLoop>("sim_radio");
  sensor::NamedThread thread;
  std::optional<HostRig> rig;
  std::shared_ptr<sim::SimSensor> sensor;
  std::shared_ptr<Connection> connection;
  const Characteristic* data = nullptr;

 private:
  static asio::awaitable<void> stream_emg(std::shared_ptr<Connection> conn, const Characteristic* cmd,
                                          const Characteristic* dat, GattClient::ValueHandler on_data) {
    auto answers = conn->gatt().subscribe(*cmd, [](std::span<const std::uint8_t>) {});
    co_await std::move(answers);
    Bytes emg{0x4F, 0x80, 0x00, 0x00, 0x80};  // EMG, concatenated
    auto switch_on = conn->gatt().write(cmd->value_handle, std::move(emg), true);
    co_await std::move(switch_on);
    auto values = conn->gatt().subscribe(*dat, std::move(on_data));
    co_await std::move(values);
  }
};

// A peripheral streams on until it takes the unsubscription: the notifications it sent before then still
// reach the subscriber, which the host drops only once the write of the descriptor is answered.
TEST(HciHost, NotificationsSentBeforeThePeripheralTakesAnUnsubscriptionStillArrive) {
  std::atomic<std::size_t> received{0};  // outlives the host, whose subscriber it counts
  HeldSensor held([&received](std::span<const std::uint8_t>) { ++received; });
  ASSERT_TRUE(held.sensor->streaming());
  // The sensors' loop takes the unsubscription only after the packets it sends first.
  auto release = held.hold([s = held.sensor] { s->advance(100ms); });
  auto stop = held.start(held.connection->gatt().unsubscribe(*held.data));
  const std::size_t before = received.load();
  release.set_value();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  stop.get();
  EXPECT_GT(received.load(), before) << "the notifications sent before the peripheral took the unsubscription";
}

// An unsubscription that ends late, once the value was subscribed to again meanwhile, leaves the later
// subscriber listening.
TEST(HciHost, AnUnsubscriptionThatEndsLateLeavesALaterSubscriberListening) {
  std::atomic<std::size_t> later{0};  // outlives the host, whose subscriber it counts
  HeldSensor held([](std::span<const std::uint8_t>) {});
  auto release = held.hold();
  auto stop = held.start(held.connection->gatt().unsubscribe(*held.data));
  auto again = held.start(held.connection->gatt().subscribe(*held.data, [&later](std::span<const std::uint8_t>) { ++later; }));
  release.set_value();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  stop.get();
  again.get();
  ASSERT_TRUE(held.sensor->streaming());
  held.sensor->advance(100ms);
  EXPECT_TRUE(sensor::test::eventually([&] { return later.load() > 0; }));
}

// The extended connection command where it works, the legacy one where the controller refuses it.
TEST(HciHost, ChoosesTheConnectionCommandTheControllerAccepts) {
  struct Case {
    const char* name;
    bool extended;
    bool rejecting;
    std::optional<std::uint16_t> vendor;
    std::size_t extended_sent;
    std::size_t legacy_sent;
  };
  const Case cases[] = {
      {"legacy only", false, false, std::nullopt, 0, 2},
      {"extended", true, false, std::nullopt, 2, 0},
      {"refused, learnt", false, true, std::nullopt, 1, 2},
      {"refused, known vendor", false, true, kVendorRejectingExtendedConnect, 0, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ControllerOptions options;
    options.extended_connect = k.extended;
    options.faults.reject_extended_connect = k.rejecting;
    HostOptions host = quick_host();
    host.vendor_id = k.vendor;
    HostRig rig(options, host);
    const auto p = profile("rfstar");
    rig.controller.add_sensor(p, 3);
    auto c = rig.connect(p.radio_address());
    rig.run(c->disconnect());
    auto again = rig.run(rig.host->connect(Address::parse(p.radio_address()), 5s));
    EXPECT_TRUE(again->connected());
    const auto record = rig.controller.record();
    EXPECT_EQ(count(record.opcodes, op::LE_EXTENDED_CREATE_CONNECTION), k.extended_sent);
    EXPECT_EQ(count(record.opcodes, op::LE_CREATE_CONNECTION), k.legacy_sent);
  }
}

TEST(HciHost, SlowAttStartIsWaitedOutBeforeDiscovery) {
  ControllerOptions options;
  options.faults.att_start_delay = 150ms;
  HostOptions host = quick_host();
  host.timings.discovery_pause = 300ms;
  HostRig rig(options, host);
  const auto p = profile("qrv-velmo");
  rig.controller.add_sensor(p, 4);
  auto c = rig.connect(p.radio_address());
  EXPECT_EQ(rig.services.size(), 2u);
}

TEST(HciHost, DiscoveryAgainstASilentPeripheralEndsWithAClearError) {
  ControllerOptions options;
  options.faults.att_start_delay = 60s;
  HostOptions host = quick_host();
  host.timings.discovery_pause = 0ms;
  host.timings.att_timeout = 2s;  // which the stack's answer to the MTU exchange beats on a slow machine
  HostRig rig(options, host);
  const auto p = profile("qrv-velmo");
  rig.controller.add_sensor(p, 4);
  auto op = [](HostRig* r, Address a) -> asio::awaitable<std::string> {
    co_await r->host->reset();
    auto c = co_await r->host->connect(a, 5s);
    co_await c->request_mtu(247);  // the stack answers the MTU exchange
    try {
      co_await c->discover();
    } catch (const HciError& e) {
      co_return e.what();
    }
    co_return "";
  };
  const auto error = rig.run(op(&rig, Address::parse(p.radio_address())));
  EXPECT_EQ(error, "ATT request 0x10 to " + p.radio_address() + " timed out");
}

TEST(HciHost, ConnectTimeoutCancelsTheAttempt) {
  HostRig rig;
  auto hanging = profile("qrv-emg");
  sim::Faults faults;
  faults.connect_hangs = true;
  rig.controller.add_sensor(hanging, 5, faults);
  const auto good = profile("rfstar");
  rig.controller.add_sensor(good, 6);
  auto op = [](HostRig* r, Address a) -> asio::awaitable<std::string> {
    co_await r->host->reset();
    try {
      co_await r->host->connect(a, 200ms);
    } catch (const HciError& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(rig.run(op(&rig, Address::parse(hanging.radio_address()))), "connection to " + hanging.radio_address() + " timed out");
  EXPECT_EQ(count(rig.controller.record().opcodes, op::LE_CREATE_CONNECTION_CANCEL), 1u);
  auto c = rig.run(rig.host->connect(Address::parse(good.radio_address()), 5s));
  EXPECT_TRUE(c->connected());
}

// A connect cancelled while its create command waits for the controller's answer: the controller
// began that connection, so the host cancels it there as well, and the next connect goes at once.
TEST(HciHost, ConnectCancelledBeforeItsCreateIsAnsweredIsCancelledAtTheController) {
  // The controller on a loop of the test's own, so the test can hold it.
  struct ControllerLoop {
    std::shared_ptr<sensor::EventLoop> loop = std::make_shared<sensor::EventLoop>("sim_controller");
    sensor::NamedThread thread{"sim_controller", [l = loop] { l->run(); }};
    ~ControllerLoop() {
      loop->stop();
      thread.timed_join(5s);
    }
  } controller_loop;
  ControllerOptions options;
  options.loop = controller_loop.loop;
  HostRig rig(options);
  const auto hanging = profile("qrv-emg");
  sim::Faults faults;
  faults.connect_hangs = true;
  rig.controller.add_sensor(hanging, 5, faults);
  const auto good = profile("rfstar");
  rig.controller.add_sensor(good, 6);
  rig.run(rig.host->reset());

  // The controller takes no command until released.
  std::promise<void> release;
  std::promise<void> holding;
  controller_loop.loop->post([gate = release.get_future().share(), &holding] {
    holding.set_value();
    gate.wait_for(30s);
  });
  holding.get_future().wait();

  // Only whether the connect ended cancelled crosses to the test's thread: its failure is looked at, and
  // dropped, on the host's loop.
  std::promise<bool> cancelled;
  auto connect = [](Host* h, Address a) -> asio::awaitable<void> { co_await h->connect(a, 5s); };
  const auto task =
      rig.loop->spawn(connect(rig.host.get(), Address::parse(hanging.radio_address())),
                      [&cancelled](std::exception_ptr e) { cancelled.set_value(e && sensor::is_cancellation(e)); });
  // A few turns of the host's loop: the connect has sent its create command and waits for its answer.
  rig.run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
  }());
  task.cancel();
  release.set_value();

  auto outcome = cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  auto c = rig.run(rig.host->connect(Address::parse(good.radio_address()), 5s));
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(count(rig.controller.record().opcodes, op::LE_CREATE_CONNECTION_CANCEL), 1u);
}

TEST(HciHost, UnansweredCommandTimesOutAndTheNextOneGoes) {
  ControllerOptions options;
  options.faults.silent_opcodes = {op::LE_SET_SCAN_PARAMETERS};
  HostOptions host = quick_host();
  host.timings.command_timeout = 3s;  // which every answered command beats on a slow machine
  HostRig rig(options, host);
  auto op = [](HostRig* r) -> asio::awaitable<std::string> {
    co_await r->host->reset();
    std::string error;
    try {
      co_await r->host->scan(50ms);
    } catch (const HciError& e) {
      error = e.what();
    }
    co_await r->host->reset();  // the lost command's credit came back
    co_return error;
  };
  EXPECT_EQ(rig.run(op(&rig)), "HCI command 0x200B timed out");
}

TEST(HciHost, LinkLossEndsWaitingRequestsAtOnce) {
  HostRig rig;
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 7);
  auto c = rig.connect(p.radio_address());
  std::atomic<int> reason{-1};
  rig.run([](Connection* conn, std::atomic<int>* r) -> asio::awaitable<void> {
    conn->on_disconnection([r](std::uint8_t why) { r->store(why); });
    co_return;
  }(c.get(), &reason));
  rig.controller.drop_link(p.radio_address(), 0x08);
  ASSERT_TRUE(sensor::test::eventually([&] { return reason.load() == 0x08; }));
  EXPECT_FALSE(c->connected());
  const auto& command = find_characteristic(rig.services, sim::kQrvCmdChar);
  auto write = [](Connection* conn, std::uint16_t h) -> asio::awaitable<std::string> {
    try {
      Bytes b{0x08};
      co_await conn->gatt().write(h, std::move(b), true);
    } catch (const HciError& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(rig.run(write(c.get(), command.value_handle)),
            "link to " + p.radio_address() + " lost: 0x08 (Connection Timeout)");
}

TEST(HciHost, HalfDeadTransportGivesTimeOutsNotHangs) {
  HostOptions host = quick_host();
  // Bounds that the connect's answered requests beat on a slow machine.
  host.timings.att_timeout = 2s;
  host.timings.command_timeout = 2s;
  host.timings.disconnect_timeout = 2s;
  HostRig rig({}, host);
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 8);
  auto c = rig.connect(p.radio_address());
  rig.controller.set_half_dead(true);
  const auto& command = find_characteristic(rig.services, sim::kQrvCmdChar);
  auto op = [](HostRig* r, Connection* conn, std::uint16_t h) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    try {
      Bytes b{0x08};
      co_await conn->gatt().write(h, std::move(b), true);
    } catch (const HciError& e) {
      errors.emplace_back(e.what());
    }
    try {
      co_await conn->disconnect();
    } catch (const HciError& e) {
      errors.emplace_back(e.what());
    }
    try {
      co_await r->host->scan(10ms);
    } catch (const HciError& e) {
      errors.emplace_back(e.what());
    }
    co_return errors;
  };
  const auto errors = rig.run(op(&rig, c.get(), command.value_handle));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "ATT request 0x12 to " + p.radio_address() + " timed out");
  EXPECT_EQ(errors[1], "HCI command 0x0406 timed out");
  EXPECT_EQ(errors[2], "HCI command 0x200B timed out");
  EXPECT_FALSE(c->connected());  // given up locally
}

TEST(HciHost, PairingIsRefusedAsNotSupported) {
  ControllerOptions options;
  options.peripherals_ask_security = true;
  HostRig rig(options);
  const auto p = profile("rfstar");
  rig.controller.add_sensor(p, 9);
  rig.connect(p.radio_address());
  ASSERT_TRUE(sensor::test::eventually([&] { return !rig.controller.record().smp.empty(); }));
  EXPECT_EQ(rig.controller.record().smp.front(), (Bytes{smp::PAIRING_FAILED, smp::PAIRING_NOT_SUPPORTED}));
}

// Every indication is confirmed exactly once: with no subscriber, and when the subscriber throws.
TEST(HciHost, IndicationsAreAlwaysConfirmed) {
  sensor::test::JournalCapture journal;
  HostRig rig;
  const auto p = profile("rfstar");
  rig.controller.add_sensor(p, 10);
  auto c = rig.connect(p.radio_address());
  const auto& data = find_characteristic(rig.services, sim::kRfstarDataChar);
  rig.controller.indicate(p.radio_address(), std::string(sim::kRfstarDataChar), Bytes{0x01});
  ASSERT_TRUE(sensor::test::eventually([&] { return rig.controller.record().confirmations == 1; }));
  EXPECT_EQ(journal.count_containing(fmt::format("!!! received indication with no subscriber (peer={}, handle=0x{:04X})",
                                                 p.radio_address(), data.value_handle)),
            1u);

  std::atomic<int> calls{0};
  rig.run(c->gatt().subscribe(
      data,
      [&calls](std::span<const std::uint8_t>) {
        ++calls;
        throw std::runtime_error("subscriber broke");
      },
      true));
  rig.controller.indicate(p.radio_address(), std::string(sim::kRfstarDataChar), Bytes{0x02});
  ASSERT_TRUE(sensor::test::eventually([&] { return rig.controller.record().confirmations == 2; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(c->connected());
}

struct UpdateRequestCase {
  const char* what;
  std::uint16_t latency;
  std::uint16_t timeout;  // 10 ms units
  bool accepted;
};

class ParameterUpdateRequest : public testing::TestWithParam<UpdateRequestCase> {};

// A peer's request, written from the LE signalling layout: accepted and applied 300 ms later at
// 7.5 ms, or refused when its latency or supervision time-out cannot be valid at that interval.
TEST_P(ParameterUpdateRequest, IsValidatedBeforeItIsAccepted) {
  const auto& c = GetParam();
  ControllerOptions options;
  options.peripherals_ask_parameters = false;
  HostRig rig(options);
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 1);
  auto link = rig.connect(p.radio_address());
  const auto lat = c.latency, tmo = c.timeout;
  const Bytes acl{0x40, 0x20, 16, 0,  // handle 0x0040, first flushable fragment, 16 bytes
                  12, 0, 0x05, 0,     // L2CAP: 12 bytes on the LE signalling channel
                  0x12, 0x07, 8, 0,   // Connection Parameter Update Request, identifier 7
                  0x08, 0x00, 0x10, 0x00, static_cast<std::uint8_t>(lat), static_cast<std::uint8_t>(lat >> 8),
                  static_cast<std::uint8_t>(tmo), static_cast<std::uint8_t>(tmo >> 8)};
  rig.controller.send_raw({{PacketType::acl, acl}});
  const Bytes response{0x13, 0x07, 2, 0, static_cast<std::uint8_t>(c.accepted ? 0 : 1), 0};
  ASSERT_TRUE(sensor::test::eventually([&] {
    const auto heard = rig.controller.record().signaling;
    return std::find(heard.begin(), heard.end(), response) != heard.end();
  })) << c.what;
  if (c.accepted) {
    ASSERT_TRUE(sensor::test::eventually([&] { return rig.controller.record().updates.size() == 1; }));
    const auto u = rig.controller.record().updates[0];
    EXPECT_EQ(u.handle, link->handle());
    EXPECT_EQ(u.interval_min, 6);
    EXPECT_EQ(u.max_latency, c.latency);
    EXPECT_EQ(u.supervision_timeout, c.timeout);
  } else {
    std::this_thread::sleep_for(100ms);  // past the 30 ms deferral of the rig's host
    EXPECT_TRUE(rig.controller.record().updates.empty()) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ParameterUpdateRequest,
                         testing::Values(UpdateRequestCase{"the sensors' usual request", 0, 300, true},
                                         UpdateRequestCase{"latency 4, 6 s", 4, 600, true},
                                         UpdateRequestCase{"latency above 499", 500, 3200, false},
                                         UpdateRequestCase{"time-out below 100 ms", 0, 9, false},
                                         UpdateRequestCase{"time-out above 32 s", 0, 3201, false},
                                         UpdateRequestCase{"time-out within (1 + latency) intervals", 30, 46, false}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// The deferred update of a link that drops meanwhile is never sent: the handle may soon name
// another peer. The deferral leaves a slow machine room to see the drop first, and the old link's
// update would fall due before the new link's own.
TEST(HciHost, DeferredUpdateDiesWithItsLink) {
  auto options = quick_host();
  options.timings.parameter_update_delay = 3s;
  HostRig rig({}, options);
  const auto p = profile("qrv-emg");
  auto sensor = rig.controller.add_sensor(p, 1);
  auto link = rig.connect(p.radio_address());
  ASSERT_TRUE(sensor::test::eventually([&] { return !rig.controller.record().signaling.empty(); }));
  rig.controller.drop_link(p.radio_address());
  ASSERT_TRUE(sensor::test::eventually([&] { return !link->connected(); }));
  auto again = rig.run([](HostRig* r, std::string a) -> asio::awaitable<std::shared_ptr<Connection>> {
    co_return co_await r->host->connect(Address::parse(a), 5s);
  }(&rig, p.radio_address()));
  ASSERT_NE(again->handle(), link->handle());
  ASSERT_TRUE(sensor::test::eventually([&] { return !rig.controller.record().updates.empty(); }));
  const auto updates = rig.controller.record().updates;
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].handle, again->handle());  // the new link's own request, asked after it came up
}

// A reset ends the links the controller is about to forget.
TEST(HciHost, ResetEndsLinksLocally) {
  HostRig rig;
  const auto p = profile("qrv-emg");
  rig.controller.add_sensor(p, 1);
  auto link = rig.connect(p.radio_address());
  std::atomic<int> reason{-1};
  link->on_disconnection([&](std::uint8_t r) { reason = r; });
  rig.run(rig.host->reset());
  EXPECT_FALSE(link->connected());
  EXPECT_EQ(reason, 0x16);
}

}  // namespace
}  // namespace hci::test
