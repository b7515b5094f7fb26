// Capture information, capture replay and the paths the hub takes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/unique_fd.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "tests/device_hub/hub_fixture.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/table_export/export_fixture.hpp"

namespace sensor::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string MAC = "C0:00:00:00:00:0A";

// Records as the capture layout has them: kind u8, time stamp u64 ms, length u32 (little-endian), payload.
struct Record {
  std::uint8_t kind;
  std::uint64_t ts;
  Bytes payload;
};
constexpr std::uint8_t CONFIG = 1, DATA = 2, HEADER = 3, EVENT = 6;

void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
Bytes header(std::uint64_t first, std::uint64_t last) {
  Bytes b;
  put_le(b, first, 8);
  put_le(b, last, 8);
  return b;
}
Bytes config(const std::string& mac = MAC, const std::string& name = "EMG-A") {
  return trace_store::encode_bin_config({{"device_mac", mac}, {"device_name", name}});
}
Bytes bad_config() {
  Bytes b = config();
  b[0] ^= 0xFF;  // the magic
  return b;
}

class CaptureTest : public HubTest {
 protected:
  explicit CaptureTest(detail::HubTimings timings = test_hub_timings()) : HubTest(timings) {}

  std::string write(const std::vector<Record>& records, std::size_t cut = 0) {
    Bytes file;
    for (const auto& r : records) {
      file.push_back(r.kind);
      put_le(file, r.ts, 8);
      put_le(file, r.payload.size(), 4);
      file.insert(file.end(), r.payload.begin(), r.payload.end());
    }
    file.resize(file.size() - cut);
    return dir.write(fmt::format("capture{}.bin", ++files), file).string();
  }

  ScratchDir dir{"hub_capture"};
  int files = 0;
};

// The duration covers the whole capture: the data records' steps forward (each no longer than a real-time
// replay waits for it) or the recordings' back-filled headers, whichever says longer.
TEST_F(CaptureTest, TheDurationCoversEveryRecordingOfTheCapture) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    double duration;
  };
  const Bytes data{0x01};
  const std::vector<Case> cases{
      {"back-filled header", {{HEADER, 0, header(1000, 61500)}, {CONFIG, 0, config()}, {DATA, 2000, data}}, 60.5},
      {"placeholder header",
       {{HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}, {DATA, 5000, data}, {DATA, 9000, data}, {DATA, 12250, data}},
       7.25},
      {"no data", {{HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}}, 0.0},
      {"header runs backwards", {{HEADER, 0, header(9000, 1000)}, {CONFIG, 0, config()}, {DATA, 100, data}, {DATA, 600, data}}, 0.5},
      {"equal ends", {{HEADER, 0, header(4000, 4000)}, {CONFIG, 0, config()}, {DATA, 100, data}, {DATA, 900, data}}, 0.8},
      {"data backwards", {{CONFIG, 0, config()}, {DATA, 900, data}, {DATA, 100, data}}, 0.0},
      {"data back and forward", {{CONFIG, 0, config()}, {DATA, 900, data}, {DATA, 100, data}, {DATA, 400, data}}, 0.3},
      {"second header", {{HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}, {HEADER, 0, header(100, 2100)}}, 2.0},
      {"two recordings", {{HEADER, 0, header(0, 3000)}, {CONFIG, 0, config()}, {HEADER, 0, header(0, 9000)}}, 12.0},
      // A retried start left a short first recording; the data of the second one span 6.3 s.
      {"short first recording",
       {{HEADER, 0, header(1000, 1330)}, {CONFIG, 0, config()}, {DATA, 1000, data}, {DATA, 1330, data},
        {HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}, {DATA, 2000, data}, {DATA, 5000, data}, {DATA, 8300, data}},
       7.3},
      // Two 10 s recordings an hour apart in one file: a real-time replay waits 5 s between them.
      {"recordings an hour apart",
       {{HEADER, 0, header(1000, 11000)}, {CONFIG, 0, config()}, {DATA, 1000, data}, {DATA, 6000, data},
        {DATA, 11000, data}, {HEADER, 0, header(3601000, 3611000)}, {CONFIG, 0, config()}, {DATA, 3601000, data},
        {DATA, 3606000, data}, {DATA, 3611000, data}},
       25.0},
      // A stamp whose top byte was changed is no date: no step leads into it or out of it.
      {"a stamp that is no date",
       {{CONFIG, 0, config()}, {DATA, 1000, data}, {DATA, 0x5A00'0000'0000'07D0, data}, {DATA, 2500, data}}, 1.5},
      {"a stamp that is no date first in a later recording",
       {{HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}, {DATA, 1000, data}, {DATA, 6000, data}, {DATA, 11000, data},
        {HEADER, 0, header(0, 0)}, {CONFIG, 0, config()}, {DATA, 0x5A00'0000'0036'F228, data},
        {DATA, 3601000, data}, {DATA, 3606000, data}, {DATA, 3611000, data}},
       25.0},
      // A byte of a stamp changed that leaves it a date, 49.7 days ahead: the replay waits its cap for that step.
      {"a stamp 2^32 ms ahead",
       {{CONFIG, 0, config()}, {DATA, 1000, data}, {DATA, 0x1'0000'07D0, data}, {DATA, 3000, data}, {DATA, 4000, data}},
       6.0},
      // A header whose last stamp had its top byte changed says nothing: the data records' steps count.
      {"a header whose range ends at no date",
       {{HEADER, 0, header(1000, 0x5A00'0000'0000'09C4)}, {CONFIG, 0, config()}, {DATA, 1000, data},
        {DATA, 2500, data}}, 1.5},
  };
  for (const auto& c : cases) {
    const auto info = hub->getBinFileInfo(write(c.records));
    ASSERT_TRUE(info) << c.what;
    EXPECT_DOUBLE_EQ((*info)["replay_duration"].get<double>(), c.duration) << c.what;
    EXPECT_EQ((*info)["device_mac"], MAC) << c.what;
  }
}

TEST_F(CaptureTest, TheFirstDecodableConfigurationCountsAndFilesWithoutOneHaveNoInformation) {
  const auto second = hub->getBinFileInfo(write({{CONFIG, 0, bad_config()}, {CONFIG, 0, config(MAC, "second")}}));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["device_name"], "second");
  // Cut in the middle of a data record after a valid configuration.
  const auto cut = hub->getBinFileInfo(write({{CONFIG, 0, config()}, {DATA, 100, {1}}, {DATA, 400, {1}}, {DATA, 900, Bytes(40, 1)}}, 20));
  ASSERT_TRUE(cut);
  EXPECT_DOUBLE_EQ((*cut)["replay_duration"].get<double>(), 0.3);

  // Each without information says why in the log.
  const std::string without_config = write({{HEADER, 0, header(0, 5000)}, {DATA, 100, {1}}});
  const std::string empty = write({});
  const std::string missing = dir.file("missing.bin").string();
  const std::pair<std::string, std::string> cases[] = {
      {without_config, "no config record in " + without_config},
      {empty, "no config record in " + empty},
      {"", "file not found: "},
      {missing, "file not found: " + missing},
      {dir.path().string(), "not a regular file: " + dir.path().string()},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(hub->getBinFileInfo(path));
    EXPECT_EQ(journal.count_containing("[DeviceHub] getBinFileInfo: " + why), 1u);
  }
}

TEST_F(CaptureTest, AReplayWaitsForItsPublishedBatchesAndRestoresTheStreamFlag) {
  const auto path = write({{HEADER, 0, header(1000, 13000)}, {CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", [](const WireRecord& cmd, FakeWorker& w) {
    // The answer overtakes its batches, as the result queue may.
    w.answer(cmd, {{"success", true}, {"result", "OK: replayed 3 packets (skipped 0)"}, {"published_data_msgs", 3}});
    for (int i = 0; i < 3; ++i) {
      w.publish({{"type", "signal_frame"}, {"device_mac", MAC}, {"data", WireRecord::array()}});
    }
  });
  const auto handle = hub->replayBinFile(path);
  ASSERT_TRUE(handle);
  EXPECT_EQ(hub->getSensor(MAC), handle);
  EXPECT_EQ(handle->BLEDevice().Name, "EMG-A");
  EXPECT_EQ(detail::HandleAccess::core(*handle).received_signal_frame_msgs.load(), 3u);
  EXPECT_FALSE(handle->isDataTransfering());
  const auto cmd = worker.commands().back();
  EXPECT_EQ(cmd["path"], fs::absolute(path).string());
  EXPECT_EQ(cmd["realtime"], true);
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replayed 3 packets (skipped 0)"), 1u);

  // The registered handle is used again; a failure gives none and leaves the stream flag as it found it.
  // The handle's event threads run two callbacks at once and in no order, so the replay's `true` and the
  // `false` that restores the flag may reach the application either way round: `true` is held here until
  // `false` has come on another of them (bounded, should they ever run one after the other).
  Recorder<bool> transfers;
  handle->onDataTransferStateChange([&transfers](DeviceHandle&, bool on) {
    if (on) transfers.wait_size(1);
    transfers.add(on);
  });
  worker.answer_all("replay_bin", {{"success", false}, {"result", "Error: device is streaming, stop data notification before replay"}});
  EXPECT_EQ(hub->replayBinFile(path, handle, false), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile failed: Error: device is streaming"), 1u);
  EXPECT_FALSE(handle->isDataTransfering());
  ASSERT_TRUE(transfers.wait_size(2));
  EXPECT_THAT(transfers.values(), ::testing::UnorderedElementsAre(true, false));
  handle->onDataTransferStateChange({});
}

const WireRecord SAMPLE_MESSAGE = {{"type", "signal_frame"}, {"device_mac", MAC}, {"data", WireRecord::array()}};

// Answers a replay with `announced` published batches of which only `published` are sent, `apart` from
// each other after the first.
FakeWorker::Rule replay_publishing(int published, Duration apart = Duration::zero(), int announced = 3) {
  return [published, apart, announced](const WireRecord& cmd, FakeWorker& w) {
    w.answer(cmd, {{"success", true}, {"result", "OK: replayed 3 packets (skipped 0)"}, {"published_data_msgs", announced}});
    for (int i = 0; i < published; ++i) {
      if (i > 0) std::this_thread::sleep_for(apart);
      w.publish(SAMPLE_MESSAGE);
    }
  };
}

// Answers a replay that published `count` batches of one sample each, and publishes them: unlike an empty
// batch, each reaches onDataCallback.
FakeWorker::Rule replay_of_samples(int count) {
  SignalFrame frame;
  frame._deviceMac = MAC;
  frame._channelCount = 1;
  frame._channelSamples.push_back({Sample{}});
  WireRecord message = SAMPLE_MESSAGE;
  message["data"] = frames_to_wire(std::vector<SignalFrame>{frame});
  return [count, message](const WireRecord& cmd, FakeWorker& w) {
    w.answer(cmd, {{"success", true},
                   {"result", fmt::format("OK: replayed {} packets (skipped 0)", count)},
                   {"published_data_msgs", count}});
    for (int i = 0; i < count; ++i) w.publish(message);
  };
}

// The default wait of a real-time replay covers the whole capture; a replay that does not answer within
// its wait did not reach the capture's end and fails.
TEST_F(CaptureTest, ARealtimeReplayWaitsForTheWholeCaptureAndOneWithoutAnAnswerFails) {
  std::vector<Record> records{{HEADER, 0, header(1000, 1330)}, {CONFIG, 0, config()}, {DATA, 1000, {1}},
                              {DATA, 1330, {1}}, {HEADER, 0, header(0, 0)}};
  // The second recording's 90 s, in steps a real-time replay waits in full.
  for (std::uint64_t t = 2000; t <= 92'000; t += 5000) records.push_back({DATA, t, {1}});
  const auto path = write(records);
  worker.on("replay_bin", replay_publishing(3));
  const auto before = steady_ms(std::chrono::steady_clock::now());
  EXPECT_TRUE(hub->replayBinFile(path));
  const auto deadline = worker.commands().back().value("deadline_ms", std::int64_t{-1});
  EXPECT_GE(deadline, before + 91'000 + 30'000);

  worker.on("replay_bin", [](const WireRecord&, FakeWorker&) {});  // no answer
  EXPECT_EQ(hub->replayBinFile(path, nullptr, false, DeviceHub::Seconds(0.2)), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: no result within timeout=0.2s"), 1u);
}

// A capture test whose wait for a replay's batches is bounded at `Seconds`.
template <int Seconds>
class DataWaitTest : public CaptureTest {
 protected:
  DataWaitTest() : CaptureTest([] {
    auto timings = test_hub_timings();
    timings.replay_data_wait = std::chrono::seconds(Seconds);
    return timings;
  }()) {}
};

// Bounded at 3 s: two batches published at once arrive within it on a slow machine, a third that never
// comes fails the replay at its bound, for the handle stops streaming then.
using BoundedDataWaitTest = DataWaitTest<3>;

TEST_F(BoundedDataWaitTest, AReplayCarriesItsWaitAsDeadlineAndFailsWhenItsBatchesStopComing) {
  const auto path = write({{CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", replay_publishing(2));
  const auto before = steady_ms(std::chrono::steady_clock::now());
  EXPECT_EQ(hub->replayBinFile(path, nullptr, false, DeviceHub::Seconds(7)), nullptr);
  const auto after = steady_ms(std::chrono::steady_clock::now());
  const auto deadline = worker.commands().back().value("deadline_ms", std::int64_t{-1});
  EXPECT_GE(deadline, before + 7000);
  EXPECT_LE(deadline, after + 7000);
  EXPECT_EQ(journal.count_containing("replayBinFile: 3 sample message(s) published but only 2 arrived, none in the "
                                     "last 3.0s"),
            1u);
  EXPECT_EQ(journal.count_containing("replayBinFile finished"), 0u);
}

// Bounded at 3 s: an onDataCallback that takes none of the three batches that arrived fails the replay at
// the bound; they still reach it once it goes on.
TEST_F(BoundedDataWaitTest, AReplayFailsWhenItsDataCallbackStopsTakingBatches) {
  const auto path = write({{CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", replay_of_samples(3));
  const auto handle = hub->requireSensor(BLEDevice("EMG-A", MAC, 0));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> taken{0};
  handle->onDataCallback([&, released](DeviceHandle&, std::vector<SignalFrame>&) {
    released.wait();
    ++taken;
  });
  EXPECT_EQ(hub->replayBinFile(path, handle, false), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: 3 sample message(s) still wait for onDataCallback, none taken in "
                                     "the last 3.0s"),
            1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return taken.load() == 3; }));
}

// A replay into a handle whose last replay still delivers is refused: it would take the handle's streaming
// flag and replay mode from under the first, and return on the first's batches.
TEST_F(CaptureTest, AReplayIntoAHandleStillDeliveringAnotherIsRefused) {
  const auto path = write({{CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", replay_of_samples(2));
  const auto handle = hub->requireSensor(BLEDevice("EMG-A", MAC, 0));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto taken = std::make_shared<std::atomic<int>>(0);
  handle->onDataCallback([released, taken](DeviceHandle&, std::vector<SignalFrame>&) {
    released.wait();
    ++*taken;
  });
  auto first = std::async(std::launch::async, [&] { return hub->replayBinFile(path, handle, false); });
  ASSERT_TRUE(worker.wait_for("replay_bin"));
  ASSERT_TRUE(eventually([&] { return detail::HandleAccess::core(*handle).received_signal_frame_msgs.load() == 2; }));
  EXPECT_EQ(hub->replayBinFile(path, handle, false), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile failed: Error: replay already running"), 1u);
  EXPECT_EQ(worker.count("replay_bin"), 1u);
  release->set_value();
  EXPECT_EQ(first.get(), handle);
  EXPECT_EQ(taken->load(), 2);
  EXPECT_EQ(hub->replayBinFile(path, handle, false), handle);  // the first is over
}

// Bounded at 5 s without a batch: batches held back by a slow application, 1.5 s apart, are all waited
// for though together they take longer than the bound (each gap leaves 3.5 s for a batch's delivery).
using StallDataWaitTest = DataWaitTest<5>;

TEST_F(StallDataWaitTest, AReplayWaitsForBatchesThatKeepComingLongerThanItsBound) {
  const auto path = write({{CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", replay_publishing(5, std::chrono::milliseconds(1500), 5));
  const auto handle = hub->replayBinFile(path, nullptr, false);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(detail::HandleAccess::core(*handle).received_signal_frame_msgs.load(), 5u);
  EXPECT_EQ(journal.count_containing("but only"), 0u);
}

// Without a wait of its own, a real-time replay of a short capture waits a minute, one at full speed
// ten minutes: the deadline its command carries.
TEST_F(CaptureTest, AReplayWithoutAWaitOfItsOwnWaitsAsItsPaceAndDurationSay) {
  worker.answer_all("replay_bin", {{"success", true}, {"result", "OK: replayed 1 packets (skipped 0)"}});
  struct Case {
    std::uint64_t last_ms;  // the capture spans 1000 ms to this
    bool realtime;
    std::int64_t wait_ms;
  };
  const Case cases[] = {{13'000, true, 60'000}, {13'000, false, 600'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms, realtime {}", c.last_ms, c.realtime));
    const auto path = write({{HEADER, 0, header(1000, c.last_ms)}, {CONFIG, 0, config()}, {DATA, 1000, {1}}});
    const auto before = steady_ms(std::chrono::steady_clock::now());
    EXPECT_TRUE(hub->replayBinFile(path, nullptr, c.realtime));
    const auto after = steady_ms(std::chrono::steady_clock::now());
    const auto deadline = worker.commands().back().value("deadline_ms", std::int64_t{-1});
    EXPECT_GE(deadline, before + c.wait_ms);
    EXPECT_LE(deadline, after + c.wait_ms);
  }
}

TEST_F(CaptureTest, WaitsBeyondTheClocksRangeAreClampedToTheLongestWait) {
  // A header spanning nearly 8000 years (up to a stamp in the year 9892), and callers' waits of 10^300 s
  // and infinity.
  const auto path = write({{HEADER, 0, header(0, 250'000'000'000'000ULL)}, {CONFIG, 0, config()}});
  worker.on("replay_bin", replay_publishing(3));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  worker.answer_all("multi_start_notification", {{"success", true}, {"result", {{A, true}}}});
  worker.answer_all("multi_stop_notification", {{"success", true}, {"result", {{A, true}}}});
  const auto huge = DeviceHub::Seconds(1e300);
  const auto infinite = DeviceHub::Seconds(std::numeric_limits<double>::infinity());
  const auto before = steady_ms(std::chrono::steady_clock::now());
  EXPECT_TRUE(hub->replayBinFile(path));
  EXPECT_TRUE(hub->replayBinFile(path, nullptr, true, huge));
  EXPECT_TRUE(hub->replayBinFile(path, nullptr, false, infinite));
  EXPECT_EQ(hub->multiStartDataNotification({a}, {.timeout = huge}), (std::vector<std::pair<std::string, bool>>{{A, true}}));
  EXPECT_EQ(hub->multiStopDataNotification({a}, infinite), (std::vector<std::pair<std::string, bool>>{{A, true}}));
  const auto after = steady_ms(std::chrono::steady_clock::now());
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(LONGEST_WAIT).count();
  ASSERT_EQ(worker.commands().size(), 5u);
  for (const auto& cmd : worker.commands()) {
    const auto deadline = cmd.value("deadline_ms", std::int64_t{-1});
    EXPECT_GE(deadline, before + longest) << cmd.dump();
    EXPECT_LE(deadline, after + longest) << cmd.dump();
  }
}

// With a bound of an hour, only the arrival of the last batch can end the wait within the test.
using ReplayDataWaitTest = DataWaitTest<3600>;

TEST_F(ReplayDataWaitTest, TheWaitForAReplaysBatchesEndsWhenTheLastArrives) {
  const auto path = write({{CONFIG, 0, config()}, {DATA, 1000, {1}}});
  worker.on("replay_bin", replay_publishing(2));
  auto replay = std::async(std::launch::async, [&] { return hub->replayBinFile(path, nullptr, false); });
  ASSERT_TRUE(eventually([&] {
    const auto handle = hub->getSensor(MAC);
    return handle && detail::HandleAccess::core(*handle).received_signal_frame_msgs.load() == 2;
  }));
  worker.publish(SAMPLE_MESSAGE);
  ASSERT_EQ(replay.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(replay.get());
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replayed 3 packets (skipped 0)"), 1u);
}

// A conversion that stops at a damaged record still gives the CSV's path; the damage is a warning in the
// controller log, also when the application opens that log only after the conversion.
TEST_F(CaptureTest, DamageFoundBeforeTheLogOpensIsWarnedInIt) {
  ASSERT_EQ(Journal::get_controller_log_path(), std::nullopt);
  const Bytes event{'c', 'o', 'n', 'n', 'e', 'c', 't'};
  const std::string bin = write({{EVENT, 1'700'000'000'000, event}, {DATA, 1'700'000'000'010, {0x10, 0x00, 0x01}},
                                 {EVENT, 1'700'000'000'020, event}});
  const std::size_t damaged_at = 13 + event.size();
  {
    // The DATA record's length (header bytes 9 to 12, little-endian) becomes 0x10000003: over the limit.
    std::fstream patch(bin, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(static_cast<std::streamoff>(damaged_at + 12));
    patch.put(static_cast<char>(0x10));
  }

  EXPECT_EQ(hub->parseTableExport(bin), fs::path(bin).replace_extension(".csv").string());

  hub->setLogPath(true, dir.file("logs").string());
  const auto log = Journal::get_controller_log_path();
  ASSERT_TRUE(log);
  const std::string warning =
      fmt::format("[WARNING] [biolane] [TableExport] Capture {} is damaged at offset {}: ", bin, damaged_at);
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(*log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(warning) != std::string::npos;
  }));
  hub->setLogPath(false);
}

// A conversion needs neither the worker nor the kit's loop: after terminate() it decodes as before.
TEST_F(CaptureTest, AConversionAfterTerminateGivesTheSameRowsAsBefore) {
  constexpr int kPackets = 50;
  Bytes capture = config_record(kT0, eeg_config(MAC, 2));
  for (int i = 0; i < kPackets; ++i) {
    const auto packet = eeg_packet(static_cast<std::uint16_t>(i), {1, 2});
    const auto r = record(trace_store::BIN_RECORD_DATA, kT0 + static_cast<std::uint64_t>(i), packet);
    capture.insert(capture.end(), r.begin(), r.end());
  }
  const std::string bin = dir.write("capture.bin", capture).string();
  const std::string before = read_text(hub->parseTableExport(bin, dir.file("before.csv").string()));
  ASSERT_EQ(csv_lines(before).size(), 1u + 2 * kPackets);  // a raw and a parsed row for each packet

  hub->terminate();
  EXPECT_EQ(read_text(hub->parseTableExport(bin, dir.file("after.csv").string())), before);
}

// The system's calls read a path up to its first NUL byte, so each path below would name the capture, or
// the directory or CSV, in front of the byte: every way a path enters the hub refuses it, in the entry's
// own failure form, with the reason and the byte escaped, before anything is read or made.
TEST_F(CaptureTest, APathHoldingANulByteIsRefusedWithTheReasonAtEveryEntry) {
  using namespace std::string_literals;
  const std::string capture = write({{CONFIG, 0, config()}, {DATA, 100, {1}}});
  ASSERT_TRUE(hub->getBinFileInfo(capture));
  const std::string nul = capture + "\0.old"s;
  const std::string shown = capture + "\\x00.old: the path contains a NUL byte";

  EXPECT_EQ(hub->getBinFileInfo(nul), std::nullopt);
  EXPECT_EQ(journal.count_containing("Cannot read capture " + shown), 1u);

  EXPECT_EQ(hub->replayBinFile(nul), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: cannot replay " + shown), 1u);
  EXPECT_EQ(worker.launches.load(), 0);

  const auto refusal = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "not refused";
  };
  EXPECT_EQ(refusal([&] { hub->parseTableExport(nul); }), "cannot convert " + shown);
  const std::string csv = dir.file("out").string();
  EXPECT_EQ(refusal([&] { hub->parseTableExport(capture, csv + "\0.csv"s); }),
            "cannot write the CSV to " + csv + "\\x00.csv: the path contains a NUL byte");
  EXPECT_FALSE(fs::exists(csv));

  const std::string log_dir = Journal::get_log_dir();
  const std::string logs = dir.file("logs").string();
  hub->setLogPath(true, logs + "\0/x"s);
  EXPECT_EQ(journal.count_containing("set_log_dir rejected, the path contains a NUL byte: " + logs + "\\x00/x"), 1u);
  EXPECT_EQ(Journal::get_log_dir(), log_dir);
  EXPECT_FALSE(fs::exists(logs));
}

// The replay controls' answers from the fake worker, within a bound a loaded machine keeps; only the last
// control, left unanswered, waits it out.
class CaptureControlTest : public CaptureTest {
 protected:
  CaptureControlTest() : CaptureTest(patient_controls()) {}
  static detail::HubTimings patient_controls() {
    detail::HubTimings timings = test_hub_timings();
    timings.replay_control = 5s;
    return timings;
  }
};

TEST_F(CaptureControlTest, ReplayRefusalsAndControlsWithoutAReplay) {
  EXPECT_EQ(hub->replayBinFile(""), nullptr);
  EXPECT_EQ(hub->replayBinFile(dir.file("missing.bin").string()), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: file not found: "), 2u);
  const auto handle = hub->requireSensor(BLEDevice("EMG-A", MAC, 0));
  EXPECT_EQ(hub->stopBinReplay(handle), "Error: BLE host not started");
  EXPECT_EQ(worker.launches.load(), 0);

  EXPECT_EQ(hub->replayBinFile(write({{DATA, 1, {1}}})), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: no config record in "), 1u);
  EXPECT_EQ(hub->replayBinFile(write({{CONFIG, 0, config("")}})), nullptr);
  EXPECT_EQ(journal.count_containing("replayBinFile: config record missing device_mac"), 1u);
  EXPECT_EQ(worker.launches.load(), 0);  // a capture no device can be named from starts nothing
  ASSERT_TRUE(core().ensure_worker_link("test"));

  EXPECT_EQ(hub->pauseBinReplay(nullptr), "Error: no sensor");
  EXPECT_EQ(journal.count_containing("setBinReplayPaused: None True"), 1u);
  worker.answer_all("pause_replay_bin", {{"success", false}, {"result", "Error: no replay running"}});
  EXPECT_EQ(hub->resumeBinReplay(handle), "Error: no replay running");
  EXPECT_EQ(worker.commands().back()["paused"], false);
  EXPECT_EQ(hub->stopBinReplay(handle), "Error: Timeout");  // the worker stays silent
}

// A stop that comes before the replay's command went (here while the worker starts) answers OK and keeps the
// command from going: the replay returns its handle and says it was stopped.
TEST_F(CaptureControlTest, AStopBeforeTheReplaysCommandWentKeepsItFromPlaying) {
  const std::string capture = write({{CONFIG, 0, config()}, {DATA, 100, {1}}});
  const auto handle = hub->requireSensor(BLEDevice("EMG-A", MAC, 0));
  std::promise<void> starting;
  std::promise<void> started;
  worker.launching = [&, go = started.get_future().share()] {
    starting.set_value();
    go.wait();
  };
  auto replay = std::async(std::launch::async, [&] { return hub->replayBinFile(capture, handle, true); });
  ASSERT_EQ(starting.get_future().wait_for(20s), std::future_status::ready);
  auto stop = std::async(std::launch::async, [&] { return hub->stopBinReplay(handle); });
  const bool answered_while_starting = stop.wait_for(20s) == std::future_status::ready;
  started.set_value();
  EXPECT_TRUE(answered_while_starting) << "the stop waited for the worker's start";
  EXPECT_EQ(stop.get(), "OK");
  ASSERT_EQ(replay.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(replay.get(), handle);
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replay stopped after 0 packets (skipped 0)"), 1u);
  EXPECT_EQ(worker.count("replay_bin"), 0u);
  EXPECT_EQ(worker.count("stop_replay_bin"), 0u);
  EXPECT_FALSE(handle->isDataTransfering());

  // The stop was that replay's: the next one plays.
  worker.on("replay_bin", replay_publishing(3));
  EXPECT_EQ(hub->replayBinFile(capture, handle, false), handle);
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replayed 3 packets (skipped 0)"), 1u);
}

// What the kernel tells of one file's readers (inotify): each opening, read and closing.
class FileReads {
 public:
  explicit FileReads(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE) < 0)
      throw std::system_error(errno, std::generic_category(), "watching " + file.string());
  }

  // Waits until one opening of the file has been read at least `reads` times and is still open; false when
  // that did not happen within `limit`. Reads told together count once, so the count is a floor.
  bool wait_for_reads(int reads, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int seen = 0;  // reads of the opening under way
    alignas(inotify_event) char buffer[4096];
    while (seen < reads) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        seen = event->mask & IN_ACCESS ? seen + 1 : 0;  // an opening starts the count again, a closing ends it
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  UniqueFd fd_;
};

// A replay given no handle names it from the capture's first configuration before it reads the capture
// through: a stop while a long capture is read keeps the replay's command from going, and the replay returns
// that handle having played nothing.
TEST_F(CaptureControlTest, AStopWhileTheCaptureIsReadKeepsAReplayWithoutAHandleFromPlaying) {
  // The configuration, then a tail of records of no known kind that takes many reads.
  constexpr std::uint8_t NO_KNOWN_KIND = 0x7E;
  constexpr std::size_t TAIL = 1'000'000;
  const Bytes tail = trace_store::test::repeated(record(NO_KNOWN_KIND, kT0, {1}), TAIL);
  const std::string capture =
      dir.write("long.bin", trace_store::test::concat({record(CONFIG, 0, config()), tail})).string();
  // A replay whose command went is answered, so that the case ends.
  worker.answer_all("replay_bin",
                    {{"success", true}, {"result", "OK: replayed 0 packets (skipped 0)"}, {"published_data_msgs", 0}});
  FileReads reads(capture);
  auto replay = std::async(std::launch::async, [&] { return hub->replayBinFile(capture); });
  // More reads of one opening than finding the first configuration takes (one): the capture is read through.
  ASSERT_TRUE(reads.wait_for_reads(4, 20s));
  const auto handle = hub->getSensor(MAC);
  ASSERT_TRUE(handle) << "the replay named no handle before reading the capture through";
  EXPECT_EQ(hub->stopBinReplay(handle), "OK");
  ASSERT_EQ(replay.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(replay.get(), handle);
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replay stopped after 0 packets (skipped 0)"), 1u);
  EXPECT_EQ(worker.count("replay_bin"), 0u);
  EXPECT_EQ(worker.count("stop_replay_bin"), 0u);
}

// Once the replay's command went, the stop goes to the worker behind it, and the replay's answer says it was
// stopped.
TEST_F(CaptureControlTest, AStopAfterTheReplaysCommandWentReachesTheWorkerBehindIt) {
  const std::string capture = write({{CONFIG, 0, config()}, {DATA, 100, {1}}});
  const auto handle = hub->requireSensor(BLEDevice("EMG-A", MAC, 0));
  std::mutex held_mutex;
  std::optional<WireRecord> held;
  worker.on("replay_bin", [&](const WireRecord& cmd, FakeWorker&) {
    std::lock_guard lock(held_mutex);
    held = cmd;
  });
  worker.on("stop_replay_bin", [&](const WireRecord& cmd, FakeWorker& w) {
    std::lock_guard lock(held_mutex);
    w.answer(cmd, {{"success", held.has_value()}, {"result", held ? "OK" : "Error: no replay running"}});
    if (held)
      w.answer(*held, {{"success", true}, {"result", "OK: replay stopped after 0 packets (skipped 0)"},
                       {"published_data_msgs", 0}});
  });
  auto replay = std::async(std::launch::async, [&] { return hub->replayBinFile(capture, handle, true); });
  ASSERT_TRUE(worker.wait_for("replay_bin"));
  EXPECT_EQ(hub->stopBinReplay(handle), "OK");
  ASSERT_EQ(replay.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(replay.get(), handle);
  EXPECT_EQ(worker.command_types(), (std::vector<std::string>{"replay_bin", "stop_replay_bin"}));
  EXPECT_EQ(journal.count_containing("replayBinFile finished: OK: replay stopped after 0 packets (skipped 0)"), 1u);
}

}  // namespace
}  // namespace sensor::test
