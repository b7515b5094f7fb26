// The real worker on USB dongles: simulated dongles plugged into a rack in this process, each a
// simulated controller behind a socket, all hearing the same simulated sensors. The worker sees them
// as its USB bus (BIOLANE_SIM_DONGLES), chooses the dongle pool, scans and connects each sensor on a
// dongle of its own, starts their streams together, and moves a link to a free dongle when its
// dongle is pulled out.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/hci_adapter/backend_choice.hpp"
#include "sensor/radio_worker/multi_stream.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "sim/backend.hpp"
#include "sim/controller/dongle_rack.hpp"
#include "tests/journal/journal_test_support.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::MessageInbox;
using test::ScratchDir;

constexpr auto START_LIMIT = 30s;  // a sanitizer build starts slowly on a loaded machine
constexpr auto HOTPLUG_LIMIT = 30s;  // the monitor polls the simulated bus every 2 s

struct SimSensorSpec {
  const char* profile;
  const char* mac;
  int mtu;
};
constexpr SimSensorSpec kSensors[] = {
    {"qrv-emg", "C0:11:22:33:44:01", 247},
    {"rfstar", "C0:11:22:33:44:02", 517},
    {"qrv-emg", "C0:11:22:33:44:03", 247},
};

class DongleWorker : public ::testing::Test {
 protected:
  DongleWorker() {
    std::filesystem::create_directories(dir.file("usb"));
    for (std::size_t i = 0; i < std::size(kSensors); ++i) {
      auto p = *sim::builtin_profile(kSensors[i].profile);
      p.mac = kSensors[i].mac;
      p.name += "-" + std::to_string(i + 1);
      p.mtu = kSensors[i].mtu;
      air->add_sensor(p, 40 + i);
    }
    rack = std::make_unique<hci::SimDongleRack>(air, dir.file("usb").string());
    for (const char* port : {"1-1", "1-2", "1-3"}) rack->plug(port);
    // Before any thread of this test exists.
    ::unsetenv("BIOLANE_SIM_SENSORS");
    ::setenv(SIM_DONGLES_ENV, dir.file("usb").c_str(), 1);
    WorkerSettings settings;
    settings.log_dir = dir.path().string();
    settings.controller_log_path = dir.file("controller.txt").string();
    worker.start(settings, queues->take_worker_ends());
  }
  ~DongleWorker() override {
    EXPECT_TRUE(queues->commands().put_for(WireRecord{{"type", "terminate"}}, 5s));
    EXPECT_TRUE(worker.join_for(20s));
    EXPECT_EQ(worker.exit_code(), 0);
    rack.reset();
  }

  void send(const WireRecord& cmd) { ASSERT_TRUE(queues->commands().put_for(cmd, 5s)); }
  // Sends the command and returns its answer.
  MessageInbox::Message ask(WireRecord cmd, std::chrono::nanoseconds limit = START_LIMIT) {
    const std::string id = "c" + std::to_string(++next_id);
    cmd["cmd_id"] = id;
    send(cmd);
    return inbox.answer(id, limit);
  }
  // Whether a message `match` accepts has come already or comes within the limit.
  bool arrives(const std::function<bool(const MessageInbox::Message&)>& match, std::chrono::nanoseconds limit) {
    return !inbox.first(match, limit).is_null();
  }
  static std::function<bool(const MessageInbox::Message&)> backend_info(std::string transport) {
    return [transport](const auto& m) {
      return MessageInbox::field(m, "type") == "backend_info" && MessageInbox::field(m, "transport") == transport;
    };
  }

  // One scan, then each sensor connected on a dongle of its own in pool order, the MTU raised to
  // 247 (511 for the RFSTAR sensor), and initialised.
  void connect_and_init_each_on_its_own_dongle() {
    send({{"type", "scan_once"}, {"period", 1000}});
    const auto scanned = inbox.next_of("scan_once_result", START_LIMIT);
    ASSERT_EQ(scanned["devices"].size(), std::size(kSensors));
    std::map<std::string, WireRecord> found;
    for (const auto& d : scanned["devices"]) found[d["mac"].get<std::string>()] = d;
    for (std::size_t i = 0; i < std::size(kSensors); ++i) {
      const std::string mac = kSensors[i].mac;
      ASSERT_TRUE(found.contains(mac)) << mac;
      const auto& d = found[mac];
      const auto answer = ask({{"type", "connect"},
                               {"device_mac", mac},
                               {"device_address", d["address"]},
                               {"name", d["name"]},
                               {"service_data", d["service_data"]}});
      ASSERT_EQ(answer["success"], true) << answer.dump();
      const std::string spec = "usb:1-" + std::to_string(i + 1);
      EXPECT_TRUE(logged("Assign dongle " + spec + " to " + mac)) << mac;
      EXPECT_TRUE(logged(fmt::format("ATT MTU exchanged: {} via {}, mtu={}", d["address"].get<std::string>(), spec,
                                     i == 1 ? 511 : 247)))
          << mac;
      const auto init = ask({{"type", "init"}, {"device_mac", mac}, {"package_sample_count", 20}, {"power_refresh_interval", 0}});
      EXPECT_EQ(init["success"], true) << init.dump();
    }
    EXPECT_EQ(inbox.count([](const auto& m) { return MessageInbox::field(m, "state") == "Ready"; }), std::size(kSensors));
  }

  std::string controller_log() const {
    std::ifstream in(dir.file("controller.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool logged(std::string_view line) const {
    return test::eventually([&] { return controller_log().find(line) != std::string::npos; }, 20s);
  }
  // How many lines containing `text` the log holds before the first one containing `until`.
  std::size_t count_logged_before(std::string_view text, std::string_view until) const {
    std::size_t count = 0;
    for (const auto& line : test::read_raw_lines(dir.file("controller.txt"))) {
      if (line.find(until) != std::string::npos) break;
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  // The wall-clock times in ms at which the worker logged `text`, once at least `count` such lines are
  // in the log (or 20 s passed).
  std::vector<std::int64_t> worker_log_times(std::string_view text, std::size_t count) const {
    std::vector<std::int64_t> times;
    test::eventually([&] {
      times.clear();
      for (const auto& line : test::read_raw_lines(dir.file("controller.txt"))) {
        const auto parsed = test::parse_line(line);
        if (parsed && parsed->text.ends_with(text)) times.push_back(log_time_ms(parsed->time));
      }
      return times.size() >= count;
    }, 20s);
    return times;
  }
  // A log line's local time "YYYY-mm-dd HH:MM:SS.mmm" in ms since the Unix epoch.
  static std::int64_t log_time_ms(const std::string& time) {
    std::tm tm{};
    int ms = 0;
    std::istringstream in(time);
    char dot = 0;
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S") >> dot >> ms;
    if (!in) ADD_FAILURE() << "not a log time: " << time;
    tm.tm_isdst = -1;
    return std::int64_t{std::mktime(&tm)} * 1000 + ms;
  }

  ScratchDir dir{"dongles"};
  std::shared_ptr<sim::SimBackend> air = std::make_shared<sim::SimBackend>(sim::Pacing::realtime);
  std::unique_ptr<hci::SimDongleRack> rack;
  std::unique_ptr<LinkQueues> queues = std::make_unique<LinkQueues>();
  WorkerProcess worker;
  MessageInbox inbox{[this](std::chrono::nanoseconds limit) { return queues->results().get_for(limit); }};
  MessageInbox data{[this](std::chrono::nanoseconds limit) { return queues->data().get_for(limit); }};
  int next_id = 0;
};

TEST_F(DongleWorker, EachSensorOnItsOwnDongleAndAPulledDongleMovesItsLinkToAFreeOne) {
  const auto first = inbox.next_of("backend_info", START_LIMIT);
  ASSERT_EQ(first, WireRecord({{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2,usb:1-3"}}));
  // The dongles' places first, then the choice.
  ASSERT_TRUE(logged("BLE backend: bumble (['usb:1-1', 'usb:1-2', 'usb:1-3'])"));
  const std::string log = controller_log();
  const auto topology = log.find("dongle topology: usb:1-1=usb:0a12:0001@1:1, usb:1-2=usb:0a12:0001@1:2, usb:1-3=usb:0a12:0001@1:3");
  EXPECT_NE(topology, std::string::npos);
  EXPECT_LT(topology, log.find("BLE backend: bumble"));

  ASSERT_NO_FATAL_FAILURE(connect_and_init_each_on_its_own_dongle());

  // A fourth dongle arrives; then the RFSTAR sensor's dongle is pulled out: its link moves there.
  rack->plug("1-4");
  ASSERT_TRUE(arrives(backend_info("usb:1-1,usb:1-2,usb:1-3,usb:1-4"), HOTPLUG_LIMIT));
  rack->unplug("1-2");
  const std::string moved = kSensors[1].mac;
  ASSERT_FALSE(inbox.next([&](const auto& m) {
    return MessageInbox::field(m, "state") == "Ready" && MessageInbox::field(m, "device_mac") == moved;
  }, START_LIMIT).is_null());
  EXPECT_TRUE(logged("Assign dongle usb:1-4 to " + moved));
  EXPECT_EQ(inbox.count([&](const auto& m) {
    return MessageInbox::field(m, "type") == "state_changed" && MessageInbox::field(m, "device_mac") == moved &&
           MessageInbox::field(m, "state") == "Disconnected";
  }), 1u);
  EXPECT_TRUE(arrives(backend_info("usb:1-1,usb:1-3,usb:1-4"), HOTPLUG_LIMIT));
  // The others kept their links.
  EXPECT_EQ(inbox.count([](const auto& m) { return MessageInbox::field(m, "state") == "Disconnected"; }), 1u);
  // The link dies with its dongle at once. The monitor, polling every 2 s, names the dongle to the sensor
  // only when it finds the sensor still holding it: its dead link not yet cleaned up, or a reconnect
  // attempt that took the dongle before the monitor saw it go. Otherwise the dongle left free and no
  // one is told.
  const auto is_error = [](const auto& m) { return MessageInbox::field(m, "type") == "error"; };
  EXPECT_LE(inbox.count(is_error), 1u);
  for (const auto& m : inbox.seen) {
    if (is_error(m)) {
      EXPECT_EQ(m, WireRecord({{"type", "error"}, {"device_mac", moved}, {"message", "USB BLE dongle usb:1-2 unplugged"}}));
    }
  }
}

// The synchronised start across three dongles: each device's start write waits at one gate on its
// dongle's loop and is stamped at release; every device streams until the synchronised stop. What the
// kit controls is checked: no write left by the gate's time-out, and every send stamp (the stream start
// the batches carry) lies after the last device was asked to start and within the gate's time-out of
// it. How soon each dongle's thread runs once released is the scheduler's part: on two loaded cores one
// of them runs several ms after the others, so the stamps' spread is not bounded here, and an attempt
// may miss the dispersion limit: the stream is the attempt that succeeded, its generations and its asks.
TEST_F(DongleWorker, ThreeSensorsOnThreeDonglesStartTogetherAndStream) {
  ASSERT_EQ(inbox.next_of("backend_info", START_LIMIT)["backend"], "bumble");
  ASSERT_NO_FATAL_FAILURE(connect_and_init_each_on_its_own_dongle());
  std::vector<std::string> macs;
  for (const auto& s : kSensors) macs.emplace_back(s.mac);
  const auto started = ask({{"type", "multi_start_notification"},
                            {"device_macs", macs},
                            {"max_delay_dispersion_ms", 200},
                            {"max_attempts", 3}},
                           60s);
  ASSERT_EQ(started["success"], true) << started.dump();
  const auto& generations = started["stream_generations"];
  for (const auto& mac : macs) ASSERT_TRUE(generations.contains(mac)) << started.dump();

  std::map<std::string, std::vector<std::int64_t>> start_stamps;  // per device, of each batch
  const auto enough = [&] {
    return std::all_of(macs.begin(), macs.end(), [&](const auto& mac) { return start_stamps[mac].size() >= 5; });
  };
  while (!enough()) {
    const auto message = data.next_of("signal_frame", START_LIMIT);
    ASSERT_FALSE(message.is_null()) << "a device stopped streaming";
    const std::string mac = message["device_mac"].get<std::string>();
    if (message["stream_generation"] != generations[mac]) continue;  // an abandoned attempt's
    for (const auto& frame : frames_from_wire(message["data"])) start_stamps[mac].push_back(frame._startTimeStamp);
  }
  // Every attempt asks each device once; the last asks are the successful attempt's.
  ASSERT_TRUE(logged("multi_start_notification done"));
  const auto attempts = 1 + count_logged_before("failed, restarting", "multi_start_notification done");
  const auto asked =
      worker_log_times("start_streaming: sending start command to device", attempts * std::size(kSensors));
  ASSERT_EQ(asked.size(), attempts * std::size(kSensors));
  const std::int64_t last_asked = *std::max_element(asked.end() - std::ssize(kSensors), asked.end());
  const auto gate_timeout = MultiStreamTimings{}.gate_timeout.count();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const auto& mac : macs) {
    const auto& stamps = start_stamps[mac];
    // One stream start per device: every batch carries the same time base.
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), stamps.front()), static_cast<std::ptrdiff_t>(stamps.size())) << mac;
    // The stamps are the low 32 bits of the wall clock in ms.
    const auto held = static_cast<std::int32_t>(static_cast<std::uint32_t>(stamps.front() - last_asked));
    EXPECT_GE(held, 0) << mac << ": its start write left before the last device was asked to start";
    EXPECT_LT(held, gate_timeout) << mac;
    EXPECT_LT(static_cast<std::uint32_t>(now_ms.count() - stamps.front()), 120'000u) << mac << ": taken moments ago";
  }
  EXPECT_EQ(controller_log().find("SyncWriteGate: released on timeout"), std::string::npos);

  const auto stopped = ask({{"type", "multi_stop_notification"}, {"device_macs", macs}}, 60s);
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
}

}  // namespace
}  // namespace sensor
