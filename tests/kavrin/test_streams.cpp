// Stream switching, the data notification handlers and the stream time marks, against the scripted
// client and the simulated sensors.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sensor/kavrin/errors.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "tests/kavrin/sim_harness.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::kavrin::test {
namespace {

using sensor::test::JournalCapture;
using trace_store::BIN_RECORD_DATA;

// Collects the first-packet delays reported by one protocol object.
struct DelayLog {
  explicit DelayLog(Kavrin& k) {
    k.set_on_first_packet_delay([this](std::uint32_t delay) {
      std::lock_guard lock(mutex);
      delays.push_back(delay);
    });
  }
  std::vector<std::uint32_t> get() const {
    std::lock_guard lock(mutex);
    return delays;
  }
  mutable std::mutex mutex;
  std::vector<std::uint32_t> delays;
};

std::vector<Bytes> drain(Kavrin::RawQueue& q) {
  std::vector<Bytes> out;
  while (auto p = q.try_pop()) out.push_back(std::move(*p));
  return out;
}

// Returns once the protocol loop has run everything posted to it so far (the sensor's notifications).
void settle(SimHarness& h) {
  auto noop = []() -> asio::awaitable<void> { co_return; };
  run_blocking(h.protocol.loop(), noop());
}

std::vector<Bytes> payloads(const std::vector<trace_store::PreciseBinRecord>& records) {
  std::vector<Bytes> out;
  for (const auto& r : records) out.push_back(r.payload);
  return out;
}

// ---- stream switching ----

TEST(KavrinStreams, SubscriptionFramesCarryTheMaskLowByteFirst) {
  struct Case {
    std::uint64_t mask;
    Bytes frame;
  };
  const Case cases[] = {
      {0, bytes({0x4F, 0x00, 0x00, 0x00, 0x00})},
      {static_cast<std::uint32_t>(DataSubscription::ALL), bytes({0x4F, 0xFF, 0xFF, 0xFF, 0xFF})},
      {DataSubscription::DNF_EEG | DataSubscription::DNF_ECG, bytes({0x4F, 0x00, 0x00, 0x03, 0x00})},
      {(std::uint64_t{1} << 32) | 1, bytes({0x4F, 0x01, 0x00, 0x00, 0x00})},  // only the low 32 bits go out
  };
  Harness h;
  h.connect();
  for (const Case& c : cases) {
    h.reply(Command::SET_DATA_NOTIF_SWITCH, {ok_reply(Command::SET_DATA_NOTIF_SWITCH, bytes({0x01}))});
    EXPECT_EQ(h.call(h.kavrin->set_subscription(c.mask)), bytes({0x01}));
    EXPECT_EQ(h.client().writes().back().frame, c.frame);
  }
  // Without a gate nothing is armed; without the mark the time marks stay untouched.
  EXPECT_FALSE(h.client().gate_expectation());
  EXPECT_EQ(h.kavrin->stream_start_wall_ms(), 0);
  EXPECT_FALSE(h.kavrin->await_first_packet());
  EXPECT_EQ(h.capture.of_type(BIN_RECORD_CMD_SEND).size(), std::size(cases));
}

TEST(KavrinStreams, SubscriptionWithoutAnswerOrWriteGivesNothing) {
  Harness h(BLEChipType::QRV, quick_timings());
  h.connect();
  EXPECT_EQ(h.call(h.kavrin->set_subscription(0x80, {}, true)), std::nullopt);  // no reply
  EXPECT_TRUE(h.kavrin->await_first_packet());  // the write went out: the mark stands

  Harness failing(BLEChipType::QRV, quick_timings());
  failing.connect();
  failing.edit([](Script& s) { s.writes[0x4F] = Step::fail; });
  EXPECT_EQ(failing.call(failing.kavrin->set_subscription(0x80, {}, true)), std::nullopt);
  EXPECT_FALSE(failing.kavrin->await_first_packet());
  EXPECT_TRUE(failing.capture.of_type(BIN_RECORD_CMD_SEND).empty());
}

// A universal stream's switch finds its answer behind the stream's data: it outwaits an ordinary command
// asked after it, which gives up first, and takes the answer that comes after that.
TEST(KavrinStreams, TheStreamSwitchWaitsForItsAnswerBeyondAnOrdinaryCommandsBound) {
  Timings t = roomy_timings();
  t.reply = 150ms;
  Harness h(BLEChipType::QRV, t);
  h.connect();
  auto switched = std::async(std::launch::async, [&] { return h.call(h.kavrin->switch_subscription(0)); });
  // Recorded on the protocol loop in the same turn that starts the switch's wait, so the command below
  // begins its own wait later.
  ASSERT_TRUE(eventually([&] { return !h.capture.of_type(BIN_RECORD_CMD_SEND).empty(); }));
  EXPECT_THROW(h.call(h.kavrin->get_battery_level()), ResponseTimeoutError);
  h.client().notify(std::string(kCmdChar), ok_reply(Command::SET_DATA_NOTIF_SWITCH, bytes({0x01})));
  EXPECT_EQ(switched.get(), bytes({0x01}));
  EXPECT_EQ(h.client().writes().front().frame, bytes({0x4F, 0x00, 0x00, 0x00, 0x00}));
}

TEST(KavrinStreams, EachSwitchArmsTheGateForItsOwnOperation) {
  Harness h;
  h.connect();
  auto gate = [] { return std::make_shared<duver::SyncWriteGate>(1); };
  auto expectation = [&] { return *h.client().gate_expectation(); };

  h.reply(Command::SET_DATA_NOTIF_SWITCH, {ok_reply(Command::SET_DATA_NOTIF_SWITCH)});
  h.call(h.kavrin->set_subscription(1, gate()));
  EXPECT_EQ(expectation().operation, "write");
  EXPECT_EQ(expectation().command, std::optional<std::uint8_t>(0x4F));

  h.call(h.kavrin->start_streaming(h.raw, gate()));
  EXPECT_EQ(expectation().operation, "start_notify");
  EXPECT_FALSE(expectation().command);

  h.call(h.kavrin->stop_streaming(gate()));
  EXPECT_EQ(expectation().operation, "stop_notify");
}

TEST(KavrinStreams, StartAfterFinaliseOpensANewCapture) {
  Harness h;
  h.connect();
  const auto first = h.kavrin->capture_path();
  ASSERT_TRUE(first);
  h.call(h.kavrin->start_streaming(h.raw));  // records into the open capture
  EXPECT_EQ(h.kavrin->capture_path(), first);
  EXPECT_EQ(h.capture.events(), (std::vector<std::string>{"connect", "stream_start"}));
  h.call(h.kavrin->stop_streaming());
  h.kavrin->finalize_trace_store();
  EXPECT_FALSE(std::filesystem::exists(*first));

  h.call(h.kavrin->start_streaming(h.raw));
  ASSERT_TRUE(h.kavrin->capture_path());
  EXPECT_EQ(h.capture.events(), std::vector<std::string>{"stream_start"});  // a capture of its own
}

TEST(KavrinStreamsSim, QrvStartsAndStopsByNotification) {
  SimHarness h("qrv-emg");
  h.connect();
  ASSERT_TRUE(h.call(h.kavrin->set_subscription(DataSubscription::ALL)));
  DelayLog delays(*h.kavrin);
  h.call(h.kavrin->start_streaming(h.raw));
  EXPECT_TRUE(h.sensor->streaming());

  // The event carries the back end's send stamps of the notification switch.
  auto client = h.kavrin->client();
  const auto start = h.capture.of_type(BIN_RECORD_EVENT).back();
  EXPECT_EQ(std::string(start.payload.begin(), start.payload.end()), "stream_start");
  EXPECT_EQ(static_cast<std::int64_t>(start.ts_ms), client->last_write_wall_ms());
  EXPECT_EQ(start.perf_ns, std::optional<std::uint64_t>(static_cast<std::uint64_t>(*client->last_write_perf_ns())));
  EXPECT_EQ(h.kavrin->stream_start_wall_ms(), static_cast<std::int64_t>(start.ts_ms));

  h.sensor->advance(200ms);
  settle(h);
  const auto data = h.capture.of_type(BIN_RECORD_DATA);
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(drain(*h.raw), payloads(data));
  EXPECT_EQ(delays.get().size(), 1u);

  h.call(h.kavrin->stop_streaming());
  EXPECT_FALSE(h.sensor->streaming());
  EXPECT_EQ(h.events(), (std::vector<std::string>{"connect", "stream_start", "stream_stop"}));
}

TEST(KavrinStreamsSim, SharedGateHoldsEachStartUntilAllArrive) {
  SimHarness first("qrv-emg"), second("qrv-velmo");
  for (SimHarness* h : {&first, &second}) {
    h->connect();
    ASSERT_TRUE(h->call(h->kavrin->set_subscription(DataSubscription::ALL)));
  }
  auto gate = std::make_shared<duver::SyncWriteGate>(2, 20s);
  auto start = [gate](SimHarness& h) { h.call(h.kavrin->start_streaming(h.raw, gate)); };
  auto started = std::async(std::launch::async, start, std::ref(first));
  EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);  // held at the gate
  EXPECT_FALSE(first.sensor->streaming());
  start(second);
  started.get();
  EXPECT_TRUE(first.sensor->streaming());
  EXPECT_TRUE(second.sensor->streaming());
  EXPECT_TRUE(gate->is_open());
}

TEST(KavrinStreamsSim, FailedStopNamesTheDeviceAndRecordsNothing) {
  SimHarness h("qrv-emg");
  h.connect();
  h.call(h.kavrin->start_streaming(h.raw));
  sim::Faults faults;
  faults.refuse_notify = true;
  h.sensor->set_faults(faults);
  try {
    h.call(h.kavrin->stop_streaming());
    ADD_FAILURE() << "stopped";
  } catch (const StreamError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("Stop streaming {} fail: notification switch refused: {}",
                                                 h.sensor->profile().name, sim::data_char(sim::ChipFamily::QRV)));
  }
  EXPECT_EQ(h.events(), (std::vector<std::string>{"connect", "stream_start"}));
}

TEST(KavrinStreamsSim, RfstarStartsBySubscriptionAndTimesTheFirstDataFrame) {
  SimHarness h("rfstar");
  h.connect();
  DelayLog delays(*h.kavrin);
  std::vector<Bytes> data_frames;
  // Stands in for the stream parser: routes the answers (whole 0xAA frames: AA n payload crc crc),
  // keeps the data notifications.
  auto route_answers = [&] {
    while (auto note = h.raw->try_pop()) {
      const Bytes& n = *note;
      if (n[0] == 0xAA && n.size() == n[1] + 4u)
        h.call(h.kavrin->async_on_cmd_response(Bytes(n.begin() + 2, n.end() - 2)));
      else
        data_frames.push_back(std::move(*note));
    }
  };
  const auto mask = static_cast<std::uint32_t>(DataSubscription::ALL);
  const auto before_start = std::chrono::steady_clock::now();
  auto started = std::async(std::launch::async, [&] { return h.call(h.kavrin->set_subscription(mask, {}, true)); });
  while (started.wait_for(5ms) != std::future_status::ready) route_answers();
  EXPECT_EQ(started.get(), Bytes{});  // answered, inside the data stream
  EXPECT_TRUE(h.sensor->streaming());
  // The answer was a notification after the mark, yet the measurement still waits for data.
  EXPECT_TRUE(h.kavrin->await_first_packet());
  EXPECT_TRUE(delays.get().empty());
  EXPECT_TRUE(h.events() == std::vector<std::string>{"connect"});  // no stream events for this family

  std::this_thread::sleep_for(30ms);
  h.sensor->advance(100ms);
  ASSERT_TRUE(eventually([&] { return !delays.get().empty(); }));
  // The delay runs from the start's mark to the first packet, both between these two instants (in whole
  // wall-clock milliseconds).
  const auto since_start =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before_start);
  ASSERT_EQ(delays.get().size(), 1u);
  EXPECT_GE(delays.get()[0], 30u);
  EXPECT_LE(delays.get()[0], static_cast<std::uint32_t>(since_start.count()) + 2u);
  settle(h);  // the delay is reported before the packet is queued
  route_answers();
  ASSERT_FALSE(data_frames.empty());
  EXPECT_EQ(data_frames[0][0], 0x55);

  auto stopped = std::async(std::launch::async, [&] { return h.call(h.kavrin->set_subscription(0)); });
  while (stopped.wait_for(5ms) != std::future_status::ready) route_answers();
  EXPECT_EQ(stopped.get(), Bytes{});
  EXPECT_FALSE(h.sensor->streaming());
}

// ---- time marks ----

TEST(KavrinTimeMarks, FirstPacketDelayModulo32Bits) {
  struct Case {
    std::int64_t start;
    std::uint32_t arrival;
    std::uint32_t delay;
  };
  const std::int64_t s = 1700000000123;
  const Case cases[] = {
      {s, static_cast<std::uint32_t>(s + 333), 333},
      {(std::int64_t{7} << 32) + (std::int64_t{1} << 32) - 296, 200, 496},  // the 32-bit clock wrapped
      {s, static_cast<std::uint32_t>(s), 0},
  };
  for (const Case& c : cases) {
    Harness h;
    DelayLog delays(*h.kavrin);
    JournalCapture journal;
    h.kavrin->_note_raw_packet_arrival(5);  // before the mark: not measured
    EXPECT_TRUE(delays.get().empty());
    h.kavrin->_note_stream_start_ts(c.start);
    h.kavrin->_note_raw_packet_arrival(c.arrival);
    h.kavrin->_note_raw_packet_arrival(c.arrival + 10);  // once per mark
    EXPECT_EQ(delays.get(), std::vector<std::uint32_t>{c.delay});
    EXPECT_EQ(journal.count_containing(fmt::format("[Kavrin] first packet delay: {}ms (start ts {})", c.delay,
                                                   static_cast<std::uint32_t>(c.start))),
              1u);
  }
}

TEST(KavrinTimeMarks, HandlersMeasureRecordAndQueue) {
  for (BLEChipType chip : {BLEChipType::QRV, BLEChipType::RFSTAR}) {
    SCOPED_TRACE(static_cast<int>(chip));
    Harness h(chip);
    h.edit([](Script& s) { s.notify_perf_ns = 42424242; });
    h.connect();
    if (chip == BLEChipType::QRV) h.call(h.kavrin->start_streaming(h.raw));
    DelayLog delays(*h.kavrin);
    h.kavrin->_note_stream_start_ts(1700000000000);
    const Bytes answer = bytes({0xAA, 0x02, 0x00, 0x4F, 0x11, 0x22});
    const Bytes packet = bytes({0x55, 0x03, 0x08, 0x01, 0x02, 0x33, 0x44});
    h.client().notify(std::string(kDataChar), answer);
    h.client().notify(std::string(kDataChar), packet);
    ASSERT_TRUE(eventually([&] { return h.raw->size() == 2; }));
    EXPECT_EQ(drain(*h.raw), (std::vector<Bytes>{answer, packet}));
    // Only the universal stream carries answers; a notification stream's every packet is data.
    EXPECT_EQ(delays.get().size(), 1u);
    EXPECT_EQ(h.kavrin->await_first_packet(), false);
    // A packet reaches the parse loop first and the capture right after.
    ASSERT_TRUE(eventually([&] { return h.capture.of_type(BIN_RECORD_DATA).size() == 2; }));
    const auto data = h.capture.of_type(BIN_RECORD_DATA);
    EXPECT_EQ(payloads(data), (std::vector<Bytes>{answer, packet}));
    for (const auto& r : data) EXPECT_EQ(r.perf_ns, std::optional<std::uint64_t>(42424242));
  }
}

TEST(KavrinTimeMarks, UniversalAnswerIsNotTheFirstPacket) {
  Harness h(BLEChipType::RFSTAR);
  h.connect();
  DelayLog delays(*h.kavrin);
  h.kavrin->_note_stream_start_ts(1700000000000);
  h.client().notify(std::string(kDataChar), bytes({0xAA, 0x02, 0x00, 0x4F, 0x11, 0x22}));
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 1; }));
  EXPECT_TRUE(h.kavrin->await_first_packet());
  EXPECT_TRUE(delays.get().empty());
}

// Runs `step` on the harness's protocol loop and waits for it.
template <class Step>
void on_protocol_loop(Harness& h, Step step) {
  run_blocking(h.protocol.loop(), [](Step f) -> asio::awaitable<void> {
    f();
    co_return;
  }(std::move(step)));
}

// A stream's first packets can come before its start's write has completed: the first of them stamped at or
// after the write's stamp gives the delay, as a replay of the capture finds it; one stamped before does not.
TEST(KavrinTimeMarks, PacketsBeforeTheMarkCountFromTheStartsWrite) {
  Harness h(BLEChipType::RFSTAR);
  h.connect();
  DelayLog delays(*h.kavrin);
  const Bytes packet = bytes({0x55, 0x03, 0x08, 0x01, 0x02, 0x33, 0x44});
  on_protocol_loop(h, [&] { h.kavrin->_begin_start_arrivals(); });
  h.client().notify(std::string(kDataChar), packet);
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 1; }));
  // The write is stamped between the two packets, each on its own millisecond.
  std::this_thread::sleep_for(5ms);
  const std::int64_t write_ts = wall_now_ms();
  std::this_thread::sleep_for(5ms);
  h.client().notify(std::string(kDataChar), packet);
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 2; }));
  on_protocol_loop(h, [&] { h.kavrin->_note_stream_start_ts(write_ts); });
  const auto data = h.capture.of_type(BIN_RECORD_DATA);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_LT(static_cast<std::int64_t>(data[0].ts_ms), write_ts);
  EXPECT_EQ(delays.get(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(data[1].ts_ms - write_ts)});
  EXPECT_FALSE(h.kavrin->await_first_packet());

  // Both packets stamped before the write: the next packet gives the delay.
  on_protocol_loop(h, [&] { h.kavrin->_begin_start_arrivals(); });
  h.client().notify(std::string(kDataChar), packet);
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 3; }));
  on_protocol_loop(h, [&] { h.kavrin->_note_stream_start_ts(wall_now_ms() + 60'000); });
  EXPECT_EQ(delays.get().size(), 1u);
  EXPECT_TRUE(h.kavrin->await_first_packet());
}

// The packets that come while a start's write is in flight are recorded after the start's mark, whatever
// other record (a battery poll's) is written meanwhile: a replay decodes them in the stream the start
// began, as live. A start that ends without a mark records them when it ends.
TEST(KavrinTimeMarks, PacketsOfAStartsWriteAreRecordedAfterItsMark) {
  const Bytes first = bytes({0x55, 0x03, 0x08, 0x01, 0x02, 0x33, 0x44});
  const Bytes second = bytes({0x55, 0x03, 0x08, 0x02, 0x02, 0x33, 0x45});
  const Bytes poll = bytes({0x08});
  const Bytes start = bytes({0x4F, 0x80, 0x00, 0x00, 0x80});
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "failed");
    Harness h(BLEChipType::RFSTAR);
    h.connect();
    on_protocol_loop(h, [&] { h.kavrin->_begin_start_arrivals(); });
    h.client().notify(std::string(kDataChar), first);
    ASSERT_TRUE(eventually([&] { return h.raw->size() == 1; }));
    on_protocol_loop(h, [&] { h.kavrin->_write_bin_record(trace_store::BIN_RECORD_CMD_SEND, poll); });
    h.client().notify(std::string(kDataChar), second);
    ASSERT_TRUE(eventually([&] { return h.raw->size() == 2; }));
    on_protocol_loop(h, [&] {
      if (!marked) return h.kavrin->_end_start_window();
      h.kavrin->_note_stream_start_ts(h.kavrin->_write_bin_record(trace_store::BIN_RECORD_CMD_SEND, start));
    });
    std::vector<Bytes> recorded;
    for (const auto& r : h.capture.records()) {
      if (r.record_type == BIN_RECORD_DATA || r.record_type == trace_store::BIN_RECORD_CMD_SEND) recorded.push_back(r.payload);
    }
    const std::vector<Bytes> expected =
        marked ? std::vector<Bytes>{poll, start, first, second} : std::vector<Bytes>{poll, first, second};
    EXPECT_EQ(recorded, expected);
  }
}

// ---- the worker's end ----

// The worker's end keeps the capture on the protocol loop: every data packet handed on is in it, those a start's
// write held back included, and none is handed on after; an answer in the universal stream still reaches its
// command.
TEST(KavrinKeep, AKeptCaptureHoldsEveryPacketHandedOnAndNoDataIsHandedOnAfter) {
  const Bytes held = bytes({0x55, 0x03, 0x08, 0x01, 0x02, 0x33, 0x44});
  const Bytes late = bytes({0x55, 0x03, 0x08, 0x02, 0x02, 0x33, 0x45});
  const Bytes answer = bytes({0xAA, 0x02, 0x00, 0x4F, 0x11, 0x22});
  Harness h(BLEChipType::RFSTAR);
  h.connect();
  on_protocol_loop(h, [&] { h.kavrin->_begin_start_arrivals(); });
  h.client().notify(std::string(kDataChar), held);
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 1; }));
  std::optional<std::filesystem::path> kept;
  on_protocol_loop(h, [&] { kept = h.kavrin->keep_capture(); });
  ASSERT_TRUE(kept);
  const auto delivered = h.client().events().size();
  h.client().notify(std::string(kDataChar), late);
  // Its delivery has begun on the protocol loop: the answer's comes after it there.
  ASSERT_TRUE(eventually([&] { return h.client().events().size() == delivered + 1; }));
  h.client().notify(std::string(kDataChar), answer);
  ASSERT_TRUE(eventually([&] { return h.raw->size() == 2; }));
  EXPECT_EQ(drain(*h.raw), (std::vector<Bytes>{held, answer}));
  std::vector<Bytes> recorded;
  auto reader = trace_store::iter_bin_records(*kept);
  while (auto record = reader.next())
    if (record->record_type == BIN_RECORD_DATA) recorded.push_back(record->payload);
  EXPECT_EQ(recorded, std::vector<Bytes>{held});
}

// ---- full queue ----

TEST(KavrinRecovery, FullQueueHandsThePacketToRecoveryAtOnce) {
  struct Case {
    BLEChipType chip;
    bool capture_open;
    const char* warning;
  };
  const Case cases[] = {
      {BLEChipType::QRV, true, "[Kavrin] Raw data queue full after wait, scheduling bin recovery"},
      {BLEChipType::RFSTAR, true, "[Kavrin] Universal raw data queue full after wait, scheduling bin recovery"},
      {BLEChipType::QRV, false, "[Kavrin] Raw data queue full after wait, using in-memory fallback cache"},
      {BLEChipType::RFSTAR, false, "[Kavrin] Universal raw data queue full after wait, using in-memory fallback cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Timings timings = roomy_timings();
    timings.queue_full_warn_interval = 1h;
    Harness h(c.chip, timings);
    h.raw = std::make_shared<Kavrin::RawQueue>(1);
    h.connect();
    if (c.chip == BLEChipType::QRV) h.call(h.kavrin->start_streaming(h.raw));
    if (!c.capture_open) {
      h.kavrin->finalize_trace_store();
      h.kavrin->_start_bin_recovery();  // the memory cache waits for a recovery thread
    }
    ASSERT_TRUE(h.raw->try_push(bytes({0x00})));  // the parser is behind
    JournalCapture journal;
    const Bytes first = bytes({0x55, 0x01, 0x02, 0x03}), second = bytes({0x55, 0x04, 0x05});
    const auto delivered_before = h.client().events().size();
    h.client().notify(std::string(kDataChar), first);
    h.client().notify(std::string(kDataChar), second);
    // Both notifications handled (and refused) before the parser makes room: the second one's delivery
    // has begun on the protocol loop, and a round trip through that loop waits for its end.
    ASSERT_TRUE(eventually([&] { return h.client().events().size() == delivered_before + 2; }));
    run_blocking(h.protocol.loop(), []() -> asio::awaitable<void> { co_return; }());
    ASSERT_EQ(journal.count_containing(c.warning), 1u);

    // As the parser makes room, both come back once, byte-identical and in order.
    std::vector<Bytes> parsed;
    EXPECT_TRUE(eventually([&] {
      if (auto p = h.raw->try_pop()) parsed.push_back(std::move(*p));
      return parsed.size() == 3;
    }));
    EXPECT_EQ(parsed, (std::vector<Bytes>{bytes({0x00}), first, second}));
    // Logged right after each put, so possibly after the packet was taken.
    EXPECT_TRUE(eventually([&] { return journal.count_containing("[Kavrin] Recovered one packet into raw queue") == 2; }));
    EXPECT_EQ(journal.count_containing(c.warning), 1u);  // the second refusal fell in the same interval
  }
}

TEST(KavrinRecoverySim, BackedUpQueueLosesNothing) {
  SimHarness h("qrv-emg");
  h.raw = std::make_shared<Kavrin::RawQueue>(4);
  h.connect();
  ASSERT_TRUE(h.call(h.kavrin->set_subscription(DataSubscription::ALL)));
  h.call(h.kavrin->start_streaming(h.raw));
  h.sensor->advance(1s);  // many more packets than the queue holds, with nobody parsing
  settle(h);
  const auto sent = payloads(h.capture.of_type(BIN_RECORD_DATA));
  ASSERT_GT(sent.size(), 20u);

  std::vector<Bytes> parsed;
  EXPECT_TRUE(eventually([&] {
    while (auto p = h.raw->try_pop()) parsed.push_back(std::move(*p));
    return parsed.size() >= sent.size();
  }));
  auto sorted = [](std::vector<Bytes> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(parsed), sorted(sent));  // recovered packets come late, but every one comes
  EXPECT_EQ(h.kavrin->capture().queued_offsets(), 0u);
}

TEST(KavrinConverters, AreTheProtocolObjectsStaticOperations) {
  const auto rows = Kavrin::_convert_acceleration_to_g(bytes({0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0, 0, 0, 0}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::array<float, 3>{1.0f, -0.5f, 0.0f}));
  EXPECT_THROW(Kavrin::_convert_emg_gesture(bytes({1, 2, 3})), std::exception);
}

}  // namespace
}  // namespace sensor::kavrin::test
