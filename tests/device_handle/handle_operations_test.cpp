// The handle's operations against a worker played by the test: the records they send, how they read
// the answers, silence, busy flags, and the forms of completion.

#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <semaphore>
#include <set>
#include <thread>

#include "sensor/toolbox/bridges.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/device_handle/handle_fixture.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;
using State = DeviceStateEx;

class OperationsTest : public ::testing::Test {
 protected:
  void make(detail::HandleTimings timings = {}, std::string name = "EMG-1") {
    handle = worker.serve(scanned(std::move(name)), timings);
    handle->onStateChanged([this](DeviceHandle&, State s) { states.add(s); });
    handle->onDataTransferStateChange([this](DeviceHandle&, bool on) { transfers.add(on); });
  }
  // Made anew with waits for a stream's end that give up once nothing moved for `stall`.
  void make_with_stream_end_stall(Duration stall) {
    auto timings = short_timings();
    timings.stream_end_stall = stall;
    make(timings);
  }
  void SetUp() override {
    // The kit's own loop, made here: called first from a test's loop, the kit would adopt that loop,
    // which ends with the test.
    checkRunLoop();
    Journal::set_log_dir(logs.path().string());
    make();
  }
  void TearDown() override { Journal::disable_profile_log(MAC); }

  void become(const std::string& state, State expected) {
    worker.state(MAC, state);
    worker.sync(*handle);
    ASSERT_EQ(handle->deviceState(), expected);
  }
  void become_initialised() {
    become("Ready", State::Ready);
    worker.answer_all("init", {{"success", true}, {"result", true}, {"device_info", {{"MTUSize", 247}}}});
    ASSERT_EQ(handle->init(16, 0), true);
  }
  void become_streaming() {
    become_initialised();
    worker.answer_all("start_notification", ok());
    ASSERT_EQ(handle->startDataNotification(), true);
    // The event threads run in no order: the start's event has come before a stop's can overtake it.
    ASSERT_TRUE(transfers.wait_size(1));
  }
  std::vector<WireRecord> sent(const std::string& type) const {
    std::vector<WireRecord> found;
    for (const auto& cmd : worker.commands())
      if (cmd.value("type", std::string()) == type) found.push_back(cmd);
    return found;
  }

  ScratchDir logs{"device_handle_logs"};  // first: removed after the handle is gone
  JournalCapture journal;
  Recorder<State> states;
  Recorder<bool> transfers;
  FakeWorker worker;
  std::shared_ptr<DeviceHandle> handle;  // last: its callbacks use the members above
};

// ---- connect and disconnect ----

TEST_F(OperationsTest, ConnectSendsTheDeviceRecordAndFollowsTheWorkersStates) {
  Journal::_debug_enabled = false;  // no device log of its own: no "profile_log_path"
  const auto handle_with_data =
      worker.serve({.serialized = WireRecord{{"address", "11:22:33:44:55:66"}, {"name", "EMG-1"}, {"mac", MAC}, {"rssi", -60},
                                             {"service_data", {{"uuid-1", "0A1b"}}}}});
  handle_with_data->onStateChanged([this](DeviceHandle&, State s) { states.add(s); });
  worker.on("connect", [](const WireRecord& cmd, FakeWorker& w) {
    w.state(MAC, "Connected");
    w.state(MAC, "Ready");
    w.answer(cmd, {{"success", true}, {"result", true}, {"chip_type", 0}});
  });

  EXPECT_EQ(handle_with_data->connect(), true);
  Journal::_debug_enabled = true;
  const auto cmd = sent("connect").at(0);
  EXPECT_EQ(cmd["device_mac"], MAC);
  EXPECT_EQ(cmd["device_address"], "11:22:33:44:55:66");
  EXPECT_EQ(cmd["name"], "EMG-1");
  EXPECT_EQ(cmd["service_data"], (WireRecord{{"uuid-1", "0a1b"}}));
  EXPECT_TRUE(cmd["cmd_id"].is_string());
  EXPECT_FALSE(cmd.contains("profile_log_path"));
  ASSERT_TRUE(states.wait_size(3));
  EXPECT_EQ(states.values(), (std::vector<State>{State::Connecting, State::Connected, State::Ready}));

  core(*handle_with_data).resume_pending = true;
  EXPECT_EQ(handle_with_data->connect(), true);  // Ready already: nothing sent, nothing called
  EXPECT_EQ(worker.count("connect"), 1u);
  EXPECT_EQ(states.size(), 3u);
  EXPECT_FALSE(core(*handle_with_data).resume_pending.load());
}

TEST_F(OperationsTest, ARefusedConnectReturnsTheHandleToDisconnectedAndTellsTheWorkersReason) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  worker.answer_all("connect", {{"success", false}, {"result", "Device not found in scanned devices"}});
  EXPECT_EQ(handle->connect(), false);
  EXPECT_EQ(handle->deviceState(), State::Disconnected);
  EXPECT_EQ(states.values(), (std::vector<State>{State::Connecting, State::Disconnected}));
  ASSERT_TRUE(errors.wait_size(1));
  EXPECT_EQ(errors.values(), std::vector<std::string>{"Device not found in scanned devices"});
  handle->onErrorCallback(nullptr);

  const auto unlinked = make_handle();
  EXPECT_EQ(unlinked->connect(), false);  // no worker to ask
  EXPECT_EQ(unlinked->deviceState(), State::Disconnected);
}

TEST_F(OperationsTest, AConnectOvertakenByANewerOneOfTheHandleLeavesTheStateToIt) {
  auto first = handle->asyncConnect(asio::use_future);
  ASSERT_TRUE(worker.wait_for("connect"));
  auto second = handle->asyncConnect(asio::use_future);
  ASSERT_TRUE(worker.wait_for("connect", 2));
  worker.answer(sent("connect").at(0), {{"success", false}, {"result", "Connect overtaken by a newer connect"}});
  EXPECT_EQ(first.get(), false);
  EXPECT_EQ(handle->deviceState(), State::Connecting);  // the newer connect still runs
  EXPECT_EQ(journal.count_containing("connect failed: "), 0u);  // nothing to tell the application

  worker.state(MAC, "Connected");
  worker.state(MAC, "Ready");
  worker.answer(sent("connect").at(1), {{"success", true}, {"result", true}, {"chip_type", 0}});
  EXPECT_EQ(second.get(), true);
  EXPECT_EQ(states.values(), (std::vector<State>{State::Connecting, State::Connected, State::Ready}));
}

TEST_F(OperationsTest, TheConnectCarriesTheDeviceLogOpenedUnderASafeNameWithTheMac) {
  make({}, "../EMG 1");
  worker.answer_all("connect", {{"success", false}, {"result", "Connection failed"}});
  EXPECT_EQ(handle->connect(), false);
  const std::string path = sent("connect").at(0).value("profile_log_path", std::string());
  EXPECT_EQ(path, Journal::get_profile_log_path(MAC).value_or("none"));
  const auto file = std::filesystem::path(path).filename().string();
  EXPECT_EQ(file.rfind("._EMG_1_AA_BB_CC_DD_EE_01_log_", 0), 0u) << file;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(Journal::get_log_dir()));
  Journal::disable_profile_log(MAC);
}

TEST_F(OperationsTest, DisconnectOfAStreamingHandleStopsFirstAndTellsTheWorkerItsIntent) {
  become_streaming();
  worker.answer_all("stop_notification", ok());
  worker.answer_all("disconnect", {{"success", false}, {"result", "whatever"}});
  const auto before = worker.commands().size();

  EXPECT_EQ(handle->disconnect(), true);  // the worker's answer is not read
  const auto types = worker.command_types();
  EXPECT_EQ(std::vector<std::string>(types.begin() + before, types.end()),
            (std::vector<std::string>{"cancel_reconnect", "stop_notification", "disconnect"}));
  EXPECT_FALSE(sent("cancel_reconnect").at(0).contains("cmd_id"));
  EXPECT_EQ(sent("cancel_reconnect").at(0)["device_mac"], MAC);
  EXPECT_FALSE(handle->hasInited());
  ASSERT_TRUE(transfers.wait_size(2));
  EXPECT_EQ(transfers.values(), (std::vector<bool>{true, false}));
}

TEST_F(OperationsTest, DisconnectWhoseStopFailsStillDisconnectsAndClearsTheStream) {
  become_streaming();
  worker.answer_all("stop_notification", {{"success", false}, {"result", "Timeout"}});
  worker.answer_all("disconnect", ok());
  EXPECT_EQ(handle->disconnect(), true);
  EXPECT_EQ(worker.count("disconnect"), 1u);
  EXPECT_FALSE(handle->isDataTransfering());
  ASSERT_TRUE(transfers.wait_size(2));
}

TEST_F(OperationsTest, DisconnectOfAHandleThatIsNotConnectedSendsOnlyTheIntents) {
  EXPECT_EQ(handle->disconnect(), true);
  ASSERT_TRUE(worker.wait_for("disconnect"));
  EXPECT_EQ(worker.command_types(), (std::vector<std::string>{"cancel_reconnect", "disconnect"}));
  EXPECT_FALSE(sent("disconnect").at(0).contains("cmd_id"));
  EXPECT_EQ(journal.count_containing("disconnect: already Disconnected, forwarding intent only: " + std::string(MAC)), 1u);

  const auto unlinked = make_handle();
  EXPECT_EQ(unlinked->disconnect(), true);
}

// ---- the worker's end ----

TEST_F(OperationsTest, AConnectCutShortByTheWorkersEndIsToldItOnceWhicheverSideSeesItFirst) {
  for (const bool intake_first : {true, false}) {
    SCOPED_TRACE(intake_first ? "the intake first" : "the connect's end first");
    const std::string told_line = "the radio worker is gone: " + std::string(MAC) + " is disconnected";
    const auto told_before = journal.count_containing(told_line);
    FakeWorker dying;
    const auto connecting = dying.serve(scanned());
    Recorder<State> seen;
    Recorder<std::string> errors;
    connecting->onStateChanged([&](DeviceHandle&, State s) { seen.add(s); });
    connecting->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
    // The device hub's part: the intake tells the handle of the worker's end.
    Gate kit_loop_free;
    Gate connect_ended;
    std::atomic<bool> intake_told{false};
    dying.link->on_worker_lost = [&](const std::string& reason) {
      if (!intake_first) connect_ended.pass();
      core(*connecting).on_worker_lost(reason);
      kit_loop_free.open();
      intake_told = true;  // last: the test ends this round, and its gates, once it reads this
    };
    auto connect = std::async(std::launch::async, [&] { return connecting->connect(); });
    ASSERT_TRUE(dying.wait_for("connect"));
    // Held, the kit loop resumes the connect only after the intake has told the handle.
    if (intake_first) {
      ASSERT_TRUE(kit_loop()->post([&] { kit_loop_free.pass(); }));
    }
    dying.crash();

    EXPECT_EQ(connect.get(), false);
    connect_ended.open();
    ASSERT_TRUE(eventually([&] { return intake_told.load(); }));
    ASSERT_TRUE(errors.wait_size(1));
    EXPECT_EQ(errors.values(), std::vector<std::string>{"the radio worker is gone"});
    EXPECT_EQ(seen.values(), (std::vector<State>{State::Connecting, State::Disconnected}));
    EXPECT_EQ(journal.count_containing(told_line), told_before + 1);
  }
}

TEST_F(OperationsTest, AParameterReadOrWriteCutShortByTheWorkersEndAnswersThatCause) {
  become("Ready", State::Ready);
  auto read = handle->asyncGetParam("FILTER", asio::use_future);
  auto write = handle->asyncSetParam("FILTER_50HZ", "ON", asio::use_future);
  ASSERT_TRUE(worker.wait_for("get_param"));
  ASSERT_TRUE(worker.wait_for("set_param"));
  worker.crash();
  EXPECT_EQ(read.get(), "Error: the radio worker is gone");
  EXPECT_EQ(write.get(), "Error: the radio worker is gone");
}

// ---- silence, busy flags ----

TEST_F(OperationsTest, ASilentWorkerYieldsTheEmptyResultAndClearsTheBusyFlags) {
  make(short_timings());
  become_initialised();  // answered: the rule stays for init
  worker.on("init", nullptr);

  EXPECT_EQ(handle->init(16, 0), std::nullopt);
  EXPECT_EQ(handle->startDataNotification(), std::nullopt);
  EXPECT_FALSE(core(*handle).is_starting.load());
  EXPECT_EQ(handle->stopDataNotification(), std::nullopt);
  EXPECT_FALSE(core(*handle).is_starting.load());
  EXPECT_EQ(handle->setParam("FILTER_50HZ", "ON"), std::nullopt);
  EXPECT_FALSE(core(*handle).is_setting_param.load());
  EXPECT_TRUE(core(*handle).saved_params().empty());
  EXPECT_EQ(handle->getParam("FILTER"), std::nullopt);
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), std::nullopt);
  EXPECT_TRUE(handle->hasInited());  // a silent init changes nothing
  EXPECT_GE(journal.count_containing("sync_call failed: "), 5u);
}

TEST_F(OperationsTest, AStartOrParameterWriteWhileAnotherRunsIsTurnedAwayAtOnce) {
  auto timings = short_timings();
  timings.command = 1h;  // the calls under way end with the answers the test holds back until the others were tried
  timings.start_reply = 1h;
  make(timings);
  become_initialised();
  Recorder<WireRecord> held;
  for (const char* type : {"start_notification", "set_param"}) {
    worker.on(type, [&held](const WireRecord& cmd, FakeWorker&) { held.add(cmd); });
  }
  auto running_start = handle->asyncStartDataNotification(asio::use_future);
  ASSERT_TRUE(worker.wait_for("start_notification"));
  EXPECT_EQ(handle->startDataNotification(), false);
  EXPECT_EQ(handle->stopDataNotification(), false);
  EXPECT_EQ(worker.count("stop_notification"), 0u);

  auto running_write = handle->asyncSetParam("FILTER_50HZ", "OFF", asio::use_future);
  ASSERT_TRUE(worker.wait_for("set_param"));
  EXPECT_EQ(handle->setParam("FILTER_60HZ", "OFF"), "Error: Please wait for the previous operation to complete");
  EXPECT_EQ(worker.count("set_param"), 1u);

  ASSERT_TRUE(held.wait_size(2));
  for (const auto& cmd : held.values()) worker.answer(cmd, cmd["type"] == "set_param" ? ok("OK") : ok());
  ASSERT_EQ(running_start.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running_start.get(), true);
  ASSERT_EQ(running_write.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running_write.get(), "OK");
  EXPECT_FALSE(core(*handle).is_starting.load());
  EXPECT_FALSE(core(*handle).is_setting_param.load());
}

// The link's intake carries every sensor's batches: a stream's first batch finds the data callback's
// thread running instead of starting it there.
TEST_F(OperationsTest, TheDataCallbacksThreadRunsBeforeTheStartRequestLeaves) {
  std::atomic<pid_t> ran_on{0};
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>&) { ran_on = ::gettid(); });
  become_initialised();
  std::promise<std::set<pid_t>> threads_at_request;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker& w) {
    threads_at_request.set_value(thread_ids());
    w.answer(cmd, ok());
  });
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(1));
  ASSERT_TRUE(eventually([&] { return ran_on.load() != 0; }));
  EXPECT_TRUE(threads_at_request.get_future().get().contains(ran_on.load()));
}

// The batch of the stream's shape that the data thread decodes ahead of a start is its own: the data
// callback receives the stream's batches and nothing else, on every start.
TEST_F(OperationsTest, TheDataThreadsHeadStartReachesNoCallback) {
  Recorder<std::int64_t> markers;
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& frames) {
    for (const auto& frame : frames) markers.add(frame.channelSamples().at(0).at(0)._sampleIndex);
  });
  become("Ready", State::Ready);
  worker.answer_all("init", {{"success", true}, {"result", true}, {"device_info", {{"EmgChannelCount", 8}, {"ImuChannelCount", 9}}}});
  ASSERT_EQ(handle->init(16, 0), true);
  worker.answer_all("start_notification", ok());
  worker.answer_all("stop_notification", ok());
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(1));
  ASSERT_TRUE(markers.wait_size(1));
  ASSERT_EQ(handle->stopDataNotification(), true);
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(2));
  ASSERT_TRUE(markers.wait_size(2));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2}));
}

// A channel count no batch can have gives the data thread no head start and the stream starts as any.
TEST_F(OperationsTest, AnAbsurdChannelCountInTheDeviceInformationStillStreams) {
  Recorder<std::int64_t> markers;
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& frames) {
    for (const auto& frame : frames) markers.add(frame.channelSamples().at(0).at(0)._sampleIndex);
  });
  become("Ready", State::Ready);
  worker.answer_all("init", {{"success", true}, {"result", true}, {"device_info", {{"EegChannelCount", 1 << 30}}}});
  ASSERT_EQ(handle->init(16, 0), true);
  worker.answer_all("start_notification", ok());
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(5));
  ASSERT_TRUE(markers.wait_size(1));
  EXPECT_EQ(markers.values(), std::vector<std::int64_t>{5});
}

TEST_F(OperationsTest, AStartConfirmedAfterTheCallerGaveUpStillMakesTheHandleStream) {
  auto timings = short_timings();
  timings.start_reply = 20s;
  make(timings);
  ASSERT_NO_FATAL_FAILURE(become_initialised());
  std::promise<WireRecord> held;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held.set_value(cmd); });
  EXPECT_EQ(handle->startDataNotification(), std::nullopt);
  EXPECT_FALSE(handle->isDataTransfering());

  auto start = held.get_future();
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  worker.answer(start.get(), ok());
  EXPECT_TRUE(eventually([&] { return handle->isDataTransfering(); }));
  ASSERT_TRUE(transfers.wait_size(1));
}

TEST_F(OperationsTest, ABlockingCallInsideAStateCallbackIsRefusedAtOnceAndTheIntakeGoesOn) {
  auto timings = short_timings();
  timings.command = 1h;  // only the refusal can end the call within the test
  make(timings);
  worker.answer_all("get_param", ok("v"));
  std::promise<std::optional<std::string>> from_callback;
  handle->onStateChanged([&](DeviceHandle& h, State s) {
    if (s == State::Ready) from_callback.set_value(h.getParam("k"));
  });
  worker.state(MAC, "Ready");
  auto refused = from_callback.get_future();
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(journal.count_containing("blocking call refused: the worker link's own thread"), 1u);
  EXPECT_TRUE(sent("get_param").empty());
  // Outside the callback the same call is answered.
  EXPECT_EQ(handle->getParam("k"), "v");
}

TEST_F(OperationsTest, ALateStreamAnswerIsAppliedOnlyWhileNoLaterStartOrStopCame) {
  auto timings = short_timings();
  timings.start_reply = 1h;
  timings.reply_margin = 1h;  // a stop's answer is awaited long after its caller's bound as well
  make(timings);
  become_initialised();
  std::promise<WireRecord> held_start;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held_start.set_value(cmd); });
  EXPECT_EQ(handle->startDataNotification(), std::nullopt);
  worker.answer_all("stop_notification", ok());
  EXPECT_EQ(handle->stopDataNotification(), true);
  // The start was made, then stopped: its confirmation coming now must not make the handle stream.
  worker.answer(held_start.get_future().get(), ok());
  ASSERT_TRUE(eventually([&] { return journal.count_containing("start confirmed after a later start or stop") == 1; }));
  EXPECT_FALSE(handle->isDataTransfering());

  // A stop made after its caller gave up, with no later operation, still ends the stream.
  worker.answer_all("start_notification", ok());
  ASSERT_EQ(handle->startDataNotification(), true);
  std::promise<WireRecord> held_stop;
  worker.on("stop_notification", [&](const WireRecord& cmd, FakeWorker&) { held_stop.set_value(cmd); });
  EXPECT_EQ(handle->stopDataNotification(), std::nullopt);
  EXPECT_TRUE(handle->isDataTransfering());
  worker.answer(held_stop.get_future().get(), ok());
  EXPECT_TRUE(eventually([&] { return !handle->isDataTransfering(); }));
}

// ---- what a stop leaves ----

// The answer of a stop of stream generation `generation` that published 4 batches, those of `behind`
// coming once the handle has applied the answer. The rule may outlive the handle.
FakeWorker::Rule stop_overtaking(const std::shared_ptr<DeviceHandle>& handle, std::uint64_t generation,
                                 std::vector<std::int64_t> behind) {
  return [weak = std::weak_ptr(handle), generation, behind](const WireRecord& cmd, FakeWorker& w) {
    w.answer(cmd, {{"success", true}, {"result", true}, {"stream_generation", generation}, {"published_data_msgs", 4}});
    eventually([&] {
      const auto held = weak.lock();
      return !held || !held->isDataTransfering();
    });
    for (const auto marker : behind) w.publish(batch_message(marker, generation));
  };
}

WireRecord started(std::uint64_t generation) {
  return {{"success", true}, {"result", true}, {"stream_generation", generation}};
}

// The markers of what the data callback delivers. The callback holds them, so they outlive a test body
// that ends early; it takes `pause` over each batch and, while `blocks`, waits at the gate first.
struct Deliveries {
  Recorder<std::int64_t> markers;
  Gate gate;
  std::atomic<bool> blocks{false};
  std::chrono::milliseconds pause{0};
};
std::shared_ptr<Deliveries> record_deliveries(DeviceHandle& handle) {
  auto deliveries = std::make_shared<Deliveries>();
  handle.onDataCallback([deliveries](DeviceHandle&, std::vector<SignalFrame>& frames) {
    if (deliveries->blocks.load()) deliveries->gate.pass();
    std::this_thread::sleep_for(deliveries->pause);
    for (const auto& frame : frames) deliveries->markers.add(frame.channelSamples().at(0).at(0)._sampleIndex);
  });
  return deliveries;
}

// The application that stops a stream holds everything the stream sent once the stop returns: what waited
// for its slow callback, and what came behind the stop's answer.
TEST_F(OperationsTest, AStopReturnsOnceWhatTheStreamSentHasBeenThroughASlowCallback) {
  const auto delivered = record_deliveries(*handle);
  delivered->pause = 20ms;
  become_initialised();
  worker.answer_all("start_notification", started(7));
  ASSERT_EQ(handle->startDataNotification(), true);
  for (std::int64_t marker : {1, 2}) worker.publish(batch_message(marker, 7));
  worker.on("stop_notification", stop_overtaking(handle, 7, {3, 4}));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(delivered->markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// The stop of a stream whose batches all come behind its answer awaits them, however many an earlier stream
// of the handle delivered: one stream's count never stands for another's.
TEST_F(OperationsTest, AStopAwaitsItsOwnStreamsBatchesNotTheCountOfAnEarlierStream) {
  const auto delivered = record_deliveries(*handle);
  delivered->pause = 20ms;
  become_initialised();
  worker.answer_all("start_notification", started(7));
  ASSERT_EQ(handle->startDataNotification(), true);
  for (std::int64_t marker : {1, 2, 3, 4}) worker.publish(batch_message(marker, 7));
  worker.on("stop_notification", stop_overtaking(handle, 7, {}));
  ASSERT_EQ(handle->stopDataNotification(), true);
  worker.answer_all("start_notification", started(8));
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.on("stop_notification", stop_overtaking(handle, 8, {5, 6, 7, 8}));
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(delivered->markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A start while a stop still waits for its stream's last batches: those batches, whether they come while
// the start awaits its answer or after it, are delivered before the new stream's.
TEST_F(OperationsTest, AStoppedStreamsLastBatchesAreDeliveredAfterALaterStartBeforeItsOwn) {
  make_with_stream_end_stall(20s);  // only a failing case waits it out
  const auto delivered = record_deliveries(*handle);
  become_initialised();
  worker.answer_all("start_notification", started(7));
  ASSERT_EQ(handle->startDataNotification(), true);
  for (std::int64_t marker : {1, 2}) worker.publish(batch_message(marker, 7));
  worker.answer_all("stop_notification",
                    {{"success", true}, {"result", true}, {"stream_generation", 7}, {"published_data_msgs", 4}});
  auto stopped = std::async(std::launch::async, [&] { return handle->stopDataNotification(); });
  ASSERT_TRUE(eventually([&] { return !handle->isDataTransfering() && !core(*handle).is_starting.load(); }));
  worker.on("start_notification", [weak = std::weak_ptr(handle)](const WireRecord& cmd, FakeWorker& w) {
    w.publish(batch_message(3, 7));
    if (const auto held = weak.lock()) w.sync(*held);  // taken in while the start awaits its answer
    w.answer(cmd, started(8));
  });
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(4, 7));
  worker.publish(batch_message(5, 8));
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), true);
  ASSERT_TRUE(delivered->markers.wait_size(5));
  EXPECT_EQ(delivered->markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// The stop returns at its bound when the batches it awaits stop coming or the callback stops taking them,
// and onErrorCallback hears what is missing; what comes later is still delivered.
TEST_F(OperationsTest, AStopWhoseBatchesStallReturnsAtItsBoundAndTellsWhatIsMissing) {
  struct Case {
    const char* what;
    bool callback_blocks;
    std::vector<std::int64_t> sent;  // of the 4 batches the stop's answer names
    std::string told;
  };
  const std::vector<Case> cases = {
      {"a batch never comes", false, {1, 2, 3},
       "stopDataNotification: 4 sample message(s) published but only 3 arrived, none in the last 0.3s"},
      {"the callback blocks", true, {1, 2, 3, 4},
       "stopDataNotification: 4 sample message(s) still wait for onDataCallback, none taken in the last 0.3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_with_stream_end_stall(300ms);
    auto errors = std::make_shared<Recorder<std::string>>();
    handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
    const auto delivered = record_deliveries(*handle);
    delivered->blocks = c.callback_blocks;
    become_initialised();
    worker.answer_all("start_notification", started(7));
    ASSERT_EQ(handle->startDataNotification(), true);
    const auto before = core(*handle).received_signal_frame_msgs.load();
    for (const auto marker : c.sent) worker.publish(batch_message(marker, 7));
    ASSERT_TRUE(eventually([&] { return core(*handle).received_signal_frame_msgs.load() == before + c.sent.size(); }));
    worker.on("stop_notification", stop_overtaking(handle, 7, {}));
    ASSERT_EQ(handle->stopDataNotification(), true);
    ASSERT_TRUE(errors->wait_size(1));
    EXPECT_EQ(errors->values(), std::vector<std::string>{c.told});
    EXPECT_EQ(journal.count_containing(c.told), 1u);
    delivered->gate.open();
    ASSERT_TRUE(delivered->markers.wait_size(c.sent.size()));
  }
}

// A callback that takes a batch a while into the stop's wait and then sticks: the stop gives up one bound
// after that batch, not at the end of the bound's next whole period.
TEST_F(OperationsTest, AStopGivesUpOneBoundAfterTheCallbackLastTookABatch) {
  using Clock = std::chrono::steady_clock;
  constexpr auto STALL = 3s;
  make_with_stream_end_stall(STALL);
  auto errors = std::make_shared<Recorder<std::string>>();
  handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
  // Each batch waits for a permit the test gives.
  struct Taking {
    std::counting_semaphore<8> permits{0};
    std::atomic<Clock::time_point> last{};
    Recorder<std::int64_t> markers;
  };
  auto taking = std::make_shared<Taking>();
  handle->onDataCallback([taking](DeviceHandle&, std::vector<SignalFrame>& frames) {
    (void)taking->permits.try_acquire_for(20s);
    taking->last = Clock::now();
    taking->markers.add(frames.at(0).channelSamples().at(0).at(0)._sampleIndex);
  });
  become_initialised();
  worker.answer_all("start_notification", started(7));
  ASSERT_EQ(handle->startDataNotification(), true);
  for (std::int64_t marker : {1, 2, 3}) worker.publish(batch_message(marker, 7));
  ASSERT_TRUE(eventually([&] { return core(*handle).data_msgs_queued() == 3; }));
  worker.answer_all("stop_notification",
                    {{"success", true}, {"result", true}, {"stream_generation", 7}, {"published_data_msgs", 3}});
  auto stopped = std::async(std::launch::async, [&] {
    const auto result = handle->stopDataNotification();
    return std::pair{result, Clock::now()};
  });
  ASSERT_TRUE(eventually([&] { return !handle->isDataTransfering(); }));  // its wait for the callback begins
  std::this_thread::sleep_for(STALL / 5);
  taking->permits.release();  // the first batch is taken; the callback sticks on the second
  ASSERT_EQ(stopped.wait_for(4 * STALL), std::future_status::ready);
  const auto [result, returned] = stopped.get();
  EXPECT_EQ(result, true);
  const auto after_last = returned - taking->last.load();
  EXPECT_GE(after_last, STALL);
  EXPECT_LT(after_last, STALL * 7 / 5) << std::chrono::duration<double>(after_last).count() << " s";
  ASSERT_TRUE(errors->wait_size(1));
  EXPECT_EQ(errors->values(), std::vector<std::string>{"stopDataNotification: 2 sample message(s) still wait for "
                                                       "onDataCallback, none taken in the last 3.0s"});
  taking->permits.release(2);
  EXPECT_TRUE(taking->markers.wait_size(3));
}

// Once the worker is gone nothing more can come: a stop waiting for its stream's last batches, or for the
// callback to take them, ends at once and tells what arrived and what did not.
TEST_F(OperationsTest, AWorkerLostDuringAStopsWaitEndsItAtOnceTellingWhatArrived) {
  struct Case {
    const char* what;
    bool callback_sticks;
    std::vector<std::int64_t> sent;  // of the 4 batches the stop's answer names
    std::string told;
  };
  const std::vector<Case> cases = {
      {"waiting for batches", false, {1, 2},
       "stopDataNotification: 4 sample message(s) published but only 2 arrived (the radio worker is gone)"},
      {"waiting for the callback", true, {1, 2, 3, 4},
       "stopDataNotification: 4 sample message(s) still wait for onDataCallback (the radio worker is gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_with_stream_end_stall(30s);
    auto errors = std::make_shared<Recorder<std::string>>();
    handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) {
      if (text.starts_with("stopDataNotification")) errors->add(text);
    });
    const auto delivered = record_deliveries(*handle);
    delivered->blocks = c.callback_sticks;
    become_initialised();
    worker.answer_all("start_notification", started(7));
    ASSERT_EQ(handle->startDataNotification(), true);
    for (const auto marker : c.sent) worker.publish(batch_message(marker, 7));
    ASSERT_TRUE(eventually([&] { return core(*handle).data_msgs_queued() == c.sent.size(); }));
    worker.on("stop_notification", stop_overtaking(handle, 7, {}));
    auto stopped = std::async(std::launch::async, [&] { return handle->stopDataNotification(); });
    ASSERT_TRUE(eventually([&] { return !handle->isDataTransfering(); }));
    core(*handle).on_worker_lost(std::string(WorkerLink::WORKER_GONE));
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);  // not its 30 s bound
    EXPECT_EQ(stopped.get(), true);
    ASSERT_TRUE(errors->wait_size(1));
    EXPECT_EQ(errors->values(), std::vector<std::string>{c.told});
    delivered->gate.open();
    ASSERT_TRUE(delivered->markers.wait_size(c.sent.size()));
  }
}

// A stop that failed left the stream running: neither form waits for its batches, even one the callback
// is stuck on.
TEST_F(OperationsTest, AFailedStopWaitsForNothingOfTheStreamItLeftRunning) {
  make_with_stream_end_stall(1h);
  const auto delivered = record_deliveries(*handle);
  delivered->blocks = true;
  become_initialised();
  worker.answer_all("start_notification", started(7));
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(1, 7));
  ASSERT_TRUE(eventually([&] { return core(*handle).data_msgs_queued() == 1; }));
  worker.answer_all("stop_notification", {{"success", false}, {"result", "Error: the sensor did not answer"}});
  for (const bool awaitable : {false, true}) {
    SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
    auto stopped = awaitable ? handle->asyncStopDataNotification(asio::use_future)
                             : std::async(std::launch::async, [&] { return handle->stopDataNotification(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);  // well within the gate's 20 s hold
    EXPECT_EQ(stopped.get(), false);
  }
  EXPECT_TRUE(handle->isDataTransfering());
  delivered->gate.open();
}

// A new worker numbers its streams anew: the stop of its first stream awaits that stream's batches, not
// taking them for a stream the lost worker's later generation already ended, and a batch of the new
// worker that no confirmed start began is not taken for one of the lost worker's ended stream.
TEST_F(OperationsTest, AfterTheWorkerIsLostItsEndedStreamsAreNotTheNewWorkers) {
  make_with_stream_end_stall(300ms);
  auto errors = std::make_shared<Recorder<std::string>>();
  handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
  const auto delivered = record_deliveries(*handle);
  const struct {
    std::uint64_t generation;
    std::vector<std::int64_t> sent;  // of the 4 batches the stop's answer names
  } streams[] = {{5, {1, 2, 3, 4}}, {1, {1, 2, 3}}};
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.generation);
    if (stream.generation == 1) core(*handle).on_worker_lost("the worker ended");  // the next one's first stream
    ASSERT_NO_FATAL_FAILURE(become_initialised());
    worker.answer_all("start_notification", started(stream.generation));
    ASSERT_EQ(handle->startDataNotification(), true);
    for (const auto marker : stream.sent) worker.publish(batch_message(marker, stream.generation));
    worker.on("stop_notification", stop_overtaking(handle, stream.generation, {}));
    ASSERT_EQ(handle->stopDataNotification(), true);
  }
  ASSERT_TRUE(errors->wait_size(2));
  EXPECT_EQ(errors->values(),
            (std::vector<std::string>{"the worker ended",
                                      "stopDataNotification: 4 sample message(s) published but only 3 arrived, none in the last 0.3s"}));

  core(*handle).on_worker_lost("the worker ended");
  ASSERT_NO_FATAL_FAILURE(become("Ready", State::Ready));
  const auto queued = core(*handle).data_msgs_queued();
  const auto received = core(*handle).received_signal_frame_msgs.load();
  worker.publish(batch_message(9, 1));
  ASSERT_TRUE(eventually([&] { return core(*handle).received_signal_frame_msgs.load() == received + 1; }));
  EXPECT_EQ(core(*handle).data_msgs_queued(), queued);
}

// The awaitable stop completes once the stream's batches have been delivered; its caller's cancellation
// ends that wait at once.
TEST_F(OperationsTest, TheAwaitableStopWaitsForTheStreamsBatchesAndItsCancellationEndsTheWait) {
  make_with_stream_end_stall(1h);
  const auto delivered = record_deliveries(*handle);
  delivered->blocks = true;
  become_initialised();
  for (const std::uint64_t generation : {7, 8}) {
    const bool cancelled = generation == 7;
    SCOPED_TRACE(cancelled ? "cancelled" : "waited for");
    worker.answer_all("start_notification", started(generation));
    worker.on("stop_notification", stop_overtaking(handle, generation, {3, 4}));
    ASSERT_EQ(handle->startDataNotification(), true);
    for (std::int64_t marker : {1, 2}) worker.publish(batch_message(marker, generation));
    asio::cancellation_signal cancel;
    auto stopped = handle->asyncStopDataNotification(asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return !handle->isDataTransfering(); }));
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // the callback holds the first batch
    if (cancelled) {
      cancel.emit(asio::cancellation_type::all);
      EXPECT_THROW(stopped.get(), std::system_error);
      delivered->gate.open();
      ASSERT_TRUE(delivered->markers.wait_size(4));
      delivered->gate.close();
    } else {
      delivered->gate.open();
      EXPECT_EQ(stopped.get(), true);
      EXPECT_EQ(delivered->markers.size(), 8u);
    }
  }
}

// The awaitable stop, awaited on the calling thread (bounded, so a failing test ends).
std::optional<bool> stop_awaited_here(DeviceHandle& h) {
  auto stopped = h.asyncStopDataNotification(asio::use_future);
  if (stopped.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return stopped.get();
}

// A stop called inside onDataCallback, in either form, awaits the stream's last batches but not their
// delivery, which waits for the callback that called it: the batches behind follow once it returns.
TEST_F(OperationsTest, AStopInsideTheDataCallbackReturnsOnceTheLastBatchesArrived) {
  for (const bool awaitable : {false, true}) {
    SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
    make_with_stream_end_stall(1h);
    auto errors = std::make_shared<Recorder<std::string>>();
    handle->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
    auto markers = std::make_shared<Recorder<std::int64_t>>();
    auto stopped = std::make_shared<std::promise<std::optional<bool>>>();
    // The stop comes once both batches before it are published, as a sensor's stream sends them.
    std::promise<void> published;
    handle->onDataCallback([markers, stopped, awaitable, before_stop = published.get_future().share()](
                               DeviceHandle& h, std::vector<SignalFrame>& frames) {
      const auto marker = frames.at(0).channelSamples().at(0).at(0)._sampleIndex;
      if (marker == 1) {
        if (before_stop.wait_for(20s) != std::future_status::ready) return stopped->set_value(std::nullopt);
        stopped->set_value(awaitable ? stop_awaited_here(h) : h.stopDataNotification());
      }
      markers->add(marker);
    });
    become_initialised();
    worker.answer_all("start_notification", started(7));
    worker.on("stop_notification", stop_overtaking(handle, 7, {3, 4}));
    ASSERT_EQ(handle->startDataNotification(), true);
    for (std::int64_t marker : {1, 2}) worker.publish(batch_message(marker, 7));
    published.set_value();
    auto result = stopped->get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), true);
    ASSERT_TRUE(markers->wait_size(4));
    EXPECT_EQ(markers->values(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(errors->size(), 0u);
  }
}

// A start its caller gave up on, overridden by a stop the worker refuses: the start's late confirmation
// is not applied, and the batches that came meanwhile are not a later start's first.
TEST_F(OperationsTest, AStopEndsTheHoldOfTheStartItOverrides) {
  auto timings = short_timings();
  timings.start_reply = 1h;
  make(timings);
  Recorder<std::int64_t> markers;
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& frames) {
    for (const auto& frame : frames) markers.add(frame.channelSamples().at(0).at(0)._sampleIndex);
  });
  become_initialised();
  std::promise<WireRecord> held_start;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held_start.set_value(cmd); });
  EXPECT_EQ(handle->startDataNotification(), std::nullopt);
  worker.publish(batch_message(1));
  worker.sync(*handle);
  worker.answer_all("stop_notification", {{"success", false}, {"result", "Timeout"}});
  EXPECT_EQ(handle->stopDataNotification(), false);
  EXPECT_EQ(journal.count_containing("start of " + std::string(MAC) + " overtaken by a stop: "), 1u);
  worker.answer(held_start.get_future().get(), ok());
  ASSERT_TRUE(eventually([&] { return journal.count_containing("start confirmed after a later start or stop") == 1; }));
  worker.publish(batch_message(2));  // no stream, and no start waits for it
  worker.sync(*handle);

  worker.answer_all("start_notification", ok());
  ASSERT_EQ(handle->startDataNotification(), true);
  worker.publish(batch_message(3));
  ASSERT_TRUE(markers.wait_size(1));
  worker.sync(*handle);
  EXPECT_EQ(markers.values(), std::vector<std::int64_t>{3});
  EXPECT_EQ(core(*handle).dropped_data_msgs.load(), 0u);
}

// More sample messages than a start's hold keeps arrive before its answer. No callback is behind: the
// application hears of the loss as the late answer's, and only of the stream the start confirmed.
TEST_F(OperationsTest, MessagesBeyondAFullStartHoldAreToldAsTheLateAnswersLoss) {
  auto timings = short_timings();
  timings.command = 1h;  // the calls end with their answers
  timings.start_reply = 1h;
  make(timings);
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  Recorder<std::int64_t> markers;
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& frames) {
    for (const auto& frame : frames) markers.add(frame.channelSamples().at(0).at(0)._sampleIndex);
  });
  become_initialised();
  worker.answer_all("stop_notification", ok());
  const auto limit = static_cast<std::int64_t>(detail::HandleCore::DATA_CALLBACK_QUEUE_MAX);
  // A start answered, naming stream generation `confirmed`, once limit + 3 messages of generation
  // `flooded` have reached the handle.
  const auto start_flooded = [&](std::uint64_t flooded, std::uint64_t confirmed) {
    std::promise<WireRecord> held;
    worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held.set_value(cmd); });
    auto started = handle->asyncStartDataNotification(asio::use_future);
    auto cmd = held.get_future();
    ASSERT_EQ(cmd.wait_for(20s), std::future_status::ready);
    const auto before = core(*handle).received_signal_frame_msgs.load();
    for (std::int64_t marker = 1; marker <= limit + 3; ++marker) worker.publish(batch_message(marker, flooded));
    ASSERT_TRUE(eventually([&] { return core(*handle).received_signal_frame_msgs.load() >= before + limit + 3; }));
    worker.answer(cmd.get(), {{"success", true}, {"result", true}, {"stream_generation", confirmed}});
    ASSERT_EQ(started.get(), true);
  };
  const std::string told = "stream start answered late: 3 sample message(s) dropped while the start awaited its answer";

  ASSERT_NO_FATAL_FAILURE(start_flooded(1, 1));
  ASSERT_TRUE(errors.wait_size(1));
  EXPECT_EQ(errors.values(), std::vector<std::string>{told});
  ASSERT_TRUE(markers.wait_size(static_cast<std::size_t>(limit)));
  EXPECT_EQ(markers.values().back(), limit);  // the held ones, the newest dropped
  ASSERT_EQ(handle->stopDataNotification(), true);

  // The messages of an attempt the worker abandoned are no loss of the stream that runs.
  ASSERT_NO_FATAL_FAILURE(start_flooded(2, 3));
  EXPECT_EQ(journal.count_containing("start of " + std::string(MAC) + " confirmed: " + std::to_string(limit + 3) +
                                     " sample message(s) of abandoned start attempts dropped"),
            1u);
  EXPECT_EQ(journal.count_containing(told), 1u);  // the first start's alone
  ASSERT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(markers.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(journal.count_containing("onDataCallback falls behind"), 0u);
  EXPECT_EQ(core(*handle).dropped_data_msgs.load(), 0u);
}

// An init or a start refused here tells onErrorCallback why (each awaited: the callbacks run on a pool).
TEST_F(OperationsTest, StreamOperationsNeedAReadyInitialisedHandle) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  EXPECT_EQ(handle->init(16, 0), false);
  ASSERT_TRUE(errors.wait_size(1));
  core(*handle).resume_pending = true;
  EXPECT_EQ(handle->stopDataNotification(), false);
  EXPECT_FALSE(core(*handle).resume_pending.load());  // a stop ends a pending recovery, even refused
  EXPECT_EQ(handle->startDataNotification(), false);
  ASSERT_TRUE(errors.wait_size(2));
  become("Connected", State::Connected);
  EXPECT_EQ(handle->init(16, 0), false);
  ASSERT_TRUE(errors.wait_size(3));
  become("Ready", State::Ready);
  EXPECT_EQ(handle->startDataNotification(), false);
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), -1);
  EXPECT_TRUE(worker.commands().empty());
  ASSERT_TRUE(errors.wait_size(4));
  EXPECT_EQ(errors.values(), (std::vector<std::string>{"init refused: Please connect first",
                                                       "startDataNotification refused: Please connect first",
                                                       "init refused: Please connect first",
                                                       "startDataNotification refused: Not initialized"}));
  handle->onErrorCallback(nullptr);
}

// An init or a start the worker refuses tells onErrorCallback the worker's reason (init(0) and init(513) the
// count's range).
TEST_F(OperationsTest, AnInitOrStartTheWorkerRefusesTellsItsReason) {
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  become("Ready", State::Ready);
  const std::string out_of_range = "Init EMG-1 fail: package sample count 0 is outside 1..512";
  worker.answer_all("init", {{"success", false}, {"result", out_of_range}});
  EXPECT_EQ(handle->init(0, 0), false);
  ASSERT_TRUE(errors.wait_size(1));
  core(*handle).has_inited = true;
  worker.answer_all("start_notification", {{"success", false}, {"result", "Not initialized"}});
  EXPECT_EQ(handle->startDataNotification(), false);
  ASSERT_TRUE(errors.wait_size(2));
  EXPECT_EQ(errors.values(), (std::vector<std::string>{"init refused: " + out_of_range,
                                                       "startDataNotification refused: Not initialized"}));
  EXPECT_EQ(journal.count_containing("init refused: " + out_of_range + ": " + std::string(MAC)), 1u);
  handle->onErrorCallback(nullptr);
}

// ---- initialisation ----

TEST_F(OperationsTest, InitKeepsTheDeviceInformationAndItsArguments) {
  become("Ready", State::Ready);
  worker.answer_all("init", {{"success", true}, {"result", true}, {"device_info", {{"MTUSize", 247}}}});
  EXPECT_EQ(handle->init(32, 60000), true);
  const auto cmd = sent("init").at(0);
  EXPECT_EQ(cmd["package_sample_count"], 32);
  EXPECT_EQ(cmd["power_refresh_interval"], 60000);
  const auto info = handle->getDeviceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->MTUSize, 247);
  EXPECT_EQ(core(*handle).last_init_args(), (std::pair{32, 60000}));

  worker.answer_all("init", {{"success", false}, {"result", "Not connected"}});
  EXPECT_EQ(handle->init(8, 0), false);  // an earlier success stands
  EXPECT_TRUE(handle->hasInited());
  EXPECT_EQ(handle->getDeviceInfo(), info);
  EXPECT_EQ(core(*handle).last_init_args(), (std::pair{32, 60000}));
  EXPECT_EQ(worker.count("force_link_drop"), 0u);

  become("Disconnected", State::Disconnected);
  EXPECT_EQ(handle->getDeviceInfo(), nullptr);
  become("Ready", State::Ready);
  worker.answer_all("init", ok());
  EXPECT_EQ(handle->init(16, 0), true);
  EXPECT_EQ(handle->getDeviceInfo(), nullptr);  // a success without information
}

TEST_F(OperationsTest, AFailedInitOrStartDuringARecoveryForcesTheLinkDown) {
  become("Ready", State::Ready);
  worker.answer_all("init", {{"success", false}, {"result", "Not connected"}});
  core(*handle).resume_pending = true;
  EXPECT_EQ(handle->init(16, 0), false);
  ASSERT_TRUE(worker.wait_for("force_link_drop"));
  const auto drop = sent("force_link_drop").at(0);
  EXPECT_EQ(drop["device_mac"], MAC);
  EXPECT_FALSE(drop.contains("cmd_id"));
  EXPECT_EQ(journal.count_containing("autoReconnect: force link drop (init failed during recovery) for " +
                                     std::string(MAC)),
            1u);

  core(*handle).has_inited = true;
  worker.answer_all("start_notification", {{"success", false}, {"result", "Not initialized"}});
  EXPECT_EQ(handle->startDataNotification(), false);
  ASSERT_TRUE(worker.wait_for("force_link_drop", 2));

  become("Disconnected", State::Disconnected);  // the link is down: nothing more to force
  core(*handle).force_recovery_link_drop("recovery stuck");
  become("Ready", State::Ready);
  EXPECT_EQ(worker.count("force_link_drop"), 2u);
}

// ---- battery and parameters ----

TEST_F(OperationsTest, BatteryQueriesAskTheWorkerWhileTheCachedLevelFollowsItsMessages) {
  become_initialised();
  worker.on("get_battery", [](const WireRecord& cmd, FakeWorker& w) {
    w.publish({{"type", "power_changed"}, {"device_mac", MAC}, {"power", 77}});
    w.answer(cmd, ok(77));
  });
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), 77);
  EXPECT_TRUE(eventually([&] { return handle->getBatteryLevel() == 77; }));
  worker.answer_all("get_battery", {{"success", false}, {"result", -1}});
  EXPECT_EQ(handle->asyncGetBatteryLevel(asio::use_future).get(), -1);
}

TEST_F(OperationsTest, ParameterReadsAnswerTheWorkersTextOrTheDeviceLogPathHere) {
  EXPECT_EQ(handle->getParam("FILTER"), "Error: Please connect first");
  become("Ready", State::Ready);
  EXPECT_EQ(handle->getParam("DEBUG_LOG_PATH"), "");  // this process's own, nothing asked
  worker.answer_all("get_param", {{"success", false}, {"result", "Error: Not supported"}});
  EXPECT_EQ(handle->getParam("NO_SUCH_KEY"), "Error: Not supported");
  worker.answer_all("get_param", {{"success", true}});
  EXPECT_EQ(handle->getParam("FILTER"), "Error: Unknown error");
  EXPECT_EQ(sent("get_param").at(0)["key"], "NO_SUCH_KEY");
  EXPECT_EQ(worker.count("get_param"), 2u);
}

TEST_F(OperationsTest, SuccessfulParameterWritesAreKeptInTheOrderOfTheirFirstSuccess) {
  EXPECT_EQ(handle->setParam("NTF_EMG", "ON"), "Error: Please connect first");
  become("Ready", State::Ready);
  worker.on("set_param", [](const WireRecord& cmd, FakeWorker& w) {
    const std::string key = cmd["key"];
    if (key == "NO_SUCH_KEY") return w.answer(cmd, {{"success", false}, {"result", "Error: Not supported"}});
    if (key == "FILTER_HPF") return w.answer(cmd, {{"success", true}, {"result", "ERROR: not success"}});
    if (key == "NTF_PPG") return w.answer(cmd, {{"success", true}});
    w.answer(cmd, ok("OK"));
  });
  EXPECT_EQ(handle->setParam("FILTER_50HZ", "ON"), "OK");
  EXPECT_EQ(handle->setParam("NTF_EMG", true), "OK");
  EXPECT_EQ(handle->setParam("NO_SUCH_KEY", "1"), "Error: Not supported");
  EXPECT_EQ(handle->setParam("FILTER_HPF", "ON"), "ERROR: not success");  // the device failed, the setting stands
  EXPECT_EQ(handle->setParam("NTF_PPG", "OFF"), "Error: Unknown error");
  EXPECT_EQ(handle->asyncSetParam("FILTER_50HZ", "OFF", asio::use_future).get(), "OK");
  EXPECT_EQ(sent("set_param").at(1)["value"], "True");
  EXPECT_EQ(core(*handle).saved_params(),
            (std::vector<std::pair<std::string, std::string>>{
                {"FILTER_50HZ", "OFF"}, {"NTF_EMG", "True"}, {"FILTER_HPF", "ON"}}));
}

TEST_F(OperationsTest, CapturePathTrueBecomesAConcreteSafePathThatTheRecoveryWritesAgain) {
  make({}, "EEG\x01/..");
  become("Ready", State::Ready);
  worker.answer_all("set_param", ok("OK"));
  EXPECT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", "True"), "OK");
  const std::string path = sent("set_param").at(0)["value"];
  const auto file = std::filesystem::path(path).filename().string();
  EXPECT_EQ(file.rfind("EEG__._AA_BB_CC_DD_EE_01_data_", 0), 0u) << file;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(Journal::get_log_dir()));
  EXPECT_EQ(core(*handle).saved_params().at(0).second, path);
}

// The system's calls read a path up to its first NUL byte: a path key's value holding one is refused in
// the key's own failure text, the byte escaped, before the device's log or the worker sees it.
TEST_F(OperationsTest, APathHoldingANulByteIsRefusedWithTheReasonAndNeitherSentNorOpened) {
  using namespace std::string_literals;
  become("Ready", State::Ready);
  worker.answer_all("set_param", ok("OK"));
  const std::string device_log = logs.file("device.txt").string();
  ASSERT_EQ(handle->setParam("DEBUG_LOG_PATH", device_log), "OK");

  const std::string front = logs.file("made").string();  // what the system's calls would see
  const std::string why = ": the path contains a NUL byte";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DEBUG_LOG_PATH", "Error: cannot create profile log file " + front + "\\x00/x.txt" + why},
      {"DEBUG_BLE_DATA_PATH", "Error: cannot export captures to " + front + "\\x00/x.txt" + why},
  };
  for (const auto& [key, refusal] : cases) {
    EXPECT_EQ(handle->setParam(key, front + "\0/x.txt"s), refusal) << key;
    EXPECT_FALSE(std::filesystem::exists(front)) << key;
  }
  EXPECT_EQ(worker.count("set_param"), 1u);  // the device log's path only
  EXPECT_EQ(handle->getParam("DEBUG_LOG_PATH"), device_log);
  EXPECT_EQ(core(*handle).saved_params(),
            (std::vector<std::pair<std::string, std::string>>{{"DEBUG_LOG_PATH", device_log}}));
}

TEST_F(OperationsTest, CommandsThatCannotBeQueuedEndInTheOperationsOwnFailure) {
  const auto idle_link = std::make_shared<WorkerLink>();  // never started
  const auto idle = make_handle(idle_link);
  core(*idle).on_worker_message(state_message("Ready"));
  EXPECT_EQ(idle->getParam("FILTER"), "Error: Timeout");
  EXPECT_EQ(idle->setParam("FILTER_50HZ", "ON"), "Error: Timeout");
  EXPECT_EQ(idle->init(16, 0), false);
  WireRecord cmd = core(*idle).command("get_battery");
  EXPECT_EQ(core(*idle).send_cmd_sync(cmd), std::nullopt);
  EXPECT_EQ(cmd["device_mac"], MAC);
  const auto unlinked = make_handle();
  EXPECT_EQ(core(*unlinked).send_cmd_sync(cmd), std::nullopt);
}

TEST_F(OperationsTest, FeatureFamilyCommandsAnswerOkWhenTheWorkerGivesNoText) {
  LoopThread loop("feature");
  const auto run = [&](auto op) { return run_blocking(loop.loop(), std::move(op)); };
  EXPECT_EQ(run(core(*handle).set_tavelo_mode(1)), "Error: Please connect first");
  become("Ready", State::Ready);
  EXPECT_EQ(run(core(*handle).set_tavelo_mode(1)), "Error: Not initialized");
  core(*handle).has_inited = true;
  worker.answer_all("set_tavelo_mode", {{"success", true}});
  EXPECT_EQ(run(core(*handle).set_tavelo_mode(1)), "OK");
  worker.answer_all("set_tavelo_app_control", {{"success", false}});
  EXPECT_EQ(run(core(*handle).set_tavelo_app_control(true, false, false)), "Error: Unknown error");
  const auto control = sent("set_tavelo_app_control").at(0);
  EXPECT_EQ(control["open"], true);
  EXPECT_EQ(control["stop"], false);
  EXPECT_EQ(sent("set_tavelo_mode").at(0)["mode"], 1);
}

// ---- shut-down ----

TEST_F(OperationsTest, AHandleShutDownWhileConnectingOrDisconnectingSendsNoDisconnect) {
  for (const auto& [name, state] : {std::pair{"Connecting", State::Connecting}, {"Disconnecting", State::Disconnecting}}) {
    SCOPED_TRACE(name);
    make();
    become(name, state);
    auto disconnected = std::make_shared<std::promise<std::optional<bool>>>();
    auto outcome = disconnected->get_future();
    core(*handle).destroy([disconnected](std::exception_ptr, std::optional<bool> value) { disconnected->set_value(value); });
    // Told at once that nothing was asked of the worker.
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::nullopt);
  }
  EXPECT_EQ(journal.count_containing("disconnect called"), 0u);
}

// Read by the exit handlers of the test below.
JournalCapture* exit_journal = nullptr;
std::shared_ptr<DeviceHandle>* exit_holder = nullptr;

// exit() called on the thread that loaded the kit, or inside one of its callbacks.
TEST_F(OperationsTest, AtProcessExitTheEndOfAHandlesLifeDisconnectsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child has the kit's threads
  become("Ready", State::Ready);
  for (const bool in_callback : {false, true}) {
    SCOPED_TRACE(in_callback ? "inside a callback" : "on the thread that loaded the kit");
    EXPECT_EXIT(
        {
          // An application's static object holds the handle: its destructor is an exit handler. The
          // handler registered before it runs after it and tells whether a disconnect began.
          exit_journal = &journal;
          exit_holder = new std::shared_ptr<DeviceHandle>(std::move(handle));
          std::atexit([] { std::_Exit(exit_journal->count_containing("disconnect called") == 0 ? 0 : 1); });
          std::atexit([] { exit_holder->reset(); });
          if (!in_callback) std::exit(0);
          // Another handle's callback: a callback holds its own handle while it runs.
          const auto other = detail::HandleAccess::create(scanned("EMG-2"), nullptr, {});
          other->onErrorCallback([](DeviceHandle&, const std::string&) { std::exit(0); });
          core(*other).on_worker_message(message("error", {{"message", "fatal"}}));
          std::this_thread::sleep_for(1min);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- the forms of completion ----

TEST_F(OperationsTest, AwaitableFutureAndCallbackFormsCompleteOnTheCallersExecutor) {
  become("Ready", State::Ready);
  worker.answer_all("get_param", ok("ON"));
  LoopThread caller("caller");

  auto awaited = run_blocking(caller.loop(), [&]() -> asio::awaitable<std::pair<std::optional<std::string>, bool>> {
    auto value = co_await handle->asyncGetParam("FILTER");
    co_return std::pair{value, EventLoop::current() == &caller.loop()};
  }());
  EXPECT_EQ(awaited.first, "ON");
  EXPECT_TRUE(awaited.second);

  EXPECT_EQ(handle->asyncGetParam("FILTER", asio::use_future).get(), "ON");

  std::promise<std::pair<std::optional<std::string>, bool>> called;
  asio::post(caller.loop().executor(), [&] {  // a callback started on the loop it is bound to
    handle->asyncGetParam("FILTER", asio::bind_executor(caller.loop().executor(),
                                                        [&](std::exception_ptr, std::optional<std::string> value) {
                                                          called.set_value({value, EventLoop::current() == &caller.loop()});
                                                        }));
  });
  const auto [value, on_caller] = called.get_future().get();
  EXPECT_EQ(value, "ON");
  EXPECT_TRUE(on_caller);
}

TEST_F(OperationsTest, CancellingTheCallerEndsOnlyItsWaitAndFreesTheBusyFlag) {
  become_initialised();
  std::promise<WireRecord> held;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held.set_value(cmd); });
  LoopThread caller("caller");
  asio::cancellation_signal cancel;
  // Whether the wait ended cancelled is told on the caller's loop: its failure does not cross to this thread.
  std::promise<bool> cancelled;
  asio::post(caller.loop().executor(), [&] {
    handle->asyncStartDataNotification(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(caller.loop().executor(), [&](std::exception_ptr e, std::optional<bool>) {
          cancelled.set_value(e && is_cancellation(e));
        })));
  });
  const WireRecord cmd = held.get_future().get();
  asio::post(caller.loop().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_FALSE(core(*handle).is_starting.load());

  worker.answer(cmd, ok());  // the start itself ran on: its confirmation is applied
  EXPECT_TRUE(eventually([&] { return handle->isDataTransfering(); }));
}

}  // namespace
}  // namespace sensor::test
