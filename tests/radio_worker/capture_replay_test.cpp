#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sensor/decode_state/capture_feed.hpp"
#include "sensor/radio_worker/replay_pacing.hpp"
#include "sensor/table_export/csv_rows.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "tests/decode_state/decode_fixtures.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/radio_worker/replay_fixture.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/same_frames.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/table_export/export_fixture.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::test {
namespace {

namespace ts = trace_store;
using ts::test::concat;
using ts::test::record;

constexpr std::uint64_t T0 = 1'700'000'000'000;

ts::test::Bytes config_at(std::uint64_t t, const ReplayConfig& config = eeg_config(REPLAY_MAC)) {
  return record(ts::BIN_RECORD_CONFIG, t, ts::encode_bin_config(config));
}
ts::test::Bytes data_at(std::uint64_t t, int index, int value) {
  return record(ts::BIN_RECORD_DATA, t, eeg_packet(index, value));
}
ts::test::Bytes event_at(std::uint64_t t, std::string_view name) {
  return record(ts::BIN_RECORD_EVENT, t, ts::test::bytes_of(name));
}

// ---- pacing, on a fake clock -------------------------------------------------------------------------

// Time passes only when the pacer sleeps; a hook sees the time after each sleep.
class FakePaceClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point(elapsed); }
  asio::awaitable<void> sleep_for(Duration d) override {
    elapsed += d;
    if (after_sleep) after_sleep(elapsed);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  Duration elapsed{0};
  std::function<void(Duration)> after_sleep;
};

struct PacerFixture {
  std::shared_ptr<FakePaceClock> clock = std::make_shared<FakePaceClock>();
  ReplayControl control;
  std::atomic<bool> exiting{false};
  ReplayPacer pacer{clock, ReplayPaceTimings{}, [this] { return exiting.load(); }};
  LoopThread loop{"pacer"};
  double waited(std::chrono::milliseconds gap) {
    const auto before = clock->elapsed;
    run_blocking(loop.loop(), pacer.wait_gap(gap, control));
    return std::chrono::duration<double>(clock->elapsed - before).count();
  }
};

TEST(ReplayPacing, AGapIsWaitedAsRecordedUpToFiveSeconds) {
  PacerFixture f;
  EXPECT_DOUBLE_EQ(f.waited(250ms), 0.25);
  EXPECT_DOUBLE_EQ(f.waited(12'000ms), 5.0);
  EXPECT_DOUBLE_EQ(f.waited(0ms), 0.0);
}

TEST(ReplayPacing, PausedTimeDoesNotCountAndTheWaitKeepsWhatWasLeft) {
  PacerFixture f;
  // Paused 0.3 s into a 1 s gap, resumed 3 s later: the packet follows 4 s after the one before.
  f.clock->after_sleep = [&](PaceClock::Duration t) {
    if (t == 300ms) f.control.paused = true;
    if (t == 3300ms) f.control.paused = false;
  };
  EXPECT_DOUBLE_EQ(f.waited(1000ms), 4.0);
}

TEST(ReplayPacing, AStopWhilePausedEndsTheWaitWithinAStep) {
  PacerFixture f;
  PaceClock::Duration stopped_at{};
  f.clock->after_sleep = [&](PaceClock::Duration t) {
    if (t == 200ms) f.control.paused = true;
    if (t == 2000ms) {
      f.control.stop = true;
      stopped_at = t;
    }
  };
  f.waited(4000ms);
  EXPECT_LE(f.clock->elapsed - stopped_at, 100ms);
  f.control.stop = false;
  f.exiting = true;  // the worker's exit ends a wait as a stop does
  EXPECT_DOUBLE_EQ(f.waited(4000ms), 0.0);
}

TEST(ReplayPacing, HoldingWhilePausedEndsOnResume) {
  PacerFixture f;
  f.control.paused = true;
  f.clock->after_sleep = [&](PaceClock::Duration t) {
    if (t == 700ms) f.control.paused = false;
  };
  run_blocking(f.loop.loop(), f.pacer.hold_while_paused(f.control));
  EXPECT_EQ(f.clock->elapsed, 700ms);
}

// ---- replay through the worker's handlers ----------------------------------------------------------------

// Packets recorded before their recording's first configuration are decoded with it; with no start recorded,
// the stream's time base is the configuration's.
TEST(CaptureReplay, PacketsBeforeTheFirstConfigurationAreDecodedWithIt) {
  ReplayFixture f;
  const auto path = f.dir.write("c.bin", concat({data_at(T0, 1, 10), config_at(T0 + 10), data_at(T0 + 20, 2, 20),
                                                 data_at(T0 + 30, 3, 30), data_at(T0 + 40, 4, 40)}));
  const WireRecord answer = f.replay(path);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["result"], "OK: replayed 4 packets (skipped 0)");
  EXPECT_EQ(answer["published_data_msgs"], 4);
  EXPECT_EQ(answer["device_mac"], REPLAY_MAC);
  const auto frames = f.frames(4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].channelSamples()[0].at(0)._rawData, 10 + 10 * static_cast<int>(i));
    EXPECT_EQ(frames[i]._startTimeStamp, static_cast<std::int64_t>((T0 + 10) & 0xFFFFFFFF));
    EXPECT_DOUBLE_EQ(frames[i]._startTimeSec, (T0 + 10) / 1000.0);
    EXPECT_EQ(frames[i]._delay, 0);
  }
}

TEST(CaptureReplay, ACaptureWithoutUsableConfigurationIsAnError) {
  JournalCapture log;
  ReplayFixture f;
  const ts::test::Bytes not_a_config(1024, 0);
  const auto path = f.dir.write("c.bin", concat({data_at(T0, 1, 1), record(ts::BIN_RECORD_CONFIG, T0 + 1, not_a_config),
                                                 data_at(T0 + 2, 2, 2)}));
  const WireRecord answer = f.replay(path);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"], "Error: no config record found in bin file");
  EXPECT_EQ(answer["published_data_msgs"], 0);
  EXPECT_EQ(log.count_containing("Replay config record failed: " + REPLAY_MAC), 1u);
  EXPECT_EQ(log.count_containing("Replay failed: " + REPLAY_MAC + " Error: no config record found in bin file"), 1u);
}

// A configuration the data context refuses is told where its record stands, once, also when it was taken ahead
// first, and the replay goes on with the configuration in force.
TEST(CaptureReplay, AConfigurationTheDataContextRefusesIsToldOnceAndPassedOver) {
  auto refused = eeg_config(REPLAY_MAC, "S", 200.0);
  refused["ppg_model"] = 99;
  const struct {
    const char* what;
    ts::test::Bytes capture;
    const char* result;
  } cases[] = {
      {"within a stream",
       concat({config_at(T0), data_at(T0 + 10, 1, 1), config_at(T0 + 15, refused), data_at(T0 + 20, 2, 2)}),
       "OK: replayed 2 packets (skipped 0)"},
      {"taken ahead of a stream recorded before it, whose packets before the next one have none",
       concat({event_at(T0, "stream_start"), data_at(T0 + 10, 1, 1), config_at(T0 + 15, refused),
               data_at(T0 + 20, 2, 2), config_at(T0 + 25), data_at(T0 + 30, 3, 3)}),
       "OK: replayed 1 packets (skipped 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JournalCapture log;
    ReplayFixture f;
    EXPECT_EQ(f.replay(f.dir.write("c.bin", c.capture))["result"], c.result);
    EXPECT_EQ(log.count_containing("Replay config record failed: "), 1u);
    EXPECT_EQ(log.count_containing("Replay config record failed: " + REPLAY_MAC + ": ppg_model names no mode: 99"), 1u);
  }
}

TEST(CaptureReplay, AMissingFileIsAnswered) {
  JournalCapture log;
  ReplayFixture f;
  const WireRecord answer = f.replay(f.dir.file("absent.bin"));
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer["result"].get<std::string>().starts_with("Error: ")) << answer["result"];
  EXPECT_EQ(log.count_containing("Replay bin start: " + REPLAY_MAC), 1u);
  EXPECT_EQ(log.count_containing("Replay bin finished: " + REPLAY_MAC + " Error: "), 1u);
  EXPECT_FALSE(f.streams.stop_replay(REPLAY_MAC));  // cleaned up
}

// A record may carry what no hub sends: a path holding a NUL byte, which the system's calls would read as
// the capture in front of it, is refused with the reason, the byte escaped.
TEST(CaptureReplay, APathHoldingANulByteIsRefusedWithTheReason) {
  using namespace std::string_literals;
  ReplayFixture f;
  const std::string path = f.dir.write("c.bin", concat({config_at(T0), data_at(T0 + 10, 1, 10)})).string();
  const WireRecord answer = f.replay(path + "\0.old"s);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"], "Error: cannot replay " + path + "\\x00.old: the path contains a NUL byte");
  EXPECT_FALSE(answer.contains("published_data_msgs"));  // nothing was replayed
}

// The first-packet delay runs from the stream's start to its first packet, as live: across a wrap of the low 32
// bits, and from nothing for a packet stamped in the start's own millisecond, which comes after the start also
// when recorded ahead of its record. Every sample is stamped from the first packet on.
TEST(CaptureReplay, TheFirstPacketDelayRunsFromTheStartToTheFirstPacket) {
  const std::uint64_t wrap = (T0 | 0xFFFFFFFFull) + 1;  // the low 32 bits roll over here
  const struct {
    const char* name;
    std::uint64_t start, first;
    bool recorded_ahead;  // the first packet's record comes before the start's
  } cases[] = {
      {"the low 32 bits wrapping between them", wrap - 6, wrap, false},
      {"a packet in the start's millisecond", T0 + 5, T0 + 5, false},
      {"a packet in the start's millisecond, recorded ahead of it", T0 + 5, T0 + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFixture f;
    const auto start = event_at(c.start, "stream_start"), first = data_at(c.first, 1, 5);
    const auto path = f.dir.write("c.bin", concat({config_at(c.start - 1000), c.recorded_ahead ? first : start,
                                                   c.recorded_ahead ? start : first, data_at(c.first + 10, 2, 6)}));
    EXPECT_EQ(f.replay(path)["result"], "OK: replayed 2 packets (skipped 0)");
    for (const auto& frame : f.frames(2)) {
      EXPECT_EQ(frame._delay, static_cast<std::int64_t>(c.first - c.start));
      EXPECT_EQ(frame._startTimeStamp, static_cast<std::int64_t>(c.start & 0xFFFFFFFF));
      EXPECT_DOUBLE_EQ(frame._startTimeSec, c.start / 1000.0);
      const Sample& sample = frame.channelSamples()[0].at(0);
      EXPECT_NEAR(sample._absTimeStampInSec, c.first / 1000.0 + sample._sampleIndex / frame._sampleRate, 1e-6);
    }
  }
}

// A loaded link can record the first packets before the switch command's own record, which is written
// once its write completes: the command belongs to the stream its "stream_start" began.
TEST(CaptureReplay, PacketsRecordedBeforeTheSwitchCommandStayInTheStreamItsStartBegan) {
  ReplayFixture f;
  const auto switch_on = record(ts::BIN_RECORD_CMD_SEND, T0 + 25, {0x4F, 0x01, 0x00, 0x00, 0x00});
  const auto path =
      f.dir.write("c.bin", concat({config_at(T0), event_at(T0 + 5, "stream_start"), data_at(T0 + 10, 1, 11),
                                   data_at(T0 + 20, 2, 12), switch_on, data_at(T0 + 30, 3, 13), data_at(T0 + 40, 4, 14)}));
  EXPECT_EQ(f.replay(path)["result"], "OK: replayed 4 packets (skipped 0)");
  const auto frames = f.frames(4);
  ASSERT_EQ(frames.size(), 4u);
  const std::int64_t first = frames[0].channelSamples()[0].at(0).sampleIndex();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& sample = frames[i].channelSamples()[0].at(0);
    EXPECT_EQ(sample._rawData, 11 + static_cast<int>(i));
    EXPECT_EQ(sample.sampleIndex(), first + static_cast<std::int64_t>(i)) << "packet " << i + 1;
  }
}

// On a loaded link the first packets of a stream can be recorded before its start's record, which is
// written once the start's write has completed. Live, they were decoded in the stream the start began:
// replayed, the capture gives the batches it gives in time order. A packet recorded before the last
// record ahead of them (here an earlier command's) stays before the start.
TEST(CaptureReplay, PacketsRecordedBeforeTheirStartsRecordReplayAsInTimeOrder) {
  const struct {
    const char* name;
    ts::test::Bytes start;
  } starts[] = {{"stream_start event", event_at(T0 + 25, "stream_start")},
                {"switch command", record(ts::BIN_RECORD_CMD_SEND, T0 + 25, {0x4F, 0x01, 0x00, 0x00, 0x00})}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    ReplayFixture f;
    const auto before = data_at(T0 + 10, 7, 70);
    const auto command = record(ts::BIN_RECORD_CMD_SEND, T0 + 12, {0x08});
    // Stamped on arrival, before and after the start's own stamp.
    const auto first = data_at(T0 + 20, 1, 11), second = data_at(T0 + 30, 2, 12), third = data_at(T0 + 40, 3, 13);
    const auto in_time = concat({config_at(T0), before, command, start.start, first, second, third});
    const auto as_recorded = concat({config_at(T0), before, command, first, second, start.start, third});

    // Each packet gives one batch.
    const auto batches_of = [&f](const char* name, const ts::test::Bytes& capture) {
      const WireRecord answer = f.replay(f.dir.write(name, capture));
      EXPECT_EQ(answer["result"], "OK: replayed 4 packets (skipped 0)");
      EXPECT_EQ(answer["published_data_msgs"], 4);
      return f.frames(answer["published_data_msgs"].get<std::size_t>());
    };
    const auto expected = batches_of("in_time.bin", in_time);
    const auto replayed = batches_of("as_recorded.bin", as_recorded);
    ASSERT_EQ(replayed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_frame(expected[i], replayed[i]);
    }
    // The stream begins at its first packet; the delay is that of the first packet after the start.
    EXPECT_EQ(replayed[1].channelSamples()[0].at(0)._sampleIndex, 0);
    EXPECT_EQ(replayed[3]._delay, 5);
  }
}

// A false frame start (0x55 whose length byte claims more bytes than follow) holds the frames after it
// back only while more bytes may come: the next stream's start and the capture's end each let them
// through; a configuration recorded within the stream leaves them waiting, as live.
TEST(CaptureReplay, FramesBehindAFalseFrameStartAreDecodedWhereTheBytesEnd) {
  ReplayFixture f;
  auto config = eeg_config(REPLAY_MAC);
  config["notify_data_flag"] = 0x80000000u;  // frames concatenated in the notifications
  auto faster = config;
  faster["signal_frames"][0]["sample_rate"] = 200.0;
  // 0x55, n, payload, CRC-8 (polynomial 0x07) of the payload.
  const auto framed = [](std::uint64_t t, int index, int value, bool false_start) {
    const ts::test::Bytes payload = eeg_packet(index, value);
    ts::test::Bytes bytes;
    if (false_start) bytes = {0x55, 0xF0};
    bytes.push_back(0x55);
    bytes.push_back(static_cast<std::uint8_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    std::uint8_t crc = 0;
    for (std::uint8_t b : payload) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    bytes.push_back(crc);
    return record(ts::BIN_RECORD_DATA, t, bytes);
  };
  const auto path = f.dir.write(
      "c.bin", concat({config_at(T0, config), event_at(T0 + 1, "stream_start"), framed(T0 + 10, 1, 11, false),
                       framed(T0 + 20, 2, 12, true), event_at(T0 + 30, "stream_stop"),
                       event_at(T0 + 40, "stream_start"), framed(T0 + 50, 1, 13, true), config_at(T0 + 60, faster),
                       framed(T0 + 70, 2, 14, true)}));
  const WireRecord answer = f.replay(path);
  EXPECT_EQ(answer["result"], "OK: replayed 4 packets (skipped 0)");
  ASSERT_EQ(answer["published_data_msgs"], 4);
  std::vector<int> values;
  for (const auto& frame : f.frames(4)) values.push_back(frame.channelSamples()[0].at(0)._rawData);
  EXPECT_EQ(values, (std::vector<int>{11, 12, 13, 14}));
}

const ts::test::Bytes SWITCH_ON{0x4F, 0x01, 0x00, 0x00, 0x00};
const ts::test::Bytes SWITCH_OFF{0x4F, 0x00, 0x00, 0x00, 0x00};

// A stream's stop, recorded once its switch-off is written (a "stream_stop" event, or the switch command
// with an empty mask), goes on delivering what comes until its parse loop has drained, as the packets the
// sensor sent before the switch-off reached it: so does its replay.
TEST(CaptureReplay, PacketsRecordedAfterAStopsRecordAreDeliveredAsLive) {
  const struct {
    const char* name;
    ts::test::Bytes start, stop;
  } stops[] = {{"stream_stop event", event_at(T0 + 5, "stream_start"), event_at(T0 + 25, "stream_stop")},
               {"switch command", record(ts::BIN_RECORD_CMD_SEND, T0 + 5, SWITCH_ON),
                record(ts::BIN_RECORD_CMD_SEND, T0 + 25, SWITCH_OFF)}};
  for (const auto& c : stops) {
    SCOPED_TRACE(c.name);
    ReplayFixture f;
    const auto path = f.dir.write("c.bin", concat({config_at(T0), c.start, data_at(T0 + 10, 1, 11),
                                                   data_at(T0 + 20, 2, 12), c.stop, data_at(T0 + 30, 3, 13)}));
    const WireRecord answer = f.replay(path);
    EXPECT_EQ(answer["result"], "OK: replayed 3 packets (skipped 0)");
    ASSERT_EQ(answer["published_data_msgs"], 3);
    const auto frames = f.frames(3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& sample = frames[i].channelSamples()[0].at(0);
      EXPECT_EQ(sample._rawData, 11 + static_cast<int>(i));
      EXPECT_EQ(sample._sampleIndex, static_cast<std::int64_t>(i));
    }
  }
}

// A synchronised start gives up an attempt whose first packets came too far apart, and the application
// never gets its batches: the capture says so before the attempt's stop, and a replay leaves the attempt out,
// the packets that came while it was stopped included. The next attempt, recorded into a capture of its own
// appended after the first, begins anew.
TEST(CaptureReplay, AStreamASynchronisedStartGaveUpIsLeftOut) {
  const ts::test::Bytes given_up = ts::test::bytes_of(ts::BIN_EVENT_STREAM_ABANDONED);
  const struct {
    const char* name;
    ts::test::Bytes start, stop, again;
  } cases[] = {
      {"stream events", event_at(T0 + 5, "stream_start"), event_at(T0 + 30, "stream_stop"),
       event_at(T0 + 40, "stream_start")},
      {"switch commands", record(ts::BIN_RECORD_CMD_SEND, T0 + 5, SWITCH_ON),
       record(ts::BIN_RECORD_CMD_SEND, T0 + 30, SWITCH_OFF), record(ts::BIN_RECORD_CMD_SEND, T0 + 40, SWITCH_ON)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFixture f;
    const auto path = f.dir.write(
        "c.bin", concat({config_at(T0), c.start, data_at(T0 + 10, 1, 11), data_at(T0 + 20, 2, 12),
                         record(ts::BIN_RECORD_EVENT, T0 + 25, given_up), c.stop, data_at(T0 + 35, 3, 13),
                         record(ts::BIN_RECORD_HEADER, T0 + 38, ts::test::Bytes(ts::HEADER_PAYLOAD_SIZE, 0)), c.again,
                         data_at(T0 + 50, 1, 21), data_at(T0 + 60, 2, 22)}));
    const WireRecord answer = f.replay(path);
    EXPECT_EQ(answer["result"], "OK: replayed 2 packets (skipped 3)");
    ASSERT_EQ(answer["published_data_msgs"], 2);
    const auto frames = f.frames(2);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& sample = frames[i].channelSamples()[0].at(0);
      EXPECT_EQ(sample._rawData, 21 + static_cast<int>(i));
      EXPECT_EQ(sample._sampleIndex, static_cast<std::int64_t>(i));
      EXPECT_DOUBLE_EQ(frames[i]._startTimeSec, (T0 + 40) / 1000.0);
    }
  }
}

// A capture opened at a stream's start (every stream of a connection but its first, when each is kept in a
// file of its own) holds the start's record and the stream's first packets before the configuration record
// written once the start returned. Every packet replays, decoded with the configuration of its recording
// (not one of a recording before it in the same file), and the stream's time base is its start's.
TEST(CaptureReplay, ACaptureThatBeginsAtAStreamsStartReplaysEveryPacketOnTheStartsTimeBase) {
  const auto header_at = [](std::uint64_t t) {
    return record(ts::BIN_RECORD_HEADER, t, ts::test::Bytes(ts::HEADER_PAYLOAD_SIZE, 0));
  };
  const std::uint64_t start = T0 + 105;
  const auto stream_recording = [&](const ts::test::Bytes& start_record) {
    return concat({header_at(T0 + 100), start_record, data_at(T0 + 110, 1, 21), data_at(T0 + 120, 2, 22),
                   config_at(T0 + 125, eeg_config(REPLAY_MAC, "S", 200.0)), data_at(T0 + 130, 3, 23)});
  };
  const auto earlier_recording = concat({header_at(T0), config_at(T0 + 1, eeg_config(REPLAY_MAC, "S", 100.0)),
                                         event_at(T0 + 5, "stream_start"), data_at(T0 + 10, 1, 11),
                                         event_at(T0 + 20, "stream_stop")});
  const struct {
    const char* name;
    ts::test::Bytes start;
  } starts[] = {{"stream_start event", event_at(start, "stream_start")},
                {"switch command", record(ts::BIN_RECORD_CMD_SEND, start, SWITCH_ON)}};
  for (const auto& s : starts) {
    for (const bool appended : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", s.name, appended ? "appended to an earlier recording" : "a file of its own"));
      ReplayFixture f;
      const auto capture = appended ? concat({earlier_recording, stream_recording(s.start)}) : stream_recording(s.start);
      const WireRecord answer = f.replay(f.dir.write("c.bin", capture));
      const std::size_t earlier = appended ? 1 : 0;
      EXPECT_EQ(answer["result"], fmt::format("OK: replayed {} packets (skipped 0)", 3 + earlier));
      ASSERT_EQ(answer["published_data_msgs"], 3 + earlier);
      const auto frames = f.frames(3 + earlier);
      for (std::size_t i = earlier; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& sample = frames[i].channelSamples()[0].at(0);
        EXPECT_EQ(sample._rawData, 21 + static_cast<int>(i - earlier));
        EXPECT_EQ(sample._sampleIndex, static_cast<std::int64_t>(i - earlier));
        EXPECT_EQ(frames[i]._sampleRate, 200.0);
        EXPECT_EQ(frames[i]._startTimeStamp, static_cast<std::int64_t>(start & 0xFFFFFFFF));
        EXPECT_DOUBLE_EQ(frames[i]._startTimeSec, start / 1000.0);
        EXPECT_EQ(frames[i]._delay, 5);
      }
    }
  }
}

// A recording opened at a stream's start replays the stream's first packets decoded with its first configuration
// record that decodes: not skipped when a record before it does not decode, nor decoded with a later one the
// stream changed to.
TEST(CaptureReplay, ARecordingOpenedAtAStreamsStartDecodesItsFirstPacketsWithItsFirstConfiguration) {
  const auto opening = [](const ts::test::Bytes& before_start) {
    return concat({record(ts::BIN_RECORD_HEADER, T0, ts::test::Bytes(ts::HEADER_PAYLOAD_SIZE, 0)), before_start,
                   event_at(T0 + 5, "stream_start"), data_at(T0 + 10, 1, 21), data_at(T0 + 20, 2, 22),
                   config_at(T0 + 25, eeg_config(REPLAY_MAC, "S", 200.0)), data_at(T0 + 30, 3, 23)});
  };
  const struct {
    const char* what;
    ts::test::Bytes capture;
    std::vector<double> rates;
  } cases[] = {
      {"a record that does not decode before it",
       opening(record(ts::BIN_RECORD_CONFIG, T0 + 2, ts::test::Bytes(ts::BIN_CONFIG_STRUCT_SIZE, 0))),
       {200.0, 200.0, 200.0}},
      {"another one after it",
       concat({opening({}), config_at(T0 + 35, eeg_config(REPLAY_MAC, "S", 100.0)), data_at(T0 + 40, 4, 24)}),
       {200.0, 200.0, 200.0, 100.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f;
    const WireRecord answer = f.replay(f.dir.write("c.bin", c.capture));
    EXPECT_EQ(answer["result"], fmt::format("OK: replayed {} packets (skipped 0)", c.rates.size()));
    ASSERT_EQ(answer["published_data_msgs"], c.rates.size());
    std::vector<double> rates;
    for (const auto& frame : f.frames(c.rates.size())) rates.push_back(frame._sampleRate);
    EXPECT_EQ(rates, c.rates);
  }
}

// Where a stream ends (a new recording, the capture's end), what it gathered toward a batch not yet full comes
// as a last, shorter batch, as live, the packets after its stop's record included.
TEST(CaptureReplay, EachStreamEndsWithWhatItGatheredAsALastShorterBatch) {
  auto config = eeg_config(REPLAY_MAC);
  config["signal_frames"][0]["min_package_sample_count"] = 3;
  const auto header = record(ts::BIN_RECORD_HEADER, T0 + 60, ts::test::Bytes(ts::HEADER_PAYLOAD_SIZE, 0));
  ReplayFixture f;
  const auto path = f.dir.write(
      "c.bin", concat({config_at(T0, config), event_at(T0 + 1, "stream_start"), data_at(T0 + 10, 1, 11),
                       data_at(T0 + 20, 2, 12), data_at(T0 + 30, 3, 13), data_at(T0 + 40, 4, 14),
                       event_at(T0 + 45, "stream_stop"), data_at(T0 + 50, 5, 15), header, config_at(T0 + 61, config),
                       event_at(T0 + 62, "stream_start"), data_at(T0 + 70, 1, 21), data_at(T0 + 80, 2, 22)}));
  const WireRecord answer = f.replay(path);
  EXPECT_EQ(answer["result"], "OK: replayed 7 packets (skipped 0)");
  ASSERT_EQ(answer["published_data_msgs"], 3);
  std::vector<std::vector<int>> batches;
  for (const auto& frame : f.frames(3)) {
    auto& values = batches.emplace_back();
    for (const auto& sample : frame.channelSamples()[0]) values.push_back(sample._rawData);
  }
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{11, 12, 13}, {14, 15}, {21, 22}}));
}

// The text a replay's answer tells a stretch of damage with.
std::string told(const ts::CaptureDamage& stretch) {
  if (stretch.records == 0) return fmt::format("; damaged at offset {}: {} bytes unread", stretch.offset, stretch.bytes_unread);
  return fmt::format("; {} record{} of unknown kind at offset {}: {} bytes skipped", stretch.records,
                     stretch.records == 1 ? "" : "s", stretch.offset, stretch.bytes_unread);
}

// Records of no known kind (a damaged kind byte, the zeros a crash leaves behind a capture) are stepped over by
// their lengths, the packets around them replayed: the answer tells each run of them once, after its counts,
// with its records, offset and bytes, however many records it holds, and the bytes that frame as no record (a
// header cut at the end); past the first ten stretches the runs are summed, and apart from them the bytes unread.
TEST(CaptureReplay, EachRunOfRecordsOfNoKnownKindIsToldOnceWithItsCountAndOffset) {
  constexpr std::size_t RUN = 3000;
  const auto before = concat({config_at(T0), data_at(T0 + 10, 1, 1), data_at(T0 + 20, 2, 2)});
  const auto foreign = ts::test::repeated(record(0x2A, T0 + 30, {1, 2, 3}), RUN);
  // A crash's tail: records of kind 0, stamp 0 and length 0, then a cut header.
  const ts::test::Bytes zeros(RUN * ts::HEADER_SIZE + 5, 0);
  const auto third = data_at(T0 + 40, 3, 3);
  const auto tail_told = [&](std::size_t offset) {
    return told({offset, RUN * ts::HEADER_SIZE, RUN}) + told({offset + RUN * ts::HEADER_SIZE, 5, 0});
  };
  // Runs of one record, each before a packet.
  const auto scattered = [&](int runs) {
    ts::test::Bytes capture = before;
    for (int i = 0; i < runs; ++i)
      capture = concat({capture, record(0xFF, T0 + 30 + i, {1, 2, 3}), data_at(T0 + 30 + i, 3 + i, 3 + i)});
    return capture;
  };
  // Ten runs, then runs of one record and stretches of bytes that frame as no record, each before two packets:
  // reading goes on past a stretch at a packet the record after it confirms.
  const auto runs_then_unread = [&](int runs, int unread) {
    ts::test::Bytes capture = scattered(10);
    for (int i = 0; i < runs + unread; ++i) {
      const auto stretch = i < runs ? record(0xFF, T0 + 50 + i, {1, 2, 3}) : ts::test::Bytes(5, 0xEE);
      capture = concat({capture, stretch, data_at(T0 + 50 + i, 13 + 2 * i, 13), data_at(T0 + 50 + i, 14 + 2 * i, 14)});
    }
    return capture;
  };
  const auto ten_named = [&](const char* rest) {
    std::string text;
    for (std::size_t i = 0; i < 10; ++i) text += told({before.size() + i * (16 + third.size()), 16, 1});
    return text + rest;
  };
  const struct {
    const char* what;
    ts::test::Bytes capture;
    int packets;
    std::string told;
  } cases[] = {
      {"records of an unknown kind", concat({before, foreign}), 2, told({before.size(), foreign.size(), RUN})},
      {"a tail of zeros", concat({before, zeros}), 2, tail_told(before.size())},
      {"a run before a packet, then a tail of zeros", concat({before, foreign, third, zeros}), 3,
       told({before.size(), foreign.size(), RUN}) + tail_told(before.size() + foreign.size() + third.size())},
      {"one run more than are named", scattered(11), 13,
       ten_named("; 1 more run: 1 record of unknown kind, 16 bytes skipped")},
      {"two runs more than are named", scattered(12), 14,
       ten_named("; 2 more runs: 2 records of unknown kind, 32 bytes skipped")},
      {"a run and bytes unread more than are named", runs_then_unread(1, 1), 16,
       ten_named("; 1 more run: 1 record of unknown kind, 16 bytes skipped; 1 more damaged stretch: 5 bytes unread")},
      {"runs and bytes unread more than are named", runs_then_unread(2, 3), 22,
       ten_named("; 2 more runs: 2 records of unknown kind, 32 bytes skipped; 3 more damaged stretches: 15 bytes unread")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayFixture f;
    JournalCapture log;
    const WireRecord answer = f.replay(f.dir.write("c.bin", c.capture));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["result"], fmt::format("OK: replayed {} packets (skipped 0){}", c.packets, c.told));
    EXPECT_EQ(answer["published_data_msgs"], c.packets);
    EXPECT_EQ(log.count_containing("of unknown kind"), 1u) << "the answer's line alone";
  }
}

TEST(CaptureReplay, APacketWithTheLargestStampIsReplayedToo) {
  ReplayFixture f;
  const auto path = f.dir.write("c.bin", concat({config_at(T0), data_at(T0 + 10, 1, 5),
                                                 data_at(std::numeric_limits<std::uint64_t>::max(), 2, 6)}));
  EXPECT_EQ(f.replay(path)["result"], "OK: replayed 2 packets (skipped 0)");
}

TEST(CaptureReplay, ALaterConfigurationThatChangesTheDeviceInformationIsAnnounced) {
  ReplayFixture f;
  const auto path = f.dir.write("c.bin", concat({config_at(T0, eeg_config(REPLAY_MAC, "S", 100.0)), data_at(T0 + 1, 1, 1),
                                                 config_at(T0 + 2, eeg_config(REPLAY_MAC, "S", 200.0)), data_at(T0 + 3, 2, 2)}));
  EXPECT_EQ(f.replay(path)["result"], "OK: replayed 2 packets (skipped 0)");
  ASSERT_EQ(f.others.size(), 1u);
  EXPECT_EQ(f.others[0]["type"], "device_info_update");
  EXPECT_EQ(f.others[0]["device_mac"], REPLAY_MAC);
  EXPECT_EQ(f.others[0]["fields"], (WireRecord{{"EegSampleRate", 200.0}}));
}

// A configuration recorded within a stream (an initialisation with other arguments while it ran) changes
// the kinds it changes, as live: each hands out what it gathered and numbers afresh, its time stamps going on
// from where its last package ended; the others go on.
TEST(CaptureReplay, AConfigurationWithinAStreamRestartsOnlyTheKindsItChanges) {
  const auto slot = [](int type_index, int kind, int batch) {
    return ReplayConfig{{"type_index", type_index}, {"notify_kind", kind},        {"sample_rate", 100.0},
                        {"channel_count", 1},        {"package_sample_count", 1}, {"min_package_sample_count", batch},
                        {"package_index_length", 1}, {"resolution_bits", 8},      {"resolution_signed", 1},
                        {"channel_mask", 1},         {"k", 1.0}};
  };
  const auto config = [&](int eeg_batch) {
    ReplayConfig c = eeg_config(REPLAY_MAC);
    c["signal_frames"] = ReplayConfig::array({slot(0, 16, eeg_batch), slot(1, 17, 2)});
    return c;
  };
  ts::test::Bytes capture = concat({config_at(T0, config(2)), event_at(T0 + 1, "stream_start")});
  std::uint64_t t = T0 + 1;
  const auto packets = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      for (const std::uint8_t kind : {16, 17}) {
        const auto v = static_cast<std::uint8_t>(i);
        capture = concat({capture, record(ts::BIN_RECORD_DATA, ++t, {kind, v, 0, v})});
      }
    }
  };
  packets(1, 3);
  capture = concat({capture, config_at(++t, config(3))});
  packets(4, 6);
  ReplayFixture f;
  const WireRecord answer = f.replay(f.dir.write("c.bin", capture));
  ASSERT_EQ(answer["result"], "OK: replayed 12 packets (skipped 0)");
  std::map<int, std::vector<std::vector<std::int64_t>>> batches;  // by kind: raw value and index of each row
  std::map<int, std::vector<double>> times;  // by kind: every sample's
  for (const auto& frame : f.frames(answer["published_data_msgs"].get<std::size_t>())) {
    auto& rows = batches[static_cast<int>(frame._notifyKind)].emplace_back();
    for (const auto& sample : frame.channelSamples().at(0)) {
      rows.insert(rows.end(), {sample._rawData, sample._sampleIndex});
      times[static_cast<int>(frame._notifyKind)].push_back(sample._absTimeStampInSec);
    }
  }
  using Batches = std::vector<std::vector<std::int64_t>>;
  EXPECT_EQ(batches[16], (Batches{{1, 0, 2, 1}, {3, 2}, {4, 0, 5, 1, 6, 2}}));
  EXPECT_EQ(batches[17], (Batches{{1, 0, 2, 1}, {3, 2, 4, 3}, {5, 4, 6, 5}}));
  for (const int kind : {16, 17}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(times[kind].size(), 6u);
    EXPECT_GT(times[kind][0], 0.0);
    for (std::size_t i = 1; i < times[kind].size(); ++i) EXPECT_NEAR(times[kind][i] - times[kind][i - 1], 0.01, 1e-6) << i;
  }
}

TEST(CaptureReplay, ReplaysNeverTouchALiveContextAndExcludeLiveStreamCommands) {
  StreamTimings timings = short_stream_timings();
  timings.replay_pace.gap_cap = 60s;  // the replay below stays in its gap however slowly the checks run
  ReplayFixture f(std::move(timings));
  FakeDevice& live = f.add_device(REPLAY_MAC);
  f.on_device(REPLAY_MAC, live.ctx->load_replay_config(eeg_config(REPLAY_MAC, "Live")));
  live.ctx->state()._is_data_transfering = true;
  EXPECT_EQ(f.replay(f.dir.write("x.bin", concat({config_at(T0)})))["result"],
            "Error: device is streaming, stop data notification before replay");

  live.ctx->state()._is_data_transfering = false;
  // A replay held by a 12 s gap while the test tries the others.
  const auto slow = f.dir.write("slow.bin", concat({config_at(T0, eeg_config(REPLAY_MAC, "Captured")), data_at(T0, 1, 1),
                                                    data_at(T0, 2, 2), data_at(T0 + 12'000, 3, 3)}));
  const TaskHandle running = f.main.loop().spawn(f.streams.replay_bin(
      {{"type", "replay_bin"}, {"cmd_id", "first"}, {"device_mac", REPLAY_MAC}, {"path", slow.string()}, {"realtime", true}}));
  // Its first batch, once the package after it came: registered, the replay has read the capture through once
  // and counted both packets.
  f.frames(1);
  EXPECT_EQ(f.replay(slow)["result"], "Error: replay already running");
  f.on_device(REPLAY_MAC, f.streams.start_notification({{"type", "start_notification"}, {"cmd_id", "s"}, {"device_mac", REPLAY_MAC}}));
  EXPECT_EQ(f.answer()["result"], "Error: replay running");
  f.on_device(REPLAY_MAC, f.streams.stop_notification({{"type", "stop_notification"}, {"cmd_id", "s"}, {"device_mac", REPLAY_MAC}}));
  EXPECT_EQ(f.answer()["result"], "Error: replay running");

  ASSERT_TRUE(f.streams.stop_replay(REPLAY_MAC));
  const WireRecord stopped = f.answer();
  EXPECT_EQ(stopped["cmd_id"], "first");
  EXPECT_EQ(stopped["result"], "OK: replay stopped after 2 packets (skipped 0)");
  EXPECT_TRUE(eventually([&] { return running.done(); }));
  EXPECT_EQ(live.ctx->device_info()->DeviceName, "Live");
  EXPECT_FALSE(live.ctx->isDataTransfering());
  EXPECT_TRUE(live.stream->calls().empty());
}

TEST(CaptureReplay, ARealtimeReplayIsPacedAsRecordedAndAStopWhilePausedEndsItAtOnce) {
  ReplayFixture f;
  const auto path = f.dir.write("c.bin", concat({config_at(T0), data_at(T0, 1, 1), data_at(T0 + 300, 2, 2),
                                                 data_at(T0 + 10'000, 3, 3)}));
  const auto began = std::chrono::steady_clock::now();
  const TaskHandle running = f.main.loop().spawn(f.streams.replay_bin(
      {{"type", "replay_bin"}, {"cmd_id", "p"}, {"device_mac", REPLAY_MAC}, {"path", path.string()}, {"realtime", true}}));
  f.frames(2);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  ASSERT_TRUE(f.streams.pause_replay(REPLAY_MAC, true));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(f.streams.stop_replay(REPLAY_MAC));
  const auto stop_sent = std::chrono::steady_clock::now();
  EXPECT_EQ(f.answer()["result"], "OK: replay stopped after 2 packets (skipped 0)");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, 1s);  // no drain and no settle after a stop
  EXPECT_TRUE(eventually([&] { return running.done(); }));
}

// Where a replay's start is held when its stop comes: at the turn the replay gives the loop up before it
// reads the capture, at the turn it gives while it reads a large one first, or at its first record to
// play (held there by a pause set before it read anything). `sleeps` counts the pace clock's waits so far.
struct StopDuringTheStart {
  const char* name;
  std::function<void(WorkerStreams& streams, int sleeps, PaceClock::Duration elapsed)> hold;
};

void PrintTo(const StopDuringTheStart& row, std::ostream* out) { *out << row.name; }

class ReplayStoppedDuringItsStart : public ::testing::TestWithParam<StopDuringTheStart> {};

// The capture has its configuration and packets ahead of a long tail of records of no known kind, so the
// first reading gives the loop up within it. Stopped anywhere before playing, the replay says it was stopped.
TEST_P(ReplayStoppedDuringItsStart, AnswersThatItWasStopped) {
  auto clock = std::make_shared<FakePaceClock>();
  StreamTimings timings = short_stream_timings();
  timings.replay_clock = clock;
  ReplayFixture f(timings);
  ts::test::Bytes capture = concat({config_at(T0), data_at(T0 + 10, 1, 1), data_at(T0 + 20, 2, 2)});
  constexpr std::uint8_t NO_KNOWN_KIND = 0x7E;
  for (std::uint64_t i = 0; i < DUVER_DATA_QUEUE_MAXSIZE + 500; ++i) {
    const auto unknown = record(NO_KNOWN_KIND, T0 + 30 + i, {0x01});
    capture.insert(capture.end(), unknown.begin(), unknown.end());
  }
  const auto path = f.dir.write("c.bin", capture);
  int sleeps = 0;
  clock->after_sleep = [&](PaceClock::Duration elapsed) {
    GetParam().hold(f.streams, ++sleeps, elapsed);
  };
  const WireRecord answer = f.replay(path, true);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["result"], "OK: replay stopped after 0 packets (skipped 0)");
  EXPECT_EQ(answer["published_data_msgs"], 0);
  EXPECT_FALSE(f.streams.stop_replay(REPLAY_MAC));  // no longer registered
}

INSTANTIATE_TEST_SUITE_P(
    CaptureReplay, ReplayStoppedDuringItsStart,
    ::testing::Values(
        StopDuringTheStart{"BeforeTheCaptureIsRead",
                           [](WorkerStreams& streams, int sleeps, PaceClock::Duration) {
                             if (sleeps == 1) { EXPECT_TRUE(streams.stop_replay(REPLAY_MAC)); }
                           }},
        StopDuringTheStart{"WhileTheCaptureIsReadFirst",
                           [](WorkerStreams& streams, int sleeps, PaceClock::Duration) {
                             if (sleeps == 2) { EXPECT_TRUE(streams.stop_replay(REPLAY_MAC)); }
                           }},
        StopDuringTheStart{"AtTheFirstRecordToPlay",
                           [](WorkerStreams& streams, int sleeps, PaceClock::Duration elapsed) {
                             if (sleeps == 1) { EXPECT_TRUE(streams.pause_replay(REPLAY_MAC, true)); }
                             if (elapsed > PaceClock::Duration::zero()) { EXPECT_TRUE(streams.stop_replay(REPLAY_MAC)); }
                           }}),
    [](const ::testing::TestParamInfo<StopDuringTheStart>& row) { return std::string(row.param.name); });

// A packet whose stamp cannot be a date (its top byte changed) is replayed without a wait, and the next gap is
// measured from the packet before it: the replay takes as long as the intact capture's.
TEST(CaptureReplay, APacketWhoseStampIsNoDateIsReplayedWithoutAWait) {
  auto clock = std::make_shared<FakePaceClock>();
  StreamTimings timings = short_stream_timings();
  timings.replay_clock = clock;
  ReplayFixture f(timings);
  const std::uint64_t no_date = 0x5A00'0000'0000'0000 + T0 + 100;  // the top byte of T0 + 100 changed
  const auto path = f.dir.write("c.bin", concat({config_at(T0), data_at(T0, 1, 1), data_at(no_date, 2, 2),
                                                 data_at(T0 + 300, 3, 3)}));
  EXPECT_EQ(f.replay(path, true)["result"], "OK: replayed 3 packets (skipped 0)");
  EXPECT_EQ(clock->elapsed, 300ms);
}

// The record with its stamp's top byte changed: the stamp is no date, its low 32 bits are intact.
ts::test::Bytes undated(ts::test::Bytes r) {
  r[8] = 0x5A;
  EXPECT_FALSE(ts::stamp_is_date(ts::test::read_le(r, 1, 8)));
  return r;
}

// Every frame a replay of the records publishes, those at `damaged` given a stamp that is no date.
std::vector<SignalFrame> replayed_frames(const std::vector<ts::test::Bytes>& records,
                                         const std::vector<std::size_t>& damaged = {}) {
  ReplayFixture f;
  ts::test::Bytes capture;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto r = std::ranges::find(damaged, i) != damaged.end() ? undated(records[i]) : records[i];
    capture.insert(capture.end(), r.begin(), r.end());
  }
  const WireRecord answer = f.replay(f.dir.write("c.bin", capture));
  EXPECT_EQ(answer["success"], true) << answer["result"];
  return f.frames(answer["published_data_msgs"].get<std::size_t>());
}

// A capture's records, and which of them have their stamp's high byte changed to one that is no date.
struct DamagedStamp {
  const char* name;
  std::vector<ts::test::Bytes> records;
  std::vector<std::size_t> damaged;
};

// The damaged capture replays to the intact capture's frames, their time base included.
void expect_replays_as_intact(const DamagedStamp& c) {
  SCOPED_TRACE(c.name);
  const auto expected = replayed_frames(c.records);
  const auto replayed = replayed_frames(c.records, c.damaged);
  ASSERT_FALSE(expected.empty());
  ASSERT_GT(expected.front()._startTimeSec, 0.0);
  ASSERT_EQ(replayed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_frame(expected[i], replayed[i]);
  }
}

// A start's or a configuration's stamp that is no date gives the stream no time base: its low 32 bits still
// give the start's and the first-packet delay, and the stream's first dated packet places the start, also
// one recorded before it or one behind a first packet whose stamp is no date either. The capture replays to
// the intact capture's frames.
TEST(CaptureReplay, AStartOrConfigurationWhoseStampIsNoDateReplaysOnTheIntactTimeBase) {
  ReplayConfig universal = eeg_config(REPLAY_MAC);
  universal["is_universal_stream"] = true;
  const auto frame_at = [](std::uint64_t t, std::uint8_t type, const ts::test::Bytes& payload) {
    return record(ts::BIN_RECORD_DATA, t, universal_frame(type, payload));
  };
  const auto switch_at = [](std::uint64_t t) { return record(ts::BIN_RECORD_CMD_SEND, t, SWITCH_ON); };
  const DamagedStamp cases[] = {
      {"stream_start event",
       {config_at(T0), event_at(T0 + 5, "stream_start"), data_at(T0 + 10, 1, 11), data_at(T0 + 20, 2, 12)}, {1}},
      {"stream_start event and its stream's first packet",
       {config_at(T0), event_at(T0 + 5, "stream_start"), data_at(T0 + 10, 1, 11), data_at(T0 + 20, 2, 12),
        data_at(T0 + 30, 3, 13)},
       {1, 2}},
      {"stream_start event recorded after its stream's first packets",
       {config_at(T0), data_at(T0 + 20, 1, 11), data_at(T0 + 30, 2, 12), event_at(T0 + 25, "stream_start"),
        data_at(T0 + 40, 3, 13)},
       {3}},
      {"switch command starting the universal stream",
       {config_at(T0, universal), switch_at(T0 + 5), frame_at(T0 + 8, 0xAA, {0x00, 0x4F}),
        frame_at(T0 + 12, 0x55, eeg_packet(1, 11)), frame_at(T0 + 20, 0x55, eeg_packet(2, 12))},
       {1}},
      {"switch command again within the universal stream",
       {config_at(T0, universal), switch_at(T0 + 5), frame_at(T0 + 10, 0x55, eeg_packet(1, 11)), switch_at(T0 + 15),
        frame_at(T0 + 22, 0x55, eeg_packet(2, 12)), frame_at(T0 + 30, 0x55, eeg_packet(3, 13))},
       {3}},
      {"configuration with no start", {config_at(T0), data_at(T0 + 10, 1, 11), data_at(T0 + 20, 2, 12)}, {0}},
      {"configuration recorded after its stream's first packet",
       {data_at(T0, 1, 11), config_at(T0 + 10), data_at(T0 + 20, 2, 12)}, {1}},
  };
  for (const auto& c : cases) expect_replays_as_intact(c);
}

// A packet whose stamp is no date, recorded ahead of its start's record, stays in the stream the start began,
// and its stamp tells neither whether it came before the start nor when the packets around it did: the capture
// replays to the intact capture's frames.
TEST(CaptureReplay, APacketWhoseStampIsNoDateRecordedAheadOfItsStartReplaysAsTheIntactCapture) {
  const DamagedStamp cases[] = {
      {"the only packet ahead of the start",
       {config_at(T0), data_at(T0 + 20, 1, 11), event_at(T0 + 25, "stream_start"), data_at(T0 + 30, 2, 12),
        data_at(T0 + 40, 3, 13)},
       {1}},
      {"a later packet ahead of the start",
       {config_at(T0), data_at(T0 + 20, 1, 11), data_at(T0 + 30, 2, 12), event_at(T0 + 25, "stream_start"),
        data_at(T0 + 40, 3, 13)},
       {2}},
      {"the first of the packets ahead of the start",
       {config_at(T0), data_at(T0 + 20, 1, 11), data_at(T0 + 30, 2, 12), event_at(T0 + 25, "stream_start"),
        data_at(T0 + 40, 3, 13)},
       {1}},
  };
  for (const auto& c : cases) expect_replays_as_intact(c);
}

// Cut short where no one asked for it, the replay answers a failure.
TEST(CaptureReplay, PastTheSendersDeadlineTheReplayEndsAndAnswersAFailure) {
  JournalCapture log;
  ReplayFixture f;
  // The deadline falls within the recorded gap of four seconds.
  const auto path = f.dir.write("c.bin", concat({config_at(T0), data_at(T0, 1, 1), data_at(T0 + 4'000, 2, 2)}));
  run_blocking(f.main.loop(),
               f.streams.replay_bin({{"type", "replay_bin"}, {"cmd_id", "d"}, {"device_mac", REPLAY_MAC},
                                     {"path", path.string()}, {"realtime", true},
                                     {"deadline_ms", steady_ms(std::chrono::steady_clock::now() + 300ms)}}));
  const WireRecord answer = f.answer();
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer["result"].get<std::string>().starts_with("Error: replay stopped at the sender's deadline after "))
      << answer["result"];
  EXPECT_EQ(log.count_containing("Replay bin past the sender's deadline, stopping: " + REPLAY_MAC), 1u);
  EXPECT_FALSE(f.streams.stop_replay(REPLAY_MAC));  // no longer registered
}

// A feed whose parse loop never runs: what it queued stays queued, so its wait for the decoding can end
// only by a stop or at its bound.
struct StalledFeed {
  explicit StalledFeed(std::chrono::milliseconds drain_limit) {
    CaptureFeed::Timings timings;
    timings.drain_limit = drain_limit;
    feed.emplace(loop.loop(), CaptureFeed::Options{.mac = REPLAY_MAC,
                                                   .source = "replay",
                                                   .on_device_info_changed = {},
                                                   .start_consumer = {},
                                                   .keep_going = [this] { return going.load(); },
                                                   .timings = timings});
    run_blocking(loop.loop(), [](CaptureFeed& f) -> asio::awaitable<void> {
      co_await f.apply_config(eeg_config(REPLAY_MAC));
      EXPECT_TRUE(co_await f.feed(eeg_packet(1, 1)));
    }(*feed));
  }
  ~StalledFeed() {
    run_blocking(loop.loop(), [](std::optional<CaptureFeed>& f) -> asio::awaitable<void> {
      f.reset();
      co_return;
    }(feed));
  }
  asio::awaitable<void> finish() { co_await feed->finish(); }

  std::atomic<bool> going{true};
  LoopThread loop{"feed"};
  std::optional<CaptureFeed> feed;
};

TEST(CaptureFeed, AStopEndsTheWaitForTheDecodingAtOnceAndWithoutOneTheWaitEndsAtItsBound) {
  {
    StalledFeed stalled(1h);
    auto finishing = std::async(std::launch::async, [&] { run_blocking(stalled.loop.loop(), stalled.finish(), 1h); });
    stalled.going = false;
    stalled.feed->interrupt();
    EXPECT_EQ(finishing.wait_for(20s), std::future_status::ready);
  }
  StalledFeed bounded(100ms);
  run_blocking(bounded.loop.loop(), bounded.finish());  // returns: the bound ended it
}

// A recorded stream begins once the last batch of the one before it is handed on, however long its publisher
// holds it: begun earlier, its reset would drop what was still decoded.
TEST(CaptureFeed, AStreamBeginsOnlyOnceTheBatchesOfThePacketsBeforeItAreHandedOn) {
  LoopThread loop{"feed"};
  std::optional<asio::steady_timer> gate;  // holds each publish until opened; loop thread only
  bool begun = false;
  bool begun_first = false;
  int handed = 0;
  std::optional<CaptureFeed> feed;
  feed.emplace(loop.loop(), CaptureFeed::Options{
      .mac = REPLAY_MAC,
      .source = "replay",
      .on_device_info_changed = {},
      .start_consumer = [&](const std::shared_ptr<DeviceHandleDataCtx>& ctx) {
        gate.emplace(loop.loop().context(), std::chrono::steady_clock::now() + 1h);
        const auto hand_on = [](asio::steady_timer& gate_of, const bool& begun_now, bool& begun_before,
                                int& count) -> asio::awaitable<void> {
          std::error_code opened;
          co_await gate_of.async_wait(asio::redirect_error(asio::use_awaitable, opened));
          begun_before = begun_before || begun_now;
          ++count;
        };
        loop.loop().spawn(ctx->run_publishing_loop(
            [&, hand_on](ParsedBatch&, StreamTimeBase) -> std::optional<asio::awaitable<void>> {
              return hand_on(*gate, begun, begun_first, handed);
            }));
      },
      .keep_going = {},
      .timings = {}});
  run_blocking(loop.loop(), [](CaptureFeed& f) -> asio::awaitable<void> {
    co_await f.apply_config(eeg_config(REPLAY_MAC));
    EXPECT_TRUE(co_await f.feed(eeg_packet(1, 1)));
  }(*feed));
  auto beginning = std::async(std::launch::async, [&] {
    run_blocking(loop.loop(), [](CaptureFeed& f, bool& done) -> asio::awaitable<void> {
      co_await f.begin_stream();
      done = true;
    }(*feed, begun), 1h);
  });
  EXPECT_EQ(beginning.wait_for(300ms), std::future_status::timeout);  // the batch is still held
  run_blocking(loop.loop(), [](std::optional<asio::steady_timer>& g) -> asio::awaitable<void> {
    g->expires_at(std::chrono::steady_clock::time_point::min());  // every wait, this one's and later ones, ends
    co_return;
  }(gate));
  ASSERT_EQ(beginning.wait_for(20s), std::future_status::ready);
  run_blocking(loop.loop(), [](std::optional<CaptureFeed>& f, std::optional<asio::steady_timer>& g, bool& stream_begun_first,
                               int& batches_handed) -> asio::awaitable<void> {
    EXPECT_FALSE(stream_begun_first);
    EXPECT_EQ(batches_handed, 1);
    f.reset();
    g.reset();
    co_return;
  }(feed, gate, begun_first, handed));
}

// A capture recorded while the kit streamed a simulated sensor replays to the very batches it delivered.

// The parsed rows of a capture's conversion, or of batches as the conversion writes them: without the time
// stamp, which is the conversion's own.
std::vector<std::vector<std::string>> parsed_rows(const std::string& csv_path) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : csv_lines(read_text(csv_path))) {
    auto cells = csv_cells(line);
    if (cells.size() > 2 && cells[2] == "parsed") rows.emplace_back(cells.begin() + 1, cells.end());
  }
  return rows;
}
std::vector<std::vector<std::string>> converted_rows(const std::filesystem::path& capture) {
  return parsed_rows(capture_export::table_export(capture.string()).csv_path);
}
std::vector<std::string> converted_row(const SignalFrame& frame) {
  const auto row = capture_export::parsed_row("", frame);
  return {row.begin() + 1, row.end()};
}

TEST(CaptureReplay, ACaptureRecordedLiveReplaysToTheBatchesDeliveredLive) {
  ScratchDir dir;
  const auto capture = dir.file("live.bin");
  FrameList live;
  {
    SimDeviceOptions options;
    options.faults.packets.drop = {5, 11};  // losses, filled and flagged alike
    SimDevice sim("qrv-emg", options);
    ASSERT_TRUE(sim.on_command(sim.ctx->init(16)));
    sim.ctx->set_data_log(true, capture.string());
    ASSERT_TRUE(sim.on_command(sim.ctx->start_streaming()));
    for (int i = 0; i < 40; ++i) sim.sensor->advance(20ms);
    ASSERT_TRUE(sim.decoded_all_sent());
    ASSERT_TRUE(sim.on_command(sim.ctx->stop_streaming()));
    live = sim.delivered();
  }
  ASSERT_FALSE(live.empty());

  JournalCapture log;  // the replay's lines only
  const std::string mac = live.front()->_deviceMac;
  const auto replayed = replayed_batches(capture, mac);

  ASSERT_EQ(replayed.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_frame(*live[i], replayed[i]);
  }
  const auto lost = [](const auto& frame) { return frame->_lostPackageCount > 0; };
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), lost));
  // The replay's losses are told as the replay's, not as the live sensor's whose log they share.
  const std::size_t lost_lines = log.count_containing("MSG|LOST SAMPLE|MAC|" + mac + "|");
  EXPECT_GT(lost_lines, 0u);
  EXPECT_EQ(log.count_containing("|SOURCE|replay"), lost_lines);
}

// A simulated sensor's stream, its capture recorded, from its start to its stop.
struct RecordedStream {
  ScratchDir dir;
  std::filesystem::path capture = dir.file("live.bin");
  FrameList live;  // the batches delivered
};

const std::vector<std::string> MOTION_KINDS{"NTF_IMU", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO", "NTF_KAVRIN_QUAT",
                                            "NTF_KAVRIN_EULER"};
enum class StreamEnd { stop, lost_link };

// A simulated sensor that sends with `faults`.
SimDeviceOptions sending_with(sim::Faults faults) {
  SimDeviceOptions options;
  options.faults = std::move(faults);
  return options;
}

// Initialises `profile` with batches that span packages, with the kinds `switched_on` on besides what the
// init leaves on, streams it as `options` make the sensor while `drive` advances it, and ends the stream once
// what it sent is delivered: by its stop, or by its link lost as the worker then drains it.
void record_stream(RecordedStream& out, const char* profile, SimDeviceOptions options,
                   const std::vector<std::string>& switched_on, const std::function<void(SimDevice&)>& drive,
                   StreamEnd end = StreamEnd::stop) {
  SimDevice sim(profile, std::move(options));
  ASSERT_TRUE(sim.on_command(sim.ctx->init(5)));
  if (!switched_on.empty()) {
    SwitchMap switches = *sim.ctx->notify_map();
    for (const auto& key : switched_on) switches[key] = "ON";
    sim.ctx->set_notify_map(std::move(switches));
    sim.ctx->_buildNotifyDataFlag();
    // A QRV sensor takes the mask apart from its stream's start, as a parameter sets it.
    if (sim.ctx->getChipType() == BLEChipType::QRV) {
      ASSERT_TRUE(sim.on_command(sim.kavrin->set_subscription(std::uint64_t{sim.ctx->notifyDataFlag()})));
    }
  }
  sim.ctx->set_data_log(true, out.capture.string());
  ASSERT_TRUE(sim.on_command(sim.ctx->start_streaming()));
  drive(sim);
  ASSERT_TRUE(sim.decoded_all_sent());
  if (end == StreamEnd::stop) {
    ASSERT_TRUE(sim.on_command(sim.ctx->stop_streaming()));
  } else {
    sim.sensor->drop_link();
    sim.on_command(sim.ctx->drain_lost_stream());
  }
  out.live = sim.delivered();
}

// Streams `kind` to half a period past its package `last_sent`, a period at a time, each decoded before the
// next: the other kinds' packets of a whole run at once would overflow the raw queue. Half a period past the
// last package: the other kinds' packets that follow it are decoded after it.
void advance_past(SimDevice& sim, sim::StreamKind kind, std::uint64_t last_sent) {
  const auto period = sim.sensor->layout(kind).packet_period();
  for (std::uint64_t k = 0; k < last_sent; ++k) {
    sim.sensor->advance(period);
    ASSERT_TRUE(sim.decoded_all_sent());
  }
  sim.sensor->advance(period / 2);
  EXPECT_EQ(sim.sensor->packets_sent(kind), last_sent + 1);
}

// The capture replays to the batches delivered live and converts to a parsed row for each.
void expect_capture_gives_what_was_delivered(const RecordedStream& r, TimeBase time_base = TimeBase::compared) {
  ASSERT_FALSE(r.live.empty());
  const auto replayed = replayed_batches(r.capture, r.live.front()->_deviceMac);
  ASSERT_EQ(replayed.size(), r.live.size());
  for (std::size_t i = 0; i < r.live.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_frame(*r.live[i], replayed[i], time_base);
  }
  const auto converted = converted_rows(r.capture);
  ASSERT_EQ(converted.size(), r.live.size());
  for (std::size_t i = 0; i < r.live.size(); ++i) EXPECT_EQ(converted[i], converted_row(*r.live[i])) << "batch " << i;
}

// The last IMU packages before a stream's stop lost, on both families whose combined IMU batches join the
// acceleration, gyroscope and orientation sections: every combined batch carries all its channels and the
// stream's true lost count, live, replayed and converted alike.
TEST(CaptureReplay, CombinedImuBatchesAreWholeWhenTheLastPackagesBeforeTheStopAreLost) {
  constexpr int PACKETS = 24;
  // The sensor sends packages 0 to PACKETS within that many periods.
  const std::vector<std::uint64_t> lost_before_the_last[] = {{PACKETS - 1}, {PACKETS - 2, PACKETS - 1}};
  for (const char* profile : {"rfstar", "qrv-emg"}) {
    for (const auto& lost : lost_before_the_last) {
      SCOPED_TRACE(testing::Message() << profile << ", lost " << testing::PrintToString(lost));
      sim::Faults faults;
      faults.packets.kind = sim::StreamKind::imu;
      faults.packets.drop = {lost.begin(), lost.end()};
      std::size_t samples_per_packet = 0;
      RecordedStream r;
      record_stream(r, profile, sending_with(faults), MOTION_KINDS, [&](SimDevice& sim) {
        const auto layout = sim.sensor->layout(sim::StreamKind::imu);
        samples_per_packet = static_cast<std::size_t>(layout.samples_per_packet);
        sim.sensor->advance(layout.packet_period() * PACKETS);
        EXPECT_EQ(sim.sensor->packets_sent(sim::StreamKind::imu), PACKETS + 1u);
      });
      std::vector<std::size_t> totals;
      std::int64_t last_lost = -1;
      for (const auto& frame : r.live) {
        if (frame->_notifyKind != NotifyKind::NTF_IMU) continue;
        const auto& channels = frame->_channelSamples;
        ASSERT_EQ(channels.size(), static_cast<std::size_t>(frame->_channelCount));
        totals.resize(channels.size(), 0);
        for (std::size_t c = 0; c < channels.size(); ++c) {
          EXPECT_EQ(channels[c].size(), channels[0].size()) << "channel " << c;
          totals[c] += channels[c].size();
        }
        last_lost = frame->_lostPackageCount;
      }
      ASSERT_FALSE(totals.empty()) << "no combined IMU batch";
      // Every package sent, the lost ones as placeholders.
      EXPECT_EQ(totals, std::vector<std::size_t>(totals.size(), (PACKETS + 1) * samples_per_packet));
      EXPECT_EQ(last_lost, static_cast<std::int64_t>(lost.size()));
      expect_capture_gives_what_was_delivered(r);
    }
  }
}

// An impedance stream's first package arrives behind the next two and the stream stops before the fourth: the
// package is counted as lost after the kind's last batch went out, and a last batch without samples tells it,
// live, replayed and converted alike.
TEST(CaptureReplay, ALossCountedAfterTheLastImpedanceBatchReachesTheApplicationReplayAndConversion) {
  sim::Faults faults;
  faults.packets.kind = sim::StreamKind::impedance;
  RecordedStream r;
  record_stream(r, "rfstar", sending_with(faults), {}, [&](SimDevice& sim) {
    const auto period = sim.sensor->layout(sim::StreamKind::impedance).packet_period();
    // Package 0 held back past package 2, then the stream runs until just before package 3.
    sim::Faults late = faults;
    late.packets.delay[0] = std::chrono::duration_cast<std::chrono::milliseconds>(period * 2) + 10ms;
    sim.sensor->set_faults(late);
    sim.sensor->advance(period * 2 + 20ms);
    EXPECT_EQ(sim.sensor->packets_sent(sim::StreamKind::impedance), 3u);
  });
  std::vector<std::size_t> samples;
  std::vector<std::int64_t> lost;
  for (const auto& frame : r.live) {
    if (frame->_notifyKind != NotifyKind::NTF_IMPEDANCE && frame->_notifyKind != NotifyKind::NTF_IMPEDANCE_EXT) continue;
    samples.push_back(frame->_channelSamples.empty() ? 0 : frame->_channelSamples[0].size());
    lost.push_back(frame->_lostPackageCount);
  }
  EXPECT_EQ(samples, (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(lost, (std::vector<std::int64_t>{0, 0, 1}));
  expect_capture_gives_what_was_delivered(r);
}

// Gesture packages 20 to 140 never sent, on both EMG families, and impedance packages 5 to 106 on an RFSTAR
// sensor whose EEG flows: the run of packages after the jump confirms it, every package that came reaches the
// application once and in order, the gap counted where the family counts losses (not the older EMG sensors),
// and the EEG rows decoded
// after them carry the new impedance values; the capture replays and converts to the same, whether the
// stream stops or its link is lost.
struct JumpCase {
  const char* name;
  const char* profile;
  sim::StreamKind kind;
  std::uint64_t first_missing, last_missing, last_sent;
  std::int64_t lost;  // told by the kind's last batch
};
const JumpCase JUMP_CASES[] = {
    {"QrvEmg", "qrv-emg", sim::StreamKind::gesture, 20, 140, 150, 121},
    {"QrvVelmo", "qrv-velmo", sim::StreamKind::gesture, 20, 140, 150, 0},
    {"Rfstar", "rfstar", sim::StreamKind::impedance, 5, 106, 116, 102},
};
void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(StreamEnd end, std::ostream* os) { *os << (end == StreamEnd::stop ? "Stopped" : "LinkLost"); }
// A case per sensor and way the stream ends: each streams a few thousand packages, too long under the
// sanitizers for one case to hold them all.
class PackagesAfterAJumpBeyondTheWindowOfTheKindsReadWhole
    : public testing::TestWithParam<std::tuple<JumpCase, StreamEnd>> {};

TEST_P(PackagesAfterAJumpBeyondTheWindowOfTheKindsReadWhole, ReachTheApplicationReplayAndConversion) {
  const JumpCase& c = std::get<0>(GetParam());
  const StreamEnd end = std::get<1>(GetParam());
  const bool gesture = c.kind == sim::StreamKind::gesture;
  SimDeviceOptions sensor;
  sensor.faults.packets.kind = c.kind;
  for (auto k = c.first_missing; k <= c.last_missing; ++k) sensor.faults.packets.drop.insert(k);
  // At the sensor's package a second, reaching the run after the jump would take two minutes of its other
  // kinds' batches; at eight a second a few EEG packages still lie between two impedance packages.
  if (!gesture) sensor.edit_profile = [](sim::Profile& p) { p.impedance_rate = 8.0; };
  std::vector<std::uint64_t> sent;  // the packages that came
  for (std::uint64_t k = 0; k <= c.last_sent; ++k)
    if (k < c.first_missing || k > c.last_missing) sent.push_back(k);
  std::vector<double> expected_values;  // of what came: the gesture's raw code, channel 0's impedance
  RecordedStream r;
  record_stream(
      r, c.profile, std::move(sensor), gesture ? std::vector<std::string>{"NTF_GEST"} : std::vector<std::string>{},
      [&](SimDevice& sim) {
        const auto layout = sim.sensor->layout(c.kind);
        advance_past(sim, c.kind, c.last_sent);
        const auto& source = sim.sensor->source();
        for (const auto k : sent) {
          const auto first = k * static_cast<std::uint64_t>(layout.samples_per_packet);
          expected_values.push_back(gesture ? source.gesture(first).raw_code
                                            : static_cast<double>(source.impedance(0, first).impedance));
        }
      },
      end);
  std::vector<double> values;
  std::int64_t lost = -1;
  double eeg_impedance_last = -1;
  for (const auto& frame : r.live) {
    const auto kind = frame->_notifyKind;
    if (kind == NotifyKind::NTF_EEG && !frame->_channelSamples.empty() && !frame->_channelSamples[0].empty())
      eeg_impedance_last = frame->_channelSamples[0].back()._impedance;
    const bool of_the_kind = gesture ? kind == NotifyKind::NTF_GEST
                                     : kind == NotifyKind::NTF_IMPEDANCE || kind == NotifyKind::NTF_IMPEDANCE_EXT;
    if (!of_the_kind) continue;
    for (const auto& sample : frame->_channelSamples.at(0))
      values.push_back(gesture ? static_cast<double>(sample._rawData) : sample._data);
    lost = frame->_lostPackageCount;
  }
  EXPECT_EQ(values, expected_values);
  EXPECT_EQ(lost, c.lost);
  if (!gesture) {
    EXPECT_EQ(eeg_impedance_last, expected_values.back()) << "the EEG rows after the last impedance package";
  }
  expect_capture_gives_what_was_delivered(r);
}
INSTANTIATE_TEST_SUITE_P(
    CaptureReplay, PackagesAfterAJumpBeyondTheWindowOfTheKindsReadWhole,
    testing::Combine(testing::ValuesIn(JUMP_CASES), testing::Values(StreamEnd::stop, StreamEnd::lost_link)),
    [](const auto& p) {
      return testing::PrintToString(std::get<0>(p.param)) + "_" + testing::PrintToString(std::get<1>(p.param));
    });

// A capture whose every record is stamped 0, as its writer stamps them while its clock reads 1970, replays and
// converts to the batches delivered live, in a time base of 1970.
TEST(CaptureReplay, ACaptureStampedZeroThroughoutGivesWhatWasDelivered) {
  RecordedStream r;
  record_stream(r, "rfstar", {}, {}, [](SimDevice& sim) { sim.sensor->advance(50ms); });
  r.dir.write(r.capture.filename().string(), ts::test::restamped(ts::test::read_file(r.capture), 0));
  expect_capture_gives_what_was_delivered(r, TimeBase::ignored);
}

// A capture damaged mid-way, or cut at its end: every intact packet is replayed, and converted, as from the intact
// capture, and the answer and the conversion tell each stretch not read with its offset and bytes.
struct ReplayDamageCase {
  std::string name;
  std::size_t at;          // the packet the damage lies before, or is (PACKETS: the end)
  ts::test::Bytes inserted;
  std::size_t flip_byte;   // of the packet's header, changed by flip_mask
  std::uint8_t flip_mask;
  std::size_t cut;         // bytes cut off the file's end
  struct Told {
    std::size_t packet;   // where the stretch begins: the bytes inserted before this packet, or the packet
    std::uint64_t after;  // bytes past that
    std::uint64_t bytes, records;
  };
  std::vector<Told> told;
  std::size_t packets_handed;  // packets replayed
};

constexpr std::size_t DAMAGE_PACKETS = 12;

class CaptureReplayOfDamage : public testing::TestWithParam<ReplayDamageCase> {};

TEST_P(CaptureReplayOfDamage, EveryIntactPacketIsReplayedAndConvertedAndEveryStretchNotReadIsTold) {
  const ReplayDamageCase& c = GetParam();
  ts::test::Bytes capture = concat({config_at(T0), event_at(T0 + 1, "stream_start")});
  std::vector<std::uint64_t> offsets;  // of each packet in the damaged capture, then its end
  for (std::size_t i = 0; i <= DAMAGE_PACKETS; ++i) {
    if (i == c.at) capture = concat({capture, c.inserted});
    offsets.push_back(capture.size());
    if (i == DAMAGE_PACKETS) break;
    auto packet = data_at(T0 + 10 * (i + 1), static_cast<int>(i + 1), static_cast<int>(i + 1));
    if (i == c.at && c.flip_mask != 0) packet[c.flip_byte] ^= c.flip_mask;
    capture = concat({capture, packet});
  }
  capture.resize(capture.size() - c.cut);
  std::vector<ts::CaptureDamage> expected;
  std::string expected_text;
  for (const auto& t : c.told) {
    expected.push_back({offsets[t.packet] - (t.packet == c.at ? c.inserted.size() : 0) + t.after, t.bytes, t.records});
    expected_text += told(expected.back());
  }
  std::vector<int> intact;  // the values of the packets left intact
  for (std::size_t i = 0; i < DAMAGE_PACKETS; ++i) {
    const bool damaged = (i == c.at && c.flip_mask != 0) || (c.cut > 0 && i + 1 == DAMAGE_PACKETS);
    if (!damaged) intact.push_back(static_cast<int>(i + 1));
  }

  ReplayFixture f;
  const auto path = f.dir.write("c.bin", capture);
  const WireRecord answer = f.replay(path);
  EXPECT_EQ(answer["result"], fmt::format("OK: replayed {} packets (skipped 0){}", c.packets_handed, expected_text));
  std::vector<int> values;
  std::vector<std::vector<std::string>> rows;
  for (const auto& frame : f.frames(answer["published_data_msgs"].get<std::size_t>())) {
    for (const auto& sample : frame.channelSamples().at(0)) values.push_back(sample._rawData);
    rows.push_back(converted_row(frame));
  }
  EXPECT_EQ(values, intact);
  const auto converted = capture_export::table_export(path.string());
  EXPECT_EQ(converted.damage, expected);
  EXPECT_EQ(parsed_rows(converted.csv_path), rows);
}

INSTANTIATE_TEST_SUITE_P(
    CaptureReplay, CaptureReplayOfDamage,
    testing::Values(
        ReplayDamageCase{"15_zeros_mid_capture", 6, ts::test::Bytes(15, 0), 0, 0, 0, {{6, 0, 15, 0}}, DAMAGE_PACKETS},
        ReplayDamageCase{"38_zeros_mid_capture", 6, ts::test::Bytes(38, 0), 0, 0, 0, {{6, 0, 38, 0}}, DAMAGE_PACKETS},
        ReplayDamageCase{"39_zeros_mid_capture", 6, ts::test::Bytes(39, 0), 0, 0, 0, {{6, 0, 39, 3}}, DAMAGE_PACKETS},
        ReplayDamageCase{"1000_zeros_mid_capture", 6, ts::test::Bytes(1000, 0), 0, 0, 0, {{6, 0, 1000, 0}},
                         DAMAGE_PACKETS},
        ReplayDamageCase{"19_zeros_at_the_end", DAMAGE_PACKETS, ts::test::Bytes(19, 0), 0, 0, 0,
                         {{DAMAGE_PACKETS, 0, 13, 1}, {DAMAGE_PACKETS, 13, 6, 0}}, DAMAGE_PACKETS},
        ReplayDamageCase{"garbage_mid_capture", 6, ts::test::Bytes(40, 0xEE), 0, 0, 0, {{6, 0, 40, 0}}, DAMAGE_PACKETS},
        // A length beyond the limit, and one a byte past the packet: each costs the packet alone.
        ReplayDamageCase{"length_beyond_the_limit", 6, {}, 12, 0x10, 0, {{6, 0, 17, 0}}, DAMAGE_PACKETS - 1},
        ReplayDamageCase{"length_one_more", 6, {}, 9, 0x01, 0, {{6, 0, 17, 0}}, DAMAGE_PACKETS - 1},
        ReplayDamageCase{"packet_cut_at_the_end", DAMAGE_PACKETS - 1, {}, 0, 0, 3, {{DAMAGE_PACKETS - 1, 0, 14, 0}},
                         DAMAGE_PACKETS - 1},
        ReplayDamageCase{"packet_duplicated", 6, data_at(T0 + 70, 7, 7), 0, 0, 0, {}, DAMAGE_PACKETS + 1}),
    [](const auto& param) { return param.param.name; });

// A radio fade that keeps the link: a sensor's packages of one kind never sent for a while, one after it
// sent behind its successor. Every package that came reaches the application once and in order, the gap
// counted where the family counts losses, and the capture replays and converts to the same.
struct FadeCase {
  const char* name;
  const char* profile;
  sim::StreamKind kind;
  std::uint64_t first_missing, last_missing, last_sent;
  std::optional<std::uint64_t> sent_behind_its_successor;
  std::int64_t lost;  // told by the kind's last batch
};

class PackagesAfterAFade : public testing::TestWithParam<FadeCase> {};

TEST_P(PackagesAfterAFade, ReachTheApplicationReplayAndConversionOnceInOrder) {
  const auto& c = GetParam();
  const bool gesture = c.kind == sim::StreamKind::gesture;
  sim::Faults faults;
  faults.packets.kind = c.kind;
  for (auto k = c.first_missing; k <= c.last_missing; ++k) faults.packets.drop.insert(k);
  if (c.sent_behind_its_successor) faults.packets.swap_with_next.insert(*c.sent_behind_its_successor);
  std::vector<std::int64_t> expected;  // of what came, in the order sent: the raw gesture code, else channel 0's value
  RecordedStream r;
  record_stream(r, c.profile, sending_with(faults), gesture ? std::vector<std::string>{"NTF_GEST"} : std::vector<std::string>{},
                [&](SimDevice& sim) {
                  const auto layout = sim.sensor->layout(c.kind);
                  advance_past(sim, c.kind, c.last_sent);
                  const auto& source = sim.sensor->source();
                  const auto spp = static_cast<std::uint64_t>(layout.samples_per_packet);
                  const int channel = std::countr_zero(layout.channel_mask);
                  for (std::uint64_t k = 0; k <= c.last_sent; ++k) {
                    if (k >= c.first_missing && k <= c.last_missing) continue;
                    if (gesture) {
                      expected.push_back(source.gesture(k * spp).raw_code);  // one gesture per package
                      continue;
                    }
                    for (std::uint64_t s = k * spp; s < (k + 1) * spp; ++s)
                      expected.push_back(source.value(c.kind, channel, s, layout.enc).raw);
                  }
                });
  const NotifyKind kind = gesture                         ? NotifyKind::NTF_GEST
                          : c.kind == sim::StreamKind::eeg ? NotifyKind::NTF_EEG
                                                           : NotifyKind::NTF_EMG;
  std::vector<std::int64_t> values;
  std::int64_t lost = -1;
  for (const auto& frame : r.live) {
    if (frame->_notifyKind != kind) continue;
    for (const auto& sample : frame->_channelSamples.at(0))
      if (!sample._isLost) values.push_back(sample._rawData);
    lost = frame->_lostPackageCount;
  }
  EXPECT_EQ(values, expected);
  EXPECT_EQ(lost, c.lost);
  expect_capture_gives_what_was_delivered(r);
}

const FadeCase FADES[] = {
    // The older EMG sensors' one-byte index goes round within the fade; they count no losses.
    {"OlderEmgSensorEmg", "qrv-velmo", sim::StreamKind::emg, 20, 218, 262, std::nullopt, 0},
    {"OlderEmgSensorGestures", "qrv-velmo", sim::StreamKind::gesture, 20, 218, 262, std::nullopt, 0},
    {"RfstarEeg", "rfstar", sim::StreamKind::eeg, 20, 139, 160, 141, 120},
    {"NewerEmgSensorEmg", "qrv-emg", sim::StreamKind::emg, 20, 139, 160, 141, 120},
    {"NewerEmgSensorGestures", "qrv-emg", sim::StreamKind::gesture, 20, 139, 160, 141, 120},
};

INSTANTIATE_TEST_SUITE_P(CaptureReplay, PackagesAfterAFade, testing::ValuesIn(FADES),
                         [](const testing::TestParamInfo<FadeCase>& fade) { return std::string(fade.param.name); });

}  // namespace
}  // namespace sensor::test
