// Connects on the worker's USB dongles: simulated dongles in a rack in this process, the worker's
// real scan and connection handlers on them. An attempt that ends without entering its sensor gives
// its dongle back however it ended, so the next sensor connects on it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller/dongle_rack.hpp"
#include "sensor/radio_worker/dongle_link_slots.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"
#include "tests/radio_worker/sim_worker.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view A = "C0:11:22:33:44:01";
constexpr std::string_view B = "C0:11:22:33:44:02";

class DongleConnect : public SimWorker {
 protected:
  static constexpr std::string_view TWO_SENSORS = R"({"pacing": "manual", "sensors": [
      {"profile": "qrv-emg", "mac": "C0:11:22:33:44:01"},
      {"profile": "qrv-emg", "mac": "C0:11:22:33:44:02"}]})";

  // The worker on one simulated dongle, hearing both sensors; each sensor's link attempt is bounded
  // by `link` a try.
  void start_on_one_dongle(std::chrono::milliseconds link = 1s) {
    std::shared_ptr<sim::SimBackend> air = sim::make_backend(sim::parse_scenario(TWO_SENSORS));
    sim_ = air.get();
    air_ = air;
    rack_ = std::make_unique<hci::SimDongleRack>(air, rack_dir_.path().string());
    spec_ = "h4:" + rack_->plug("1-1");
    dongles_ = std::make_shared<WorkerDongles>(BackendEnvironment{});
    BackendChoice choice;
    choice.pool = std::make_unique<BumbleBackend>(std::vector<TransportSpec>{spec_});
    dongles_->adopt(std::move(choice));

    RadioWorker::Options options;
    options.file_output_enabled = false;
    options.timings.device_cleanup = 2s;
    options.backend_info = dongles_->backend_info();
    worker = std::make_unique<RadioWorker>(options, WorkerChannels{commands, results, data},
                                           std::make_shared<WorkerRadio>(nullptr, dongles_));
    auto scans = std::make_unique<ScanRounds>(worker->radio(), worker->publisher(), worker->scanned(), ScanTimings{},
                                              ScanDongles{dongles_, &worker->loops()});
    ConnectionTimings timings = fast_connection_timings();
    timings.kavrin.link = link;
    timings.connect = 4 * link + 2s;
    auto made = std::make_unique<DeviceConnections>(*worker, timings,
                                                    std::make_unique<DongleLinkSlots>(dongles_, worker->loops()));
    connections = made.get();
    WorkerDongleHooks hooks;
    hooks.main_loop = [w = worker.get()] { return w->main_loop(); };
    hooks.command_loop = [w = worker.get()](const std::string& mac) { return w->loops().command_loop(mac); };
    hooks.cleanup_and_reconnect = [c = connections](std::string mac) { return c->cleanup_and_reconnect(std::move(mac)); };
    hooks.retry_pending_reconnects = [c = connections] { c->reconnect()._retry_pending_reconnects(); };
    dongles_->set_hooks(std::move(hooks));
    auto fake_streams = std::make_unique<FakeStreams>();
    streams = fake_streams.get();
    worker->install(std::move(scans));
    worker->install(std::move(made));
    worker->install(std::move(fake_streams));
    runner = std::thread([this] { worker->run(); });
    ASSERT_EQ(inbox.next_of("backend_info")["backend"], "bumble");
  }
  ~DongleConnect() override {
    if (runner.joinable()) stop_worker();
    if (dongles_) {
      dongles_->set_hooks({});
      dongles_->close_transports();
    }
    rack_.reset();
  }

  // Scans once on the dongle; the records it published, by MAC.
  void scan_both() {
    commands.push({{"type", "scan_once"}, {"period", 300}});
    const WireRecord result = inbox.next_of("scan_once_result");
    for (const auto& d : result["devices"]) found_[d["mac"].get<std::string>()] = d;
    ASSERT_EQ(found_.size(), 2u);
  }
  WireRecord connect_of(std::string_view id, std::string_view mac) {
    const auto& d = found_.at(std::string(mac));
    return {{"type", "connect"},          {"cmd_id", id},         {"device_mac", mac},
            {"device_address", d["address"]}, {"name", d["name"]}, {"service_data", d["service_data"]}};
  }
  bool holds_dongle(std::string_view mac) const { return dongles_->assigned(std::string(mac)).has_value(); }
  bool dongle_free() const { return !holds_dongle(A) && !holds_dongle(B) && dongles_->pool()->free_count() == 1; }
  void set_faults(std::string_view mac, sim::Faults faults) { sensor(mac).set_faults(std::move(faults)); }

  // The second sensor connects on the dongle the first one left.
  void b_connects_on_the_dongle() {
    commands.push(connect_of("b", B));
    const WireRecord answer = inbox.answer("b");
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(dongles_->assigned(std::string(B)), spec_);
  }

  ScratchDir rack_dir_{"rack"};
  std::shared_ptr<sim::SimBackend> air_;
  std::unique_ptr<hci::SimDongleRack> rack_;
  TransportSpec spec_;
  std::shared_ptr<WorkerDongles> dongles_;
  std::map<std::string, WireRecord> found_;
};

TEST_F(DongleConnect, AConnectOvertakenByTheApplicationsDisconnectIsAnsweredAtOnceAndGivesItsDongleBack) {
  start_on_one_dongle(60s);  // the link attempt outlasts the test unless the disconnect cancels it
  scan_both();
  sim::Faults hangs;
  hangs.connect_hangs = true;
  set_faults(A, hangs);
  commands.push(connect_of("a", A));
  ASSERT_TRUE(eventually([&] { return holds_dongle(A); }, 10s));

  commands.push(device_cmd("disconnect", "bye", A));
  ASSERT_EQ(inbox.answer("bye")["success"], true);
  // Answered with the disconnect, not when the attempt's link gives up; which answer comes first is
  // not promised.
  const WireRecord cancelled = inbox.first([](const WireRecord& m) {
    return MessageInbox::field(m, "type") == "command_result" && MessageInbox::field(m, "cmd_id") == "a";
  });
  EXPECT_EQ(MessageInbox::field(cancelled, "success"), false) << cancelled.dump();
  EXPECT_EQ(MessageInbox::field(cancelled, "result"), "Connect cancelled");

  // The disconnect cancels the attempt's link attempt: the dongle comes back, and nothing answers "a" again.
  ASSERT_TRUE(eventually([&] { return dongle_free(); }, 30s));
  EXPECT_EQ(captures_left(), 0u);
  b_connects_on_the_dongle();
  EXPECT_EQ(inbox.count([](const WireRecord& m) { return MessageInbox::field(m, "cmd_id") == "a"; }), 1u);
  EXPECT_EQ(connections->device_state(std::string(A)), "Disconnected");
}

TEST_F(DongleConnect, AReconnectCancelledByTheApplicationsDisconnectGivesItsDongleBack) {
  start_on_one_dongle(60s);  // the reconnect's link attempt outlasts the test unless it is cancelled
  scan_both();
  commands.push(connect_of("a", A));
  ASSERT_EQ(inbox.answer("a")["success"], true);

  sim::Faults hangs;
  hangs.connect_hangs = true;
  set_faults(A, hangs);
  sensor(A).drop_link();
  ASSERT_FALSE(inbox.state("Disconnected").is_null());
  // The reconnect's attempt holds the dongle while its link attempt hangs.
  ASSERT_TRUE(eventually([&] { return holds_dongle(A); }, 10s));

  commands.push(device_cmd("disconnect", "bye", A));
  ASSERT_EQ(inbox.answer("bye")["success"], true);
  ASSERT_TRUE(eventually([&] { return dongle_free(); }, 30s));
  EXPECT_EQ(captures_left(), 0u);
  b_connects_on_the_dongle();
}

}  // namespace
}  // namespace sensor::test
