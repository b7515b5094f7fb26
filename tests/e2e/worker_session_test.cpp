// The application's session through the real worker, on the simulated back end and on BlueZ: two
// sensors connected and initialised, a synchronised start, both streams decoded without loss, a
// synchronised stop, and the capture of one connection replayed to the very samples it streamed.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"
#include "tests/e2e/worker_fixture.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::WorkerRadio;

constexpr std::string_view MAC_A = "C0:11:22:33:44:01";
constexpr std::string_view MAC_B = "C0:11:22:33:44:02";
constexpr std::size_t kSamplesWanted = 400;  // per sensor, of the first EMG channel

// The first EMG channel of a sensor as decoded: raw value by sample index.
using Channel = std::map<std::int64_t, std::int64_t>;

class WorkerSession : public test::WorkerOnRadio {
 protected:
  // Reads "signal_frame" messages until `done` holds for the EMG samples gathered so far (bounded);
  // every frame must name a lost package count of zero.
  std::map<std::string, Channel> emg_until(const std::function<bool(const std::map<std::string, Channel>&)>& done) {
    std::map<std::string, Channel> got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      const auto message = queues->data().get_for(1s);
      if (!message || (*message)["type"] != "signal_frame") continue;
      for (const auto& frame : frames_from_wire((*message)["data"])) {
        if (frame._notifyKind != NotifyKind::NTF_EMG || frame._channelSamples.empty()) continue;
        EXPECT_EQ(frame._lostPackageCount, 0) << frame._deviceMac;
        for (const auto& s : frame._channelSamples[0]) got[frame._deviceMac][s._sampleIndex] = s._rawData;
      }
    }
    return got;
  }
};

bool contiguous(const Channel& c) { return !c.empty() && c.rbegin()->first - c.begin()->first + 1 == static_cast<std::int64_t>(c.size()); }

TEST_P(WorkerSession, TwoSensorsStartTogetherStreamWithoutLossAndACaptureReplaysToTheSameSamples) {
  start(R"({"pacing": "realtime", "sensors": [{"profile": "qrv-emg", "mac": "C0:11:22:33:44:01"},
                                                {"profile": "qrv-emg", "mac": "C0:11:22:33:44:02"}]})");
  scan(2);
  for (const auto mac : {MAC_A, MAC_B}) {
    connect(mac);
    init(mac);
  }
  const auto capture = dir.file("a.bin");
  ASSERT_EQ(ask({{"type", "set_param"}, {"device_mac", MAC_A}, {"key", "DEBUG_BLE_DATA_PATH"}, {"value", capture.string()}})["result"], "OK");

  const auto started = ask({{"type", "multi_start_notification"}, {"device_macs", {MAC_A, MAC_B}},
                            {"max_delay_dispersion_ms", -1}, {"max_attempts", 3}}, 60s);
  ASSERT_EQ(started["success"], true) << started;
  const auto live = emg_until([](const auto& got) {
    return got.size() == 2 && got.begin()->second.size() >= kSamplesWanted && got.rbegin()->second.size() >= kSamplesWanted;
  });
  ASSERT_EQ(live.size(), 2u);
  for (const auto& [mac, channel] : live) {
    EXPECT_GE(channel.size(), kSamplesWanted) << mac;
    EXPECT_TRUE(contiguous(channel)) << mac;
  }
  const auto stopped = ask({{"type", "multi_stop_notification"}, {"device_macs", {MAC_A, MAC_B}}}, 60s);
  ASSERT_EQ(stopped["success"], true) << stopped;

  // The capture is finished and exported when its connection ends.
  ASSERT_EQ(ask({{"type", "disconnect"}, {"device_mac", MAC_A}})["success"], true);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0; }, 30s));
  while (queues->data().get_for(1s)) {
  }  // the live stream's last frames

  send({{"type", "replay_bin"}, {"cmd_id", "replay"}, {"device_mac", MAC_A}, {"path", capture.string()}, {"realtime", false}});
  const auto replayed = emg_until([&](const auto& got) {
    const auto a = got.find(std::string(MAC_A));
    return a != got.end() && a->second.size() >= live.at(std::string(MAC_A)).size();
  });
  const auto answer = inbox.answer("replay", 60s);
  EXPECT_EQ(answer["success"], true) << answer;
  ASSERT_TRUE(replayed.contains(std::string(MAC_A)));
  const Channel& again = replayed.at(std::string(MAC_A));
  std::size_t compared = 0;
  for (const auto& [index, raw] : live.at(std::string(MAC_A))) {
    const auto it = again.find(index);
    ASSERT_NE(it, again.end()) << "sample " << index << " not replayed";
    EXPECT_EQ(it->second, raw) << "sample " << index;
    ++compared;
  }
  EXPECT_GE(compared, kSamplesWanted);
}

INSTANTIATE_TEST_SUITE_P(Radios, WorkerSession, testing::Values(WorkerRadio::sim, WorkerRadio::bluez), test::radio_name);

}  // namespace
}  // namespace sensor
