// The worker's messages applied to a handle: the state machine, the battery band, sample batches and
// what becomes of them as streams start and stop, errors, device information, and the callbacks on
// their pools.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/device_handle/handle_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

using State = DeviceStateEx;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // A callback pool's job holds the handle while it calls back into the members below: none runs once the
  // handle is gone.
  void TearDown() override {
    const std::weak_ptr<DeviceHandle> gone = handle;
    handle.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }
  // Made anew, with waits for a stream's end that give up once nothing moved for `stream_end_stall`.
  void make(Duration stream_end_stall = detail::HandleTimings{}.stream_end_stall) {
    detail::HandleTimings timings;
    timings.drop_report = std::chrono::hours(1);  // one report while streaming, however slow the machine
    timings.stream_end_stall = stream_end_stall;
    handle = detail::HandleAccess::create(scanned(), nullptr, timings);
    handle->onStateChanged([this](DeviceHandle&, State s) { states.add(s); });
    handle->onDataTransferStateChange([this](DeviceHandle&, bool on) { transfers.add(on); });
  }
  void apply(const WireRecord& msg) { core(*handle).on_worker_message(msg); }
  void make_streaming() {
    apply(state_message("Ready"));
    core(*handle).has_inited = true;
    core(*handle).apply_start_notification_success();
    ASSERT_TRUE(transfers.wait_size(1));
  }

  // Records each delivered batch's marker; the batch marked `held` waits at `hold` until it opens.
  void record_batches(std::int64_t held = -1) {
    handle->onDataCallback([this, held](DeviceHandle&, std::vector<SignalFrame>& frames) {
      const auto marker = frames.at(0)._channelSamples.at(0).at(0)._sampleIndex;
      if (marker == held) {
        holding = true;
        hold.pass();
      }
      markers.add(marker);
    });
  }
  // A replay streams with back-pressure on while its data thread is held; returns the queue's size.
  std::int64_t stream_replay_held() {
    record_batches(0);
    make_streaming();
    core(*handle).set_replay_backpressure(true);
    hold_data_thread(0);
    return static_cast<std::int64_t>(detail::HandleCore::DATA_CALLBACK_QUEUE_MAX);
  }
  // Applies the batch that holds the data thread and waits until it does.
  void hold_data_thread(std::int64_t marker) {
    apply(batch_message(marker));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
  }

  JournalCapture journal;
  Recorder<State> states;
  Recorder<bool> transfers;
  Recorder<std::int64_t> markers;
  Gate hold;
  std::atomic<bool> holding{false};
  std::shared_ptr<DeviceHandle> handle;  // last: its callbacks use the members above
};

TEST_F(IntakeTest, StateMessagesThatNameNoNewStateChangeNothing) {
  for (const WireRecord& msg :
       {state_message("Disconnected"), state_message("Invalid"), state_message("Bogus"), message("state_changed"),
        message("state_changed", {{"state", 3}})}) {
    apply(msg);
  }
  EXPECT_EQ(handle->deviceState(), State::Disconnected);
  EXPECT_EQ(states.size(), 0u);
}

TEST_F(IntakeTest, AnyStateMayFollowAnyOtherAndOnlyReadyIsReady) {
  const std::pair<const char*, State> steps[] = {{"Connected", State::Connected},
                                                 {"Ready", State::Ready},
                                                 {"Connecting", State::Connecting},
                                                 {"Disconnecting", State::Disconnecting},
                                                 {"Ready", State::Ready}};
  std::vector<State> expected;
  for (const auto& [name, state] : steps) {
    apply(state_message(name));
    EXPECT_EQ(handle->deviceState(), state);
    EXPECT_EQ(handle->isReady(), state == State::Ready) << name;
    expected.push_back(state);
  }
  EXPECT_EQ(states.values(), expected);  // synchronous, in order
}

class DisconnectWhileStreaming : public IntakeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DisconnectWhileStreaming, ClearsTheStreamAndMarksItForRecoveryWhenAutoReconnectIsOn) {
  const bool auto_reconnect = GetParam();
  handle->autoReconnect(auto_reconnect);
  make_streaming();
  bool streaming_when_called = true;
  handle->onStateChanged([&](DeviceHandle& h, State) { streaming_when_called = h.isDataTransfering(); });

  apply(state_message("Disconnected"));

  EXPECT_FALSE(streaming_when_called);  // the streaming flag was cleared before the state callback
  EXPECT_EQ(core(*handle).resume_pending.load(), auto_reconnect);
  EXPECT_FALSE(handle->hasInited());
  EXPECT_FALSE(handle->isDataTransfering());
  ASSERT_TRUE(transfers.wait_size(2));
  EXPECT_EQ(transfers.values(), (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(AutoReconnect, DisconnectWhileStreaming, ::testing::Bool());

TEST_F(IntakeTest, DisconnectWhileNotStreamingRaisesNoTransferEvent) {
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  apply(state_message("Disconnected"));
  EXPECT_FALSE(handle->hasInited());
  EXPECT_FALSE(core(*handle).resume_pending.load());
  apply(batch_message(1));  // a later message goes through the intake: the transfer pool had its turn
  EXPECT_EQ(transfers.size(), 0u);
}

TEST_F(IntakeTest, ReadyWhoseStateCallbackFailsIsEnteredButStartsNoRecovery) {
  std::atomic<int> asked{0};
  handle->onAutoReconnect([&](DeviceHandle&, bool) {
    ++asked;
    return true;
  });
  core(*handle).resume_pending = true;
  handle->onStateChanged([](DeviceHandle&, State) { throw std::runtime_error("boom"); });

  try {
    apply(state_message("Ready"));
    FAIL() << "the failing state callback must reach the forwarder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Set device state EMG-1 fail: boom");
  }
  EXPECT_EQ(handle->deviceState(), State::Ready);
  EXPECT_EQ(journal.count_containing("Error occurred while processing state change: boom"), 1u);
  EXPECT_FALSE(core(*handle).recovering());
  EXPECT_TRUE(core(*handle).resume_pending.load());
  EXPECT_FALSE(core(*handle).recovery_stuck_check_armed());
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(IntakeTest, BatteryReadingsInsideTheBandKeepTheLevelSteady) {
  Recorder<int> levels;
  handle->onPowerChanged([&](DeviceHandle&, int level) { levels.add(level); });
  for (int reading : {50, 52, 54, 51, -1}) apply(message("power_changed", {{"power", reading}}));
  apply(message("power_changed"));  // no reading at all counts as -1
  apply(message("power_changed", {{"power", "80"}}));
  ASSERT_TRUE(levels.wait_size(4));
  auto seen = levels.values();
  std::sort(seen.begin(), seen.end());  // the pool keeps no order among its four threads
  EXPECT_EQ(seen, (std::vector<int>{50, 50, 54, 54}));
  EXPECT_EQ(handle->getBatteryLevel(), 54);
  EXPECT_EQ(journal.count_containing("invalid battery reading ignored: " + std::string(MAC)), 3u);
}

TEST_F(IntakeTest, BatchesReachTheDataCallbackInOrderOnlyWhileStreaming) {
  record_batches(1);
  apply(batch_message(0));  // not streaming: counted, not delivered
  make_streaming();
  for (int marker : {1, 2, 3}) apply(batch_message(marker));
  hold.open();
  ASSERT_TRUE(markers.wait_size(3));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(core(*handle).received_signal_frame_msgs.load(), 4u);
}

// What arrived while the stream ran is the application's, whatever follows it: a start confirmed while
// the stream runs, a stop, the link's loss.
TEST_F(IntakeTest, BatchesQueuedBeforeAStartAStopOrALinkLossAreStillDelivered) {
  record_batches(1);
  make_streaming();
  hold_data_thread(1);
  apply(batch_message(2));  // queued behind it
  core(*handle).apply_start_notification_success();  // confirmed while the stream runs
  apply(batch_message(3));
  core(*handle).apply_stop_notification_success();
  apply(batch_message(4));  // not streaming: not delivered
  core(*handle).apply_start_notification_success();
  apply(batch_message(5));
  apply(state_message("Disconnected"));
  apply(batch_message(6));  // not streaming any more
  hold.open();
  ASSERT_TRUE(markers.wait_size(4));
  apply(state_message("Ready"));
  core(*handle).apply_start_notification_success();
  apply(batch_message(7));
  ASSERT_TRUE(markers.wait_size(5));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 5, 7}));
}

// A stop's answer travels on the result queue and may overtake its stream's last batches on the data
// queue: those of the stream it names are still delivered, any other stream's are not.
TEST_F(IntakeTest, BatchesOfTheStreamAStopEndedAreDeliveredAfterItsAnswer) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 4));
  apply(batch_message(1, 4));
  ASSERT_TRUE(core(*handle).confirm_stream_stop(core(*handle).begin_stream_stop(), {.generation = 4, .published = 3}));
  apply(batch_message(2, 4));
  apply(batch_message(3, 3));  // an older stream's
  apply(batch_message(4));     // no stream named
  apply(batch_message(5, 4));
  ASSERT_TRUE(markers.wait_size(3));
  EXPECT_TRUE(core(*handle).deliver_stream_end("stopDataNotification", detail::HandleCore::Awaited::deliveries));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 5}));
}

// A stop's wait counts what the handle took of its stream's batches: not one dropped while the handle had no
// stream on (the stop's stream is one whose start the handle never confirmed), nor what the next stream
// sent before the wait began; once the worker is lost, what came from it before. Only the arrivals are
// awaited here: their delivery is the data thread's.
TEST_F(IntakeTest, AStopsWaitCountsOnlyTheBatchesOfItsStreamThatTheHandleTook) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool started;                      // a start of stream generation 7 confirmed before its batches
    std::vector<std::int64_t> before;  // batches of generation 7 before the stop's answer, which names 3
    std::vector<std::int64_t> behind;  // and behind it
    bool next_stream;                  // a start of generation 8 confirmed, and a batch of it, before the wait
    bool worker_lost;                  // the worker lost before the wait
    std::string told;                  // empty: nothing is missing
  };
  const std::string short_of_2 = "stopDataNotification: 3 sample message(s) published but only 2 arrived";
  const std::vector<Case> cases = {
      {"a batch dropped while no stream was on", false, {1}, {2, 3}, false, false, short_of_2 + ", none in the last 0.1s"},
      {"the next stream's batch came first", true, {1, 2}, {3}, true, false, ""},
      {"the next stream's batch came first, a batch dropped", false, {1}, {2, 3}, true, false,
       short_of_2 + ", none in the last 0.1s"},
      {"the worker lost", true, {1, 2}, {}, false, true, short_of_2 + " (the radio worker is gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(100ms);
    auto errors = std::make_shared<Recorder<std::string>>();
    handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) {
      if (text.starts_with("stopDataNotification")) errors->add(text);
    });
    auto& h = core(*handle);
    apply(state_message("Ready"));
    h.has_inited = true;
    if (c.started) {
      ASSERT_TRUE(h.confirm_stream_start(h.begin_stream_start(), 7));
    }
    const auto stop = h.begin_stream_stop();
    for (const auto marker : c.before) apply(batch_message(marker, 7));
    ASSERT_TRUE(h.confirm_stream_stop(stop, {.generation = 7, .published = 3}));
    for (const auto marker : c.behind) apply(batch_message(marker, 7));
    if (c.next_stream) {
      ASSERT_TRUE(h.confirm_stream_start(h.begin_stream_start(), 8));
      apply(batch_message(4, 8));
    }
    if (c.worker_lost) h.on_worker_lost(std::string(WorkerLink::WORKER_GONE));
    ASSERT_EQ(h.deliver_stream_end("stopDataNotification", detail::HandleCore::Awaited::arrivals), c.told.empty());
    if (c.told.empty()) continue;
    ASSERT_TRUE(errors->wait_size(1));
    EXPECT_EQ(errors->values(), std::vector<std::string>{c.told});
  }
}

// The worker tells of a lost link on the result queue once the stream's last batches are on the data queue,
// which the link reads after it: those of the stream the loss ended are still delivered, no other's.
TEST_F(IntakeTest, BatchesOfTheStreamALostLinkEndedAreDeliveredAfterTheDisconnect) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 4));
  apply(batch_message(1, 4));
  apply(state_message("Disconnected"));
  apply(batch_message(2, 4));
  apply(batch_message(3, 3));  // an older stream's
  apply(batch_message(4));     // no stream named
  ASSERT_TRUE(markers.wait_size(2));
  apply(state_message("Disconnected"));  // told again: nothing changes
  apply(batch_message(5, 4));
  ASSERT_TRUE(markers.wait_size(3));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 5}));
}

// The first drop is told at once, the later ones when the throttle lets them through or the stream ends.
TEST_F(IntakeTest, ASlowDataCallbackMakesTheQueueDropCountAndTellNewBatches) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  record_batches(0);
  make_streaming();
  hold_data_thread(0);  // the data thread is busy, its queue empty

  const auto limit = static_cast<std::int64_t>(detail::HandleCore::DATA_CALLBACK_QUEUE_MAX);
  for (std::int64_t marker = 1; marker <= limit + 3; ++marker) apply(batch_message(marker));
  EXPECT_EQ(core(*handle).dropped_data_msgs.load(), 3u);
  EXPECT_EQ(journal.count_containing("onDataCallback falls behind: sample message dropped for " + std::string(MAC)), 1u);
  ASSERT_TRUE(errors.wait_size(1));
  apply(state_message("Disconnected"));  // the stream ends, its queued batches are still delivered
  ASSERT_TRUE(errors.wait_size(2));
  auto told = errors.values();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"onDataCallback falls behind: 1 sample message(s) dropped",
                                            "onDataCallback falls behind: 2 sample message(s) dropped"}));

  hold.open();
  ASSERT_TRUE(markers.wait_size(static_cast<std::size_t>(limit) + 1));
  const auto seen = markers.values();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), limit);  // the newest were dropped, the queued ones kept
}

// A start's answer comes after its stream's first batches: they are kept for it, delivered first when it
// confirms, dropped with a line when it does not.
TEST_F(IntakeTest, BatchesBeforeTheStartsAnswerAreDeliveredFirstOrDroppedWithIt) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  auto start = core(*handle).begin_stream_start();
  for (int marker : {1, 2}) apply(batch_message(marker));
  ASSERT_TRUE(core(*handle).confirm_stream_start(start, 0));
  apply(batch_message(3));
  ASSERT_TRUE(markers.wait_size(3));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3}));

  core(*handle).confirm_stream_stop(core(*handle).begin_stream_stop());
  start = core(*handle).begin_stream_start();
  apply(batch_message(4));
  core(*handle).end_start_hold("refused", start);
  apply(batch_message(5));  // no stream
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 0));
  apply(batch_message(6));
  ASSERT_TRUE(markers.wait_size(4));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 6}));
  EXPECT_EQ(journal.count_containing("start of " + std::string(MAC) + " refused: 1 sample message(s) of its stream dropped"),
            1u);
}

// A start the worker makes again after a failed attempt: the attempt's batches, held with the retry's or
// late from the queue, are of a generation of their own that has ended, and never reach the application.
TEST_F(IntakeTest, AConfirmedStartDeliversNoBatchOfAnEarlierStreamGeneration) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  const auto start = core(*handle).begin_stream_start();
  apply(batch_message(1, 5));  // the abandoned attempt
  apply(batch_message(2, 5));
  apply(batch_message(3, 6));  // the retry
  ASSERT_TRUE(core(*handle).confirm_stream_start(start, 6));
  apply(batch_message(4, 5));  // the attempt's last, behind the answer
  apply(batch_message(5, 6));
  apply(batch_message(6, 7));  // a later restart of the same stream by the worker
  apply(batch_message(7));     // no generation named
  ASSERT_TRUE(markers.wait_size(4));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{3, 5, 6, 7}));
  EXPECT_EQ(journal.count_containing("start of " + std::string(MAC) +
                                     " confirmed: 2 sample message(s) of abandoned start attempts dropped"),
            1u);
  EXPECT_EQ(journal.count_containing("sample message of abandoned stream generation 5 dropped: " + std::string(MAC)), 1u);
}

// A start the worker makes by stopping the running stream first (a synchronised start): that stream is the
// application's, confirmed or restarted by the worker on its own, and its last batch is delivered at once,
// while the start still awaits its answer; an attempt the worker abandoned before the one the answer names
// delivers nothing; of what the full hold had no room for, the confirmed stream's is told.
TEST_F(IntakeTest, AStartThatStopsTheRunningStreamDeliversItsLastBatchesButNoAbandonedAttempts) {
  auto errors = std::make_shared<Recorder<std::string>>();
  handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 2));
  apply(batch_message(1, 2));
  apply(batch_message(2, 3));  // the worker restarted the stream by itself
  ASSERT_TRUE(markers.wait_size(2));

  const auto start = core(*handle).begin_stream_start();
  apply(batch_message(3, 3));  // the running stream's last
  ASSERT_TRUE(markers.wait_size(3));
  apply(batch_message(-1, 4));  // the attempt the worker abandoned
  const auto limit = static_cast<std::int64_t>(detail::HandleCore::DATA_CALLBACK_QUEUE_MAX);
  for (std::int64_t marker = 4; marker < 4 + limit + 1; ++marker) apply(batch_message(marker, 5));  // 2 beyond the hold
  ASSERT_TRUE(core(*handle).confirm_stream_start(start, 5));
  apply(batch_message(limit + 4, 5));

  ASSERT_TRUE(errors->wait_size(1));
  EXPECT_EQ(errors->values(), std::vector<std::string>{"stream start answered late: 2 sample message(s) dropped while "
                                                       "the start awaited its answer"});
  ASSERT_TRUE(markers.wait_size(static_cast<std::size_t>(limit) + 3));
  std::vector<std::int64_t> expected{1, 2, 3};
  for (std::int64_t marker = 4; marker < limit + 3; ++marker) expected.push_back(marker);
  expected.push_back(limit + 4);
  EXPECT_EQ(markers.values(), expected);
  EXPECT_EQ(journal.count_containing("start of " + std::string(MAC) +
                                     " confirmed: 1 sample message(s) of abandoned start attempts dropped"),
            1u);
}

// A confirmed stream whose first batch comes only once the next start awaits its answer: that batch is the
// application's, delivered at once, not held and dropped as an abandoned attempt's.
TEST_F(IntakeTest, AConfirmedStreamsFirstBatchComingWhileTheNextStartIsHeldIsDelivered) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 5));
  const auto start = core(*handle).begin_stream_start();
  apply(batch_message(1, 5));
  apply(batch_message(2, 6));  // the next start's stream, held
  ASSERT_TRUE(core(*handle).confirm_stream_start(start, 6));
  apply(batch_message(3, 6));
  ASSERT_TRUE(eventually([&] { return markers.size() > 0 && markers.values().back() == 3; }));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3}));
}

// A stream's first batch comes before its start's answer, and the intake thread pauses once it has looked
// the stream up, not the application's yet; meanwhile the start is confirmed and more follows. The batch is
// still the confirmed stream's, delivered before its next one.
struct DuringThePause {
  const char* what;
  void (*after_the_start)(detail::HandleCore&);
};

void PrintTo(const DuringThePause& c, std::ostream* os) { *os << c.what; }

class AStreamsFirstBatchPausedInTheIntake : public IntakeTest, public ::testing::WithParamInterface<DuringThePause> {};

TEST_P(AStreamsFirstBatchPausedInTheIntake, IsDeliveredThoughItsStartWasConfirmedMeanwhile) {
  record_batches();
  auto& h = core(*handle);
  apply(state_message("Ready"));
  h.has_inited = true;
  const auto start = h.begin_stream_start();
  Recorder<bool> paused;
  Gate resume;
  const std::function<void()> pause = [&] {
    paused.add(true);
    resume.pass();
  };
  h.set_intake_pause(&pause);
  std::thread intake([&] { apply(batch_message(1, 5)); });
  const bool was_paused = paused.wait_size(1);
  if (was_paused) {
    EXPECT_TRUE(h.confirm_stream_start(start, 5));
    GetParam().after_the_start(h);
  }
  resume.open();
  intake.join();
  h.set_intake_pause(nullptr);
  ASSERT_TRUE(was_paused);
  apply(batch_message(2, 5));
  ASSERT_TRUE(eventually([&] { return markers.size() > 0 && markers.values().back() == 2; }));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2}));
}

void stop_paused_stream(detail::HandleCore& h) {
  EXPECT_TRUE(h.confirm_stream_stop(h.begin_stream_stop(), {.generation = 5, .published = 2}));
}

// The last case reaches the check for batches older than the confirmed stream: the batch's stream is the
// application's by then, though it was not when the batch arrived.
INSTANTIATE_TEST_SUITE_P(
    ThenMore, AStreamsFirstBatchPausedInTheIntake,
    ::testing::Values(DuringThePause{"ItsStreamStopped", stop_paused_stream},
                      DuringThePause{"TheNextStartAwaitingItsAnswer",
                                     [](detail::HandleCore& h) { h.begin_stream_start(); }},
                      DuringThePause{"ItsStreamStoppedAndTheNextStartConfirmed", [](detail::HandleCore& h) {
                                       stop_paused_stream(h);
                                       EXPECT_TRUE(h.confirm_stream_start(h.begin_stream_start(), 6));
                                     }}));

// A stopped stream's last batches come after the answers of a number of later starts and stops, none of
// whose batches came yet: they are delivered. Past the streams the handle keeps apart, 64 as the documents
// say, they are dropped, each counted and told.
constexpr std::uint64_t KEPT_STREAMS = 64;

struct LaterStreams {
  std::uint64_t pairs;  // start and stop pairs confirmed after the stop of stream 10
  bool delivered;
};

void PrintTo(const LaterStreams& c, std::ostream* os) { *os << c.pairs << "Pairs"; }

class LateBatchesOfAStoppedStream : public IntakeTest, public ::testing::WithParamInterface<LaterStreams> {};

TEST_P(LateBatchesOfAStoppedStream, AreDeliveredWhateverFollowedOrToldWhenDropped) {
  const auto [later_streams, delivered] = GetParam();
  auto errors = std::make_shared<Recorder<std::string>>();
  handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
  record_batches();
  auto& h = core(*handle);
  apply(state_message("Ready"));
  h.has_inited = true;
  ASSERT_TRUE(h.confirm_stream_start(h.begin_stream_start(), 10));
  apply(batch_message(1, 10));
  ASSERT_TRUE(h.confirm_stream_stop(h.begin_stream_stop(), {.generation = 10, .published = 3}));
  const std::uint64_t last = 10 + later_streams;
  for (std::uint64_t generation = 11; generation <= last; ++generation) {
    ASSERT_TRUE(h.confirm_stream_start(h.begin_stream_start(), generation));
    ASSERT_TRUE(h.confirm_stream_stop(h.begin_stream_stop(), {.generation = generation, .published = 1}));
  }
  apply(batch_message(2, 10));
  apply(batch_message(3, 10));
  apply(batch_message(4, last));
  ASSERT_TRUE(eventually([&] { return markers.size() > 0 && markers.values().back() == 4; }));
  const std::string told = fmt::format(
      "sample message of stream generation 10 dropped: {} or more later streams began before it came", KEPT_STREAMS);
  if (delivered) {
    EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(journal.count_containing(told), 0u);
    return;
  }
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(journal.count_containing(std::string(MAC) + ": " + told), 2u);
  ASSERT_TRUE(errors->wait_size(2));
  auto seen = errors->values();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{told + " (1 dropped so far)", told + " (2 dropped so far)"}));
}

INSTANTIATE_TEST_SUITE_P(AfterTheStop, LateBatchesOfAStoppedStream,
                         ::testing::Values(LaterStreams{4, true}, LaterStreams{KEPT_STREAMS - 1, true},
                                           LaterStreams{KEPT_STREAMS, false}));

// A replay played by a newer worker than the live stream before it is numbered from 1 again: its first
// batch's generation becomes the handle's, as a confirmed start's does, and only what is older is stale.
TEST_F(IntakeTest, AReplayTakesTheStreamGenerationOfItsFirstBatch) {
  record_batches();
  apply(state_message("Ready"));
  core(*handle).has_inited = true;
  ASSERT_TRUE(core(*handle).confirm_stream_start(core(*handle).begin_stream_start(), 9));
  ASSERT_TRUE(core(*handle).confirm_stream_stop(core(*handle).begin_stream_stop()));
  core(*handle).set_data_transfering(true);  // as the hub does around a replay
  core(*handle).take_stream_generation_from_next_batch(true);
  apply(batch_message(1));     // no generation named: takes nothing
  apply(batch_message(2, 2));  // the replay's first recording
  apply(batch_message(3, 3));  // its next one
  apply(batch_message(4, 1));  // older than the replay
  apply(batch_message(5, 3));
  core(*handle).take_stream_generation_from_next_batch(false);
  ASSERT_TRUE(markers.wait_size(4));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 5}));
}

// While a replay runs, a full queue holds the intake until the callback makes room.
TEST_F(IntakeTest, AReplayWaitsForTheDataCallbackInsteadOfDropping) {
  const auto limit = stream_replay_held();
  std::atomic<std::int64_t> applied{0};
  std::thread intake([&] {
    for (std::int64_t marker = 1; marker <= limit + 3; ++marker) {
      apply(batch_message(marker));
      applied = marker;
    }
  });
  EXPECT_TRUE(eventually([&] { return applied.load() == limit; }));  // not ASSERT: the thread is joined first
  hold.open();
  intake.join();
  ASSERT_TRUE(markers.wait_size(static_cast<std::size_t>(limit) + 4));
  EXPECT_EQ(markers.values().back(), limit + 3);
  EXPECT_EQ(core(*handle).dropped_data_msgs.load(), 0u);
}

TEST_F(IntakeTest, AnIntakeHeldByAReplayDropsOnceTheReplayEnds) {
  const auto limit = stream_replay_held();
  for (std::int64_t marker = 1; marker <= limit; ++marker) apply(batch_message(marker));
  std::thread held([&] { apply(batch_message(limit + 1)); });
  core(*handle).set_replay_backpressure(false);
  held.join();
  EXPECT_EQ(core(*handle).dropped_data_msgs.load(), 1u);
  hold.open();
  ASSERT_TRUE(markers.wait_size(static_cast<std::size_t>(limit) + 1));
}

TEST_F(IntakeTest, DeviceInfoUpdatesReplaceTheRecordFieldByField) {
  Recorder<int> mtus;
  handle->onDeviceInfoUpdate([&](DeviceHandle&, const DeviceInfo& info) { mtus.add(info.MTUSize); });

  apply(message("device_info_update"));
  apply(message("device_info_update", {{"fields", WireRecord::object()}}));
  EXPECT_EQ(core(*handle).device_info(), nullptr);  // nothing at all

  apply(message("device_info_update", {{"fields", {{"NoSuchField", 1}}}}));
  const auto defaults = core(*handle).device_info();
  ASSERT_NE(defaults, nullptr);  // a default record, without a callback
  EXPECT_EQ(defaults->MTUSize, 0);

  apply(message("device_info_update", {{"fields", {{"MTUSize", 247}, {"NoSuchField", 1}, {"PeripheralLatency", 0}}}}));
  ASSERT_TRUE(mtus.wait_size(1));
  EXPECT_EQ(mtus.values(), (std::vector<int>{247}));
  EXPECT_EQ(defaults->MTUSize, 0);  // a record handed out is never changed
  EXPECT_EQ(core(*handle).device_info()->MTUSize, 247);
  EXPECT_EQ(core(*handle).device_info()->PeripheralLatency, 0);
  EXPECT_EQ(journal.count_containing("onDeviceInfoUpdate triggered: " + std::string(MAC) +
                                     " {'MTUSize': 247, 'PeripheralLatency': 0}"),
            1u);
  EXPECT_EQ(handle->getDeviceInfo(), nullptr);  // shown only once initialised

  apply(message("device_info_update", {{"fields", {{"MTUSize", "big"}}}}));
  EXPECT_EQ(core(*handle).device_info()->MTUSize, 247);
  EXPECT_EQ(journal.count_containing("device_info_update refused"), 1u);
}

TEST_F(IntakeTest, ErrorsReachTheErrorCallbackAndItsFailuresAreLogged) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) {
    errors.add(text);
    throw std::runtime_error("app fault");
  });
  apply(message("error"));
  apply(message("error", {{"message", "decode problem"}}));
  ASSERT_TRUE(errors.wait_size(2));
  auto seen = errors.values();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "decode problem"}));
  EXPECT_TRUE(eventually(
      [&] { return journal.count_containing("Error occurred while processing error message: app fault") == 2; }));
}

// An error that ended the device's stream (a restart that could not start it again): the handle counts the
// stream off, as the worker does, and the application hears why. Other errors leave the stream alone.
TEST_F(IntakeTest, AnErrorThatEndedTheStreamTurnsTheStreamOff) {
  make_streaming();
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  apply(message("error", {{"message", "decode problem"}}));
  ASSERT_TRUE(errors.wait_size(1));
  EXPECT_TRUE(handle->isDataTransfering());
  apply(message("error", {{"message", "Restart streaming failed, the stream is off: link lost"}, {"stream_ended", true}}));
  ASSERT_TRUE(errors.wait_size(2));
  auto told = errors.values();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"Restart streaming failed, the stream is off: link lost", "decode problem"}));
  EXPECT_FALSE(handle->isDataTransfering());
  ASSERT_TRUE(transfers.wait_size(2));
  EXPECT_EQ(transfers.values(), (std::vector<bool>{true, false}));
}

TEST_F(IntakeTest, MessagesWithoutAnEffectAndRecordsThatAreNoMaps) {
  Recorder<int> levels;
  handle->onPowerChanged([&](DeviceHandle&, int level) {
    levels.add(level);
    throw std::runtime_error("ignored");
  });
  apply(message("chip_type", {{"chip_type", 1}}));
  apply(message("unheard_of"));
  apply(WireRecord{{"device_mac", MAC}});
  EXPECT_THROW(apply(WireRecord::array()), std::invalid_argument);
  EXPECT_EQ(handle->deviceState(), State::Disconnected);

  apply(message("power_changed", {{"power", 40}}));  // a failing power callback writes no line
  ASSERT_TRUE(levels.wait_size(1));
  EXPECT_EQ(journal.count_containing("ignored"), 0u);
}

TEST_F(IntakeTest, TheTransferEventFiresOnlyOnARealChange) {
  core(*handle).set_data_transfering(true);
  core(*handle).set_data_transfering(true);
  core(*handle).set_data_transfering(false);
  ASSERT_TRUE(transfers.wait_size(2));
  apply(state_message("Connected"));  // everything queued before has had its turn on some thread
  EXPECT_EQ(transfers.size(), 2u);
}

TEST_F(IntakeTest, AfterDestroyEventsAreRefusedAndQueuedBatchesDroppedAndTold) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  record_batches(1);
  make_streaming();
  hold_data_thread(1);
  apply(batch_message(2));
  apply(batch_message(3));
  core(*handle).destroy();  // not connected: nothing to disconnect, nothing blocks
  const std::string told = "the handle ended: 2 sample message(s) that waited for onDataCallback dropped";
  ASSERT_TRUE(errors.wait_size(1));
  EXPECT_EQ(errors.values(), std::vector<std::string>{told});
  EXPECT_EQ(journal.count_containing(told), 1u);
  hold.open();
  ASSERT_TRUE(markers.wait_size(1));
  EXPECT_TRUE(eventually([&] { return core(*handle).data_msgs_done() == core(*handle).data_msgs_queued(); }));

  apply(message("power_changed", {{"power", 30}}));
  EXPECT_EQ(journal.count_containing("Error occurred while submitting callback"), 0u);  // no callback set
  handle->onPowerChanged([](DeviceHandle&, int) {});
  apply(message("power_changed", {{"power", 60}}));
  EXPECT_EQ(journal.count_containing("Error occurred while submitting callback"), 1u);
  apply(batch_message(4));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace sensor::test
