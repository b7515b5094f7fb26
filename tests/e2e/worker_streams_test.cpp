// The real worker streaming simulated sensors of both families: the synchronised start with its
// first-packet check, the batches the application receives, held against what the sensors sent, and a
// capture the worker recorded live, replayed by it to the same batches.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "sim/signal.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/same_frames.hpp"
#include "tests/e2e/worker_fixture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::MessageInbox;
using test::ScratchDir;

using test::kWorkerStartLimit;
constexpr std::uint64_t SEED = 4242;

struct SimSpec {
  std::string profile;
  std::string mac;
  std::string extra;  // more keys of the sensor's entry, each with its leading comma
};

class StreamingWorker : public ::testing::Test {
 protected:
  void start(const std::vector<SimSpec>& sensors) {
    std::ostringstream scenario;
    scenario << R"({"pacing": "realtime", "seed": )" << SEED << R"(, "sensors": [)";
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      scenario << (i ? ", " : "") << R"({"profile": ")" << sensors[i].profile << R"(", "mac": ")" << sensors[i].mac
               << R"(", "seed": )" << SEED + i << R"(, "connection_interval_ms": 7.5)" << sensors[i].extra << "}";
    }
    scenario << "]}";
    const auto scenario_path = dir.write("scenario.json", scenario.str());
    ::setenv("BIOLANE_SIM_SENSORS", scenario_path.c_str(), 1);  // before any thread of this test exists
    WorkerSettings settings;
    settings.log_dir = dir.path().string();
    settings.controller_log_path = dir.file("controller.txt").string();
    worker.start(settings, queues->take_worker_ends());
    ASSERT_EQ(results.next_of("backend_info", kWorkerStartLimit)["backend"], "duver");
  }

  ~StreamingWorker() override {
    EXPECT_TRUE(queues->commands().put_for(WireRecord{{"type", "terminate"}}, 5s));
    EXPECT_TRUE(worker.join_for(kWorkerStartLimit));  // as slow to end as to start on a loaded machine
    EXPECT_EQ(worker.exit_code(), 0);
  }

  void send(const WireRecord& cmd) { ASSERT_TRUE(queues->commands().put_for(cmd, 5s)); }
  WireRecord ask(WireRecord cmd, std::chrono::nanoseconds limit = kWorkerStartLimit) {
    const std::string id = "c" + std::to_string(++commands_sent);
    cmd["cmd_id"] = id;
    EXPECT_TRUE(queues->commands().put_for(cmd, 5s));
    return results.answer(id, limit);
  }

  // Every sensor of the scenario scanned, connected and initialised.
  void connect_and_init(std::size_t count) {
    send({{"type", "scan_once"}, {"period", 300}});
    const WireRecord found = results.next_of("scan_once_result", kWorkerStartLimit)["devices"];
    ASSERT_EQ(found.size(), count);
    for (const auto& device : found) {
      const std::string mac = device["mac"];
      const WireRecord connected = ask({{"type", "connect"},
                                        {"device_mac", mac},
                                        {"device_address", device["address"]},
                                        {"name", device["name"]},
                                        {"service_data", device["service_data"]}});
      ASSERT_EQ(connected["success"], true) << connected.dump();
      const WireRecord initialised = ask({{"type", "init"}, {"device_mac", mac}, {"package_sample_count", 16}});
      ASSERT_EQ(initialised["success"], true) << initialised.dump();
      macs.push_back(mac);
    }
  }

  std::string controller_log() const {
    std::ifstream in(dir.file("controller.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool eventually_logged(std::string_view line, std::chrono::nanoseconds limit = 20s) const {
    return test::eventually([&] { return controller_log().find(line) != std::string::npos; }, limit);
  }

  // Batches received per device until each of `wanted` has at least `n` (of `kind`, when given).
  std::map<std::string, std::vector<SignalFrame>> batches(const std::vector<std::string>& wanted,
                                                          std::optional<NotifyKind> kind, std::size_t n) {
    std::map<std::string, std::vector<SignalFrame>> out;
    const auto enough = [&] {
      for (const auto& mac : wanted) {
        const auto& got = out[mac];
        const auto of_kind = [&](const SignalFrame& f) { return !kind || f._notifyKind == *kind; };
        if (std::count_if(got.begin(), got.end(), of_kind) < static_cast<std::ptrdiff_t>(n)) return false;
      }
      return true;
    };
    while (!enough()) {
      const WireRecord message = data.next_of("signal_frame", kWorkerStartLimit);
      if (message.is_null()) break;
      for (auto& frame : frames_from_wire(message["data"])) out[message["device_mac"]].push_back(std::move(frame));
    }
    return out;
  }

  ScratchDir dir{"streams"};
  std::unique_ptr<LinkQueues> queues = std::make_unique<LinkQueues>();
  WorkerProcess worker;
  MessageInbox results{[this](std::chrono::nanoseconds limit) { return queues->results().get_for(limit); }};
  MessageInbox data{[this](std::chrono::nanoseconds limit) { return queues->data().get_for(limit); }};
  std::vector<std::string> macs;
  int commands_sent = 0;
};

// The value a sample of a decoded batch must hold: what the sensor generated for its sample number.
sim::Value truth(std::uint64_t seed, sim::StreamKind kind, const SignalFrame& frame, std::size_t channel,
                 const Sample& sample) {
  const sim::Encoding encoding{frame._resolutionBits, frame._resolutionSigned != 0};
  return sim::SignalSource(seed).value(kind, static_cast<int>(channel), static_cast<std::uint64_t>(sample._sampleIndex),
                                       encoding);
}

TEST_F(StreamingWorker, ThreeSensorsOfBothFamiliesStartTogetherWithinTheSpreadLimitAndStopTogether) {
  start({{"qrv-emg", "C0:11:22:33:44:01", ""},
         {"qrv-velmo", "C0:11:22:33:44:02", ""},
         {"rfstar", "C0:11:22:33:44:03", ""}});
  connect_and_init(3);
  // The simulated sensors start at once; the limit leaves room for a loaded machine's scheduling, which
  // spreads their first packets by tens of milliseconds. A late sensor's retry has its own case below.
  const WireRecord started = ask({{"type", "multi_start_notification"},
                                  {"device_macs", macs},
                                  {"max_delay_dispersion_ms", 200},
                                  {"max_attempts", 3}},
                                 60s);
  ASSERT_EQ(started["success"], true) << started.dump();
  for (const auto& mac : macs) EXPECT_EQ(started["result"][mac], true) << mac;
  EXPECT_TRUE(eventually_logged("multi_start attempt 1: delays={"));
  EXPECT_TRUE(eventually_logged("multi_start_notification done: {"));

  // Every device streams: batches of each arrive.
  const auto got = batches(macs, std::nullopt, 5);
  for (const auto& mac : macs) EXPECT_GE(got.count(mac) ? got.at(mac).size() : 0u, 5u) << mac;
  const WireRecord stopped = ask({{"type", "multi_stop_notification"}, {"device_macs", macs}}, 60s);
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
  for (const auto& mac : macs) EXPECT_EQ(stopped["result"][mac], true) << mac;
}

TEST_F(StreamingWorker, ASensorWhoseFirstPacketComesLateMakesTheAttemptRetry) {
  // The first 40 packets of every stream start are lost: its first packet comes 300 ms late.
  std::string late_first_packet = R"(, "faults": {"drop": [0)";
  for (int i = 1; i < 40; ++i) late_first_packet += ", " + std::to_string(i);
  late_first_packet += "]}";
  start({{"qrv-emg", "C0:11:22:33:44:01", ""},
         {"rfstar", "C0:11:22:33:44:03", late_first_packet}});
  connect_and_init(2);
  const WireRecord started = ask({{"type", "multi_start_notification"},
                                  {"device_macs", macs},
                                  {"max_delay_dispersion_ms", 20},
                                  {"max_attempts", 2}},
                                 60s);
  EXPECT_EQ(started["success"], false) << started.dump();
  for (const auto& mac : macs) {
    const std::string reason = started["result"][mac];
    EXPECT_TRUE(reason.starts_with("first packet delay dispersion ")) << reason;
    EXPECT_TRUE(reason.ends_with("ms > 20ms")) << reason;
  }
  EXPECT_TRUE(eventually_logged("multi_start attempt 1 failed, restarting: first packet delay dispersion "));
  EXPECT_TRUE(eventually_logged("multi_start failed after 2 attempts: "));
}

TEST_F(StreamingWorker, DecodedSamplesAreWhatTheSensorSentWithItsLossesCountedAndFilled) {
  start({{"qrv-emg", "C0:11:22:33:44:01", R"(, "faults": {"kind": "emg", "drop": [6, 13]})"}});
  connect_and_init(1);
  const WireRecord started = ask({{"type", "start_notification"}, {"device_mac", macs[0]}});
  ASSERT_EQ(started["success"], true) << started.dump();
  const auto got = batches(macs, NotifyKind::NTF_EMG, 40);
  ask({{"type", "stop_notification"}, {"device_mac", macs[0]}});

  std::size_t checked = 0, lost = 0;
  std::int64_t lost_packages = 0;
  std::int64_t next_index = 0;
  for (const auto& frame : got.at(macs[0])) {
    if (frame._notifyKind != NotifyKind::NTF_EMG) continue;
    lost_packages = frame._lostPackageCount;  // the stream's running count
    for (std::size_t ch = 0; ch < frame.channelSamples().size(); ++ch) {
      for (const Sample& s : frame.channelSamples()[ch]) {
        if (s._isLost) {
          ++lost;
          continue;
        }
        ASSERT_EQ(s._rawData, truth(SEED, sim::StreamKind::emg, frame, ch, s).raw)
            << "channel " << ch << " sample " << s._sampleIndex;
        ++checked;
      }
    }
    // Consecutive: every sample number is there once, lost ones as fillers.
    ASSERT_EQ(frame.channelSamples().at(0).front()._sampleIndex, next_index);
    next_index = frame.channelSamples()[0].back()._sampleIndex + 1;
  }
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(lost_packages, 2);
  EXPECT_GT(lost, 0u);
}

// Every live frame alike in the replay, in order: kind, losses and each sample. The replay may go on
// with the few packets that arrived while the live stream was being stopped: the live stream no longer
// emitted them, and the capture holds them before the stop. The time base is left out: on a loaded
// machine the first packets can be recorded before the start command that they follow (its record is
// written once the write completes), and the replay then takes its time base from the configuration;
// the in-process replay test compares it exactly.
void expect_same_frames(const std::vector<SignalFrame>& live, const std::vector<SignalFrame>& replayed) {
  ASSERT_GE(replayed.size(), live.size());
  EXPECT_LE(replayed.size(), live.size() + 16);
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    test::expect_same_frame(live[i], replayed[i], test::TimeBase::ignored);
  }
}

TEST_F(StreamingWorker, ACaptureRecordedLiveReplaysThroughTheWorkerToTheBatchesDeliveredLive) {
  start({{"rfstar", "C0:11:22:33:44:03", R"(, "faults": {"kind": "eeg", "drop": [4, 9]})"}});
  connect_and_init(1);
  const std::string mac = macs[0];
  const auto capture = dir.file("live.bin");
  const WireRecord kept = ask({{"type", "set_param"}, {"device_mac", mac}, {"key", "DEBUG_BLE_DATA_PATH"},
                               {"value", capture.string()}});
  ASSERT_EQ(kept["result"], "OK") << kept.dump();
  ASSERT_EQ(ask({{"type", "start_notification"}, {"device_mac", mac}})["success"], true);
  auto streamed = batches(macs, NotifyKind::NTF_EEG, 30);
  ASSERT_EQ(ask({{"type", "stop_notification"}, {"device_mac", mac}})["success"], true);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(capture); }));

  const WireRecord replay = ask({{"type", "replay_bin"}, {"device_mac", mac}, {"path", capture.string()},
                                 {"realtime", false}}, 60s);
  ASSERT_EQ(replay["success"], true) << replay.dump();
  const auto replayed_msgs = replay["published_data_msgs"].get<std::size_t>();
  ASSERT_GT(replayed_msgs, 0u);
  // Every live message was staged before the replay began and every replayed one before its answer: what
  // the data queue holds now is the rest of the live stream followed by the replay.
  std::vector<std::vector<SignalFrame>> messages;
  for (WireRecord message = data.next_of("signal_frame", 2s); !message.is_null();
       message = data.next_of("signal_frame", 2s))
    messages.push_back(frames_from_wire(message["data"]));
  ASSERT_GE(messages.size(), replayed_msgs);
  const auto first_replayed = messages.end() - static_cast<std::ptrdiff_t>(replayed_msgs);
  std::vector<SignalFrame> live = std::move(streamed[mac]);
  for (auto it = messages.begin(); it != first_replayed; ++it)
    for (auto& frame : *it) live.push_back(std::move(frame));
  std::vector<SignalFrame> replayed;
  for (auto it = first_replayed; it != messages.end(); ++it)
    for (auto& frame : *it) replayed.push_back(std::move(frame));
  expect_same_frames(live, replayed);
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const SignalFrame& f) { return f._lostPackageCount > 0; }));
}

}  // namespace
}  // namespace sensor
