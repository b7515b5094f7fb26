// Streams whose capture holds more than one start through the public interface on the real worker: a link
// that drops while streaming and comes back, and a sensor initialised again while it streams. The replay of
// each capture, and its CSV, give what the application got live.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sim/send_stamps.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::eventually;

constexpr auto LIMIT = 90s;  // a sanitizer build on a loaded machine

// How a sensor's link fares while it streams: it holds; it drops after about four seconds of the stream and
// the kit reconnects it and restores the stream, which holds; or it drops and the sensor takes no connection
// again.
enum class Link { holds, drops_and_recovers, drops_for_good };
// Every stream's first package of each kind arrives behind its second; or, late_first, the first two packages
// of the family's main kind (EMG, EEG) arrive behind the next two.
struct Sensor {
  std::string profile;
  std::string mac;
  Link link;
  bool late_first = false;
};
const std::vector<Sensor> SENSORS = {
    {"rfstar", "C0:11:22:33:44:61", Link::drops_and_recovers}, {"qrv-emg", "C0:11:22:33:44:62", Link::drops_and_recovers},
    {"rfstar", "C0:11:22:33:44:63", Link::holds},              {"qrv-emg", "C0:11:22:33:44:64", Link::holds},
    {"rfstar", "C0:11:22:33:44:65", Link::drops_for_good},     {"qrv-emg", "C0:11:22:33:44:66", Link::drops_for_good},
    {"rfstar", "C0:11:22:33:44:67", Link::holds, true},        {"qrv-emg", "C0:11:22:33:44:68", Link::holds, true},
};

std::string scenario_text() {
  std::vector<std::string> sensors;
  for (const auto& s : SENSORS) {
    // About four seconds of each profile's stream; for good, a count whose samples fill no whole batch of 25.
    const int packets_until_loss = (s.profile == "rfstar" ? 500 : 130) + (s.link == Link::drops_for_good ? 1 : 0);
    // Every stream's first package of each kind arrives behind its second.
    std::string faults = R"(, "faults": {"swap": [0]})";
    if (s.link == Link::drops_and_recovers)
      faults = fmt::format(R"(, "faults": {{"swap": [0], "link_loss_after_packets": {}, "link_losses": 1}})", packets_until_loss);
    if (s.link == Link::drops_for_good)
      faults = fmt::format(R"(, "faults": {{"swap": [0], "link_loss_after_packets": {}, "connect_limit": 1}})", packets_until_loss);
    // Packages 0 and 1 due behind 2 and 3: EEG comes every 40 ms, EMG every 30 ms.
    if (s.late_first)
      faults = s.profile == "rfstar" ? R"(, "faults": {"kind": "eeg", "delay_ms": {"0": 130, "1": 90}})"
                                     : R"(, "faults": {"kind": "emg", "delay_ms": {"0": 95, "1": 65}})";
    sensors.push_back(
        fmt::format(R"({{"profile": "{}", "name": "Rec-{}", "mac": "{}"{}}})", s.profile, s.mac.substr(15), s.mac, faults));
  }
  return fmt::format(R"({{"pacing": "realtime", "seed": 11, "sensors": [{}]}})", fmt::join(sensors, ", "));
}

// The notify code of the packets that carry a kind's samples: the motion kinds come in IMU packets.
std::uint8_t packet_code(int kind) {
  switch (static_cast<NotifyKind>(kind)) {
    case NotifyKind::NTF_ACC:
    case NotifyKind::NTF_GYRO:
    case NotifyKind::NTF_EULER_DATA:
    case NotifyKind::NTF_QUATERNION:
    case NotifyKind::NTF_MAG_ANGLE_DATA:
      return static_cast<std::uint8_t>(NotifyKind::NTF_IMU);
    default:
      return static_cast<std::uint8_t>(kind);
  }
}

// What the sensor at `slot` sent of each kind that `collected` lacks: for each lane whose samples the sensor
// went on sending past the last one delivered, "kind <k> channel <c>: delivered to <n>, sent to <m>".
std::vector<std::string> sent_not_delivered(const sim::SendStamps& stamps, std::size_t slot, Collector& collected) {
  std::vector<std::string> missing;
  for (const auto& [key, lane] : test::lanes_of(collected)) {
    const std::uint8_t code = packet_code(key.first);
    // The decoder numbers an impedance package's values once it has counted the package: from 1.
    const auto kind = static_cast<NotifyKind>(key.first);
    const std::int64_t first = kind == NotifyKind::NTF_IMPEDANCE || kind == NotifyKind::NTF_IMPEDANCE_EXT ? 1 : 0;
    const auto last = static_cast<std::uint64_t>(lane.samples.back()._sampleIndex - first);
    if (stamps.read(slot, code, last) == 0) {
      missing.push_back(fmt::format("kind {} channel {}: sample {} delivered was never sent", key.first, key.second, last));
      continue;
    }
    std::uint64_t sent = last;
    while (stamps.read(slot, code, sent + 1) != 0) ++sent;
    if (sent != last)
      missing.push_back(fmt::format("kind {} channel {}: delivered to {}, sent to {}", key.first, key.second, last, sent));
  }
  return missing;
}

// The streams a collector's batches belong to, in the order they began.
std::vector<test::StreamStamp> streams_of(Collector& collected) {
  std::vector<test::StreamStamp> streams;
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    const auto stamp = test::stamp_of(frame);
    if (std::find(streams.begin(), streams.end(), stamp) == streams.end()) streams.push_back(stamp);
  }
  return streams;
}

class RecordedStreams : public ::testing::TestWithParam<std::string> {
 protected:
  RecordedStreams() {
    // Before any thread of this test exists.
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);
    ::setenv(std::string(sim::kSendStampsEnv).c_str(), stamps_path.c_str(), 1);
  }
  ~RecordedStreams() override { DeviceHub::instance().terminate(); }

  // The sensor of the family under test whose link fares so, ready with its capture kept; its batches go to
  // live.
  std::shared_ptr<DeviceHandle> ready(Link link, bool late_first = false) {
    const auto it = std::find_if(SENSORS.begin(), SENSORS.end(), [&](const Sensor& s) {
      return s.profile == GetParam() && s.link == link && s.late_first == late_first;
    });
    mac = it->mac;
    slot = static_cast<std::size_t>(it - SENSORS.begin());
    DeviceHub::Handles handles;
    std::map<std::string, Collector> collectors;
    test::ready_sensors(DeviceHub::instance(), {mac}, collectors, dir, LIMIT, handles);
    if (handles.empty()) return nullptr;
    live.attach(*handles[0]);
    handles[0]->onErrorCallback([this](DeviceHandle&, const std::string& text) {
      std::lock_guard lock(mutex);
      told.push_back(text);
    });
    return handles[0];
  }
  // Counts the handle's falls to Disconnected in `drops`, which outlives the handle's callbacks.
  void count_drops(DeviceHandle& handle) {
    handle.onStateChanged([this](DeviceHandle&, DeviceStateEx state) {
      if (state == DeviceStateEx::Disconnected) ++drops;
    });
  }
  std::vector<std::string> told_so_far() {
    std::lock_guard lock(mutex);
    return told;
  }
  // A stream of 40 batches and more, then initialised again with `package_count` while it runs, then 40 more
  // and its stop; nothing told.
  void stream_initialised_again(DeviceHandle& handle, int package_count) {
    ASSERT_EQ(handle.startDataNotification(), true);
    ASSERT_TRUE(eventually([&] { return live.count() >= 40; }, LIMIT));
    ASSERT_EQ(handle.init(package_count, 0), true);
    const std::size_t at_init = live.count();
    ASSERT_TRUE(eventually([&] { return live.count() >= at_init + 40; }, LIMIT));
    ASSERT_EQ(handle.stopDataNotification(), true);
    EXPECT_EQ(told_so_far(), std::vector<std::string>{});
  }
  void expect_capture_gives_what_was_delivered(const std::shared_ptr<DeviceHandle>& handle) {
    test::expect_capture_gives_what_was_delivered(DeviceHub::instance(), handle, live, dir, LIMIT);
  }

  test::ScratchDir dir{"recorded_streams"};
  const std::filesystem::path scenario = dir.write("scenario.json", scenario_text());
  const std::filesystem::path stamps_path = dir.file("send_stamps");
  const std::shared_ptr<sim::SendStamps> stamps = sim::SendStamps::open(stamps_path.string());
  std::string mac;
  std::size_t slot = 0;  // the sensor's position in the scenario
  Collector live;
  std::mutex mutex;
  std::vector<std::string> told;
  std::atomic<int> drops{0};
};

// The link drops while the sensor streams; the kit reconnects it and restores the stream, whose recording is
// appended to the same capture. The replay gives every batch of both streams, and the CSV a parsed row for each.
TEST_P(RecordedStreams, AStreamThroughALinkLossAndItsRecoveryReplaysAsDeliveredLive) {
  const auto handle = ready(Link::drops_and_recovers);
  ASSERT_TRUE(handle);
  count_drops(*handle);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return drops.load() == 1 && streams_of(live).size() == 2; }, LIMIT));
  const auto recovered = streams_of(live).back();
  ASSERT_TRUE(eventually([&] { return test::batches_of(live, recovered) >= 20; }, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  ASSERT_EQ(drops.load(), 1) << "the recovered stream dropped too before its stop";
  handle->onStateChanged({});

  expect_capture_gives_what_was_delivered(handle);
  EXPECT_EQ(handle->disconnect(), true);
}

// The application initialises the sensor again while it streams, with the same arguments: the stream goes on
// as it was, nothing lost and numbered on, nothing told, and its replay gives exactly that.
TEST_P(RecordedStreams, AStreamInitialisedAgainGoesOnAndReplaysAsDeliveredLive) {
  const auto handle = ready(Link::holds);
  ASSERT_TRUE(handle);
  ASSERT_NO_FATAL_FAILURE(stream_initialised_again(*handle, 16));
  EXPECT_EQ(streams_of(live).size(), 1u);
  for (const auto& [key, lane] : test::lanes_of(live)) {
    SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
    for (std::size_t i = 1; i < lane.samples.size(); ++i)
      ASSERT_GT(lane.samples[i]._sampleIndex, lane.samples[i - 1]._sampleIndex) << "sample " << i;
  }

  const auto capture = test::capture_of(dir, mac);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(capture); }, LIMIT));
  test::expect_replay_matches(DeviceHub::instance(), handle, live, capture, LIMIT, test::Extent::capture);
  EXPECT_EQ(handle->disconnect(), true);
}

// Batches of 25 samples: a stream's end nearly always falls inside one of some kind. A stop delivers every
// sample the sensor sent, the last of each kind in a shorter batch, and so do its capture's replay and CSV.
TEST_P(RecordedStreams, AStopDeliversEverySampleTheSensorSentAndItsCaptureGivesTheSame) {
  const auto handle = ready(Link::holds);
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->init(25, 0), true);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return live.count() >= 40; }, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(sent_not_delivered(*stamps, slot, live), std::vector<std::string>{});
  EXPECT_EQ(told_so_far(), std::vector<std::string>{});
  expect_capture_gives_what_was_delivered(handle);
  EXPECT_EQ(handle->disconnect(), true);
}

// The link drops while the sensor streams, for good: what the sensor sent before the loss reaches the
// application to its last sample, and the capture's replay and CSV end alike.
TEST_P(RecordedStreams, ALostLinkDeliversEverySampleTheSensorSentAndItsCaptureGivesTheSame) {
  const auto handle = ready(Link::drops_for_good);
  ASSERT_TRUE(handle);
  count_drops(*handle);
  ASSERT_EQ(handle->init(25, 0), true);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return drops.load() == 1; }, LIMIT));
  // The stream's last batches may come behind the news of the loss.
  ASSERT_TRUE(eventually([&] { return live.count() > 0 && sent_not_delivered(*stamps, slot, live).empty(); }, LIMIT))
      << fmt::format("{}", fmt::join(sent_not_delivered(*stamps, slot, live), "; "));
  handle->onStateChanged({});
  expect_capture_gives_what_was_delivered(handle);
  handle->disconnect();
}

// The application initialises the sensor again while it streams, with other arguments: each kind hands out
// what it gathered, numbers its samples afresh and goes on in time where it left off; no time stamp steps
// back, live or replayed.
TEST_P(RecordedStreams, AStreamInitialisedWithOtherArgumentsGoesOnInTimeAndReplaysAsDeliveredLive) {
  const auto handle = ready(Link::holds);
  ASSERT_TRUE(handle);
  ASSERT_NO_FATAL_FAILURE(stream_initialised_again(*handle, 8));
  for (const auto& [key, lane] : test::lanes_of(live)) {
    SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
    int renumbered = 0;
    for (std::size_t i = 1; i < lane.samples.size(); ++i) {
      const Sample& before = lane.samples[i - 1];
      const Sample& sample = lane.samples[i];
      ASSERT_GT(sample._absTimeStampInSec, before._absTimeStampInSec) << "sample " << i;
      if (sample._sampleIndex <= before._sampleIndex) ++renumbered;
    }
    EXPECT_LE(renumbered, 1);
  }
  expect_capture_gives_what_was_delivered(handle);
  EXPECT_EQ(handle->disconnect(), true);
}

// The sensor's first two packages of its main kind arrive behind the next two, too late to go first: both are
// counted as lost, every later sample is numbered as the sensor numbered it, none comes twice, and the
// capture's replay and CSV give the same.
TEST_P(RecordedStreams, FirstPackagesArrivingBehindTheNextTwoAreCountedAndWhatFollowsIsNumberedAsSent) {
  const auto handle = ready(Link::holds, true);
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return live.count() >= 40; }, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(sent_not_delivered(*stamps, slot, live), std::vector<std::string>{});
  for (const auto& [key, lane] : test::lanes_of(live)) {
    SCOPED_TRACE(fmt::format("kind {} channel {}", key.first, key.second));
    for (std::size_t i = 1; i < lane.samples.size(); ++i)
      ASSERT_GT(lane.samples[i]._sampleIndex, lane.samples[i - 1]._sampleIndex) << "sample " << i;
  }
  const auto late_kind = GetParam() == "rfstar" ? NotifyKind::NTF_EEG : NotifyKind::NTF_EMG;
  std::int64_t lost = -1;
  {
    std::lock_guard lock(live.mutex);
    for (const auto& frame : live.frames)
      if (frame._notifyKind == late_kind) lost = frame._lostPackageCount;
  }
  EXPECT_EQ(lost, 2);
  expect_capture_gives_what_was_delivered(handle);
  EXPECT_EQ(handle->disconnect(), true);
}

// The application keeps each stream of a connection in a capture of its own, setting the path anew before each
// start: every capture but the first begins at its stream's start, its configuration recorded only once the
// start returned. Every stream delivers each sample the sensor sent, and each capture replays to the batches
// delivered live, time stamps included, and its CSV gives a parsed row for each.
TEST_P(RecordedStreams, EachStreamKeptInACaptureOfItsOwnReplaysAsDeliveredLive) {
  const auto handle = ready(Link::holds);
  ASSERT_TRUE(handle);
  constexpr std::size_t STREAMS = 3;
  std::array<Collector, STREAMS> delivered;
  std::array<std::filesystem::path, STREAMS> captures;
  std::map<test::LaneKey, std::size_t> before;  // samples of each lane of the stream before
  // Each stream outgrows the one before in every lane: the send stamps, numbered from each stream's start,
  // then hold no sample of an earlier stream past the last one this stream sent.
  const auto outgrown = [&before](Collector& stream) {
    const auto sizes = test::lane_sizes(stream);
    return stream.count() >= 40 && std::all_of(before.begin(), before.end(), [&](const auto& lane) {
             const auto it = sizes.find(lane.first);
             return it != sizes.end() && it->second > lane.second;
           });
  };
  for (std::size_t i = 0; i < STREAMS; ++i) {
    SCOPED_TRACE(fmt::format("stream {}", i + 1));
    captures[i] = dir.file(fmt::format("stream{}.bin", i + 1));
    ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", captures[i].string()).value_or(""), "OK");
    delivered[i].attach(*handle);
    ASSERT_EQ(handle->startDataNotification(), true);
    ASSERT_TRUE(eventually([&] { return outgrown(delivered[i]); }, LIMIT));
    ASSERT_EQ(handle->stopDataNotification(), true);
    EXPECT_EQ(sent_not_delivered(*stamps, slot, delivered[i]), std::vector<std::string>{});
    before = test::lane_sizes(delivered[i]);
  }
  EXPECT_EQ(told_so_far(), std::vector<std::string>{});
  for (std::size_t i = 0; i < STREAMS; ++i) {
    SCOPED_TRACE(captures[i].filename().string());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(captures[i]); }, LIMIT));
    const auto csv = dir.file(fmt::format("stream{}.csv", i + 1));
    ASSERT_EQ(DeviceHub::instance().parseTableExport(captures[i].string(), csv.string()), csv.string());
    EXPECT_EQ(test::parsed_rows(csv), test::live_rows(delivered[i]));
    test::expect_replay_matches(DeviceHub::instance(), handle, delivered[i], captures[i], LIMIT, test::Extent::capture);
  }
  EXPECT_EQ(handle->disconnect(), true);
}

INSTANTIATE_TEST_SUITE_P(, RecordedStreams, ::testing::Values("rfstar", "qrv-emg"), [](const auto& p) {
  return p.param == "rfstar" ? std::string("Rfstar") : std::string("Qrv");
});

// What each kind's batches of EEG, ECG and impedance said of their rate, stream by stream: the rate labels in
// order, and where a sample's time stamp does not lie 1/rate per index after the one before it.
struct RateLabels {
  std::map<std::pair<int, std::string>, std::vector<double>> labels;  // kind, stream start
  std::vector<std::string> misplaced;
};

RateLabels rate_labels_of(Collector& collected) {
  RateLabels out;
  std::map<int, std::pair<test::StreamStamp, Sample>> last;  // of each kind, its stream and last sample
  std::lock_guard lock(collected.mutex);
  for (const auto& frame : collected.frames) {
    const auto kind = frame._notifyKind;
    if (kind != NotifyKind::NTF_EEG && kind != NotifyKind::NTF_ECG && kind != NotifyKind::NTF_IMPEDANCE &&
        kind != NotifyKind::NTF_IMPEDANCE_EXT)
      continue;
    const auto stream = test::stamp_of(frame);
    out.labels[{static_cast<int>(kind), fmt::format("{}", std::get<0>(stream))}].push_back(frame._sampleRate);
    for (const Sample& sample : frame._channelSamples.at(0)) {
      const auto it = last.find(static_cast<int>(kind));
      if (it != last.end() && it->second.first == stream) {
        const Sample& before = it->second.second;
        const double step = (sample._absTimeStampInSec - before._absTimeStampInSec) /
                            static_cast<double>(sample._sampleIndex - before._sampleIndex);
        if (std::abs(step * frame._sampleRate - 1.0) > 1e-3)  // stamps of about 1.7e9 s, to 2.4e-7 s
          out.misplaced.push_back(fmt::format("kind {} sample {}: {} s per sample in a batch of {} Hz",
                                              static_cast<int>(kind), sample._sampleIndex, step, frame._sampleRate));
      }
      last[static_cast<int>(kind)] = {stream, sample};
    }
  }
  return out;
}

class RecordedEegStreams : public RecordedStreams {};

// The application sets another EEG rate while the sensor streams, and the kit restarts the stream: every batch,
// live and replayed, carries the rate its samples were taken at (the old stream's last ones the old rate) and
// impedance batches the EEG rate in force.
TEST_P(RecordedEegStreams, ARateSetWhileStreamingLabelsEachBatchWithTheRateItsSamplesWereTakenAt) {
  const auto handle = ready(Link::holds);
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->init(25, 0), true);  // a stream's end nearly always falls inside a batch
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return live.count() >= 40; }, LIMIT));
  ASSERT_EQ(handle->setParam("EEG_SAMPLE_RATE", "500").value_or(""), "OK");
  // Impedance comes once a second, its first package waiting for the next.
  const auto impedance_of_new_stream = [&] {
    const auto streams = streams_of(live);
    std::lock_guard lock(live.mutex);
    return streams.size() == 2 && std::any_of(live.frames.begin(), live.frames.end(), [&](const SignalFrame& f) {
             return f._notifyKind == NotifyKind::NTF_IMPEDANCE && test::stamp_of(f) == streams.back();
           });
  };
  ASSERT_TRUE(eventually(impedance_of_new_stream, LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(told_so_far(), std::vector<std::string>{});

  const RateLabels seen = rate_labels_of(live);
  EXPECT_EQ(seen.misplaced, std::vector<std::string>{});
  const auto streams = streams_of(live);
  ASSERT_EQ(streams.size(), 2u);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const double rate = i == 0 ? 250.0 : 500.0;
    const std::string stream = fmt::format("{}", std::get<0>(streams[i]));
    for (const auto kind : {NotifyKind::NTF_EEG, NotifyKind::NTF_ECG, NotifyKind::NTF_IMPEDANCE}) {
      SCOPED_TRACE(fmt::format("stream {} kind {}", i + 1, static_cast<int>(kind)));
      const auto it = seen.labels.find({static_cast<int>(kind), stream});
      // The first stream may end before its impedance's first package had a successor.
      if (kind == NotifyKind::NTF_IMPEDANCE && i == 0 && it == seen.labels.end()) continue;
      ASSERT_NE(it, seen.labels.end());
      EXPECT_EQ(std::set<double>(it->second.begin(), it->second.end()), std::set<double>{rate});
    }
  }

  expect_capture_gives_what_was_delivered(handle);
  Collector replayed;
  replayed.attach(*handle);
  ASSERT_EQ(DeviceHub::instance().replayBinFile(test::capture_of(dir, mac).string(), handle, false), handle);
  ASSERT_TRUE(eventually([&] { return replayed.count() >= live.count(); }, LIMIT));
  handle->onDataCallback({});
  const RateLabels again = rate_labels_of(replayed);
  EXPECT_EQ(again.labels, seen.labels);
  EXPECT_EQ(again.misplaced, std::vector<std::string>{});
  EXPECT_EQ(handle->disconnect(), true);
}

INSTANTIATE_TEST_SUITE_P(, RecordedEegStreams, ::testing::Values("rfstar"), [](const auto&) { return std::string("Rfstar"); });

}  // namespace
}  // namespace sensor
