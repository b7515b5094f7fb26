// Restoring a stream after the worker reconnected a lost link, against a worker played by the test:
// the default steps, the application's takeover, the escalation by forced link drops, and giving up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/device_handle/handle_fixture.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_threads.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;
using State = DeviceStateEx;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker.answer_all("set_param", ok("OK"));
    worker.answer_all("start_notification", ok());
    worker.on("init", [this](const WireRecord& cmd, FakeWorker& w) {
      if (init_fails) return w.answer(cmd, {{"success", false}, {"result", "Not connected"}});
      w.answer(cmd, {{"success", true}, {"result", true}, {"device_info", {{"MTUSize", 247}}}});
    });
    make();
  }
  void make(detail::HandleTimings timings = {}) {
    handle = worker.serve(scanned(), timings);
    handle->onDataCallback([this](DeviceHandle&, std::vector<SignalFrame>& frames) {
      markers.add(frames.at(0)._channelSamples.at(0).at(0)._sampleIndex);
    });
  }
  // The worker reconnects the device whenever the handle forces its link down, once the attempt that
  // forced it has ended (a real reconnect takes over a second).
  void reconnect_on_forced_drop() {
    worker.on("force_link_drop", [this](const WireRecord&, FakeWorker& w) {
      EXPECT_TRUE(eventually([&] { return !core(*handle).recovering(); }));
      w.state(MAC, "Disconnected");
      w.state(MAC, "Ready");
    });
  }
  void stream_with_settings() {
    worker.state(MAC, "Ready");
    worker.sync(*handle);
    ASSERT_TRUE(handle->isReady());
    ASSERT_EQ(handle->init(32, 1000), true);
    ASSERT_EQ(handle->setParam("NTF_EMG", "ON"), "OK");
    ASSERT_EQ(handle->setParam("FILTER_50HZ", "OFF"), "OK");
    ASSERT_EQ(handle->setParam("NTF_EMG", "OFF"), "OK");
    ASSERT_EQ(handle->startDataNotification(), true);
  }
  void lose_link() {
    worker.state(MAC, "Disconnected");
    worker.sync(*handle);
    ASSERT_EQ(handle->deviceState(), State::Disconnected);
  }
  std::vector<WireRecord> commands_since(std::size_t first) const {
    const auto all = worker.commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }

  JournalCapture journal;
  Recorder<std::int64_t> markers;
  std::atomic<bool> init_fails{false};
  FakeWorker worker;
  std::shared_ptr<DeviceHandle> handle;  // last: its callbacks use the members above
};

TEST_F(RecoveryTest, AfterAReconnectInitParametersAndStreamAreRestoredInOrder) {
  stream_with_settings();
  worker.publish(batch_message(1));
  ASSERT_TRUE(markers.wait_size(1));
  lose_link();
  EXPECT_TRUE(core(*handle).resume_pending.load());
  const auto before = worker.commands().size();

  worker.state(MAC, "Ready");
  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering() && !core(*handle).recovering(); }));
  const auto replayed = commands_since(before);
  ASSERT_EQ(replayed.size(), 4u);
  EXPECT_EQ(replayed[0]["type"], "init");
  EXPECT_EQ(replayed[0]["package_sample_count"], 32);
  EXPECT_EQ(replayed[0]["power_refresh_interval"], 1000);
  EXPECT_EQ(replayed[1]["key"], "NTF_EMG");  // the order of first success, the last value
  EXPECT_EQ(replayed[1]["value"], "OFF");
  EXPECT_EQ(replayed[2]["key"], "FILTER_50HZ");
  EXPECT_EQ(replayed[3]["type"], "start_notification");
  EXPECT_FALSE(core(*handle).resume_pending.load());
  EXPECT_FALSE(core(*handle).recovery_stuck_check_armed());
  EXPECT_EQ(journal.count_containing("autoReconnect: data stream recovered for " + std::string(MAC)), 1u);

  worker.publish(batch_message(2));
  ASSERT_TRUE(markers.wait_size(2));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(RecoveryTest, AnInitThatFailsDuringRecoveryForcesTheLinkDownAndTheNextReadyTriesAgain) {
  reconnect_on_forced_drop();
  stream_with_settings();
  lose_link();
  init_fails = true;
  worker.on("init", [this](const WireRecord& cmd, FakeWorker& w) {
    const bool fail = init_fails.exchange(false);  // fails once
    w.answer(cmd, fail ? WireRecord{{"success", false}, {"result", "Not connected"}} : ok());
  });
  worker.state(MAC, "Ready");
  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering(); }));
  EXPECT_EQ(worker.count("force_link_drop"), 1u);
  EXPECT_EQ(worker.count("init"), 3u);  // the first, the failed one, the one after the forced drop
  EXPECT_EQ(journal.count_containing("autoReconnect: init failed for " + std::string(MAC)), 1u);
  EXPECT_TRUE(eventually([&] { return !core(*handle).resume_pending.load() && !core(*handle).recovering(); }));
}

TEST_F(RecoveryTest, ACallbackThatTakesOverSkipsTheDefaultStepsAndTheThirdStuckCheckForcesADrop) {
  auto timings = detail::HandleTimings{};
  timings.recovery_stuck_check = 50ms;
  make(timings);
  Recorder<std::pair<bool, std::string>> asked;
  handle->onAutoReconnect([&](DeviceHandle&, bool restore) {
    asked.add({restore, current_thread_name()});
    return true;
  });
  stream_with_settings();
  lose_link();
  const auto before = worker.commands().size();
  worker.state(MAC, "Ready");

  ASSERT_TRUE(worker.wait_for("force_link_drop"));
  EXPECT_EQ(asked.values(), (std::vector<std::pair<bool, std::string>>{{true, "AutoReconnect-" + std::string(MAC)}}));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(journal.count_containing(fmt::format("autoReconnect: recovery stuck ({}/3) for {}: link up but stream "
                                                   "not restored",
                                                   n, MAC)),
              1u);
  }
  EXPECT_EQ(journal.count_containing("autoReconnect: force link drop (recovery stuck) for " + std::string(MAC)), 1u);
  const auto after = commands_since(before);
  EXPECT_EQ(after.size(), 1u);  // no init, no parameter, no start: only the drop
  EXPECT_TRUE(core(*handle).resume_pending.load());
  EXPECT_EQ(core(*handle).recovery_stuck_count(), 0);
}

TEST_F(RecoveryTest, ADeviceWhoseInitAlwaysFailsIsGivenUpAfterAFewForcedDrops) {
  reconnect_on_forced_drop();
  Recorder<std::string> errors;
  handle->onErrorCallback([&](DeviceHandle&, const std::string& text) { errors.add(text); });
  stream_with_settings();
  lose_link();
  init_fails = true;
  worker.state(MAC, "Ready");

  ASSERT_TRUE(errors.wait_size(1));
  EXPECT_EQ(errors.values().at(0), "autoReconnect: stream recovery abandoned for " + std::string(MAC) +
                                       " after 3 forced link drops");
  EXPECT_TRUE(eventually([&] { return !core(*handle).recovering(); }));
  EXPECT_EQ(worker.count("force_link_drop"), 3u);
  EXPECT_EQ(worker.count("init"), 5u);  // the session's own, then four attempts
  EXPECT_FALSE(core(*handle).resume_pending.load());
  EXPECT_FALSE(core(*handle).recovery_stuck_check_armed());
  EXPECT_EQ(handle->deviceState(), State::Ready);  // the link stays up, without a stream
}

TEST_F(RecoveryTest, NothingIsRestoredWithoutAnInterruptedStreamOrWithAutoReconnectOff) {
  worker.state(MAC, "Ready");
  worker.sync(*handle);
  ASSERT_TRUE(handle->isReady());
  ASSERT_EQ(handle->init(16, 0), true);
  lose_link();  // not streaming: no mark
  EXPECT_FALSE(core(*handle).resume_pending.load());

  worker.state(MAC, "Ready");
  worker.sync(*handle);
  ASSERT_TRUE(handle->isReady());
  ASSERT_EQ(handle->init(16, 0), true);
  ASSERT_EQ(handle->startDataNotification(), true);
  lose_link();
  EXPECT_TRUE(core(*handle).resume_pending.load());
  handle->autoReconnect(false);  // drops the pending restoration
  EXPECT_FALSE(core(*handle).resume_pending.load());
  const auto before = worker.commands().size();
  worker.state(MAC, "Ready");
  worker.sync(*handle);
  ASSERT_TRUE(handle->isReady());
  EXPECT_FALSE(core(*handle).recovering());
  EXPECT_EQ(worker.commands().size(), before);
}

TEST_F(RecoveryTest, WithoutAnEarlierInitTheCallbackIsToldThereIsNothingToRestore) {
  Recorder<bool> asked;
  handle->onAutoReconnect([&](DeviceHandle&, bool restore) {
    asked.add(restore);
    return false;
  });
  worker.state(MAC, "Ready");
  worker.sync(*handle);
  ASSERT_TRUE(handle->isReady());
  core(*handle).has_inited = true;
  core(*handle).apply_start_notification_success();  // a stream started by the device hub
  lose_link();
  worker.state(MAC, "Ready");
  ASSERT_TRUE(asked.wait_size(1));
  EXPECT_EQ(asked.values().at(0), false);
  EXPECT_TRUE(eventually([&] { return !core(*handle).recovering(); }));
  EXPECT_EQ(journal.count_containing("autoReconnect: no previous session to restore for " + std::string(MAC)), 1u);
  EXPECT_TRUE(core(*handle).resume_pending.load());
  EXPECT_TRUE(core(*handle).recovery_stuck_check_armed());

  handle->onAutoReconnect(nullptr);
  lose_link();
  worker.state(MAC, "Ready");  // no callback and nothing to restore: the mark goes
  EXPECT_TRUE(eventually([&] { return !core(*handle).resume_pending.load(); }));
  EXPECT_EQ(worker.count("init"), 0u);
}

TEST_F(RecoveryTest, ARecoveryGoesOnPastAThrowingCallbackAndAFailedParameterRestore) {
  handle->onAutoReconnect([](DeviceHandle&, bool) -> bool { throw std::runtime_error("callback broke"); });
  stream_with_settings();
  lose_link();
  worker.on("set_param", [](const WireRecord& cmd, FakeWorker& w) {
    const bool refused = cmd["key"] == "NTF_EMG";
    w.answer(cmd, refused ? WireRecord{{"success", false}, {"result", "Error: Timeout"}} : ok("OK"));
  });
  const auto before = worker.commands().size();
  worker.state(MAC, "Ready");

  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering() && !core(*handle).recovering(); }));
  EXPECT_EQ(journal.count_containing("autoReconnect: onAutoReconnect callback failed: callback broke"), 1u);
  EXPECT_EQ(journal.count_containing("autoReconnect: restore setParam(NTF_EMG, OFF) failed: Error: Timeout"), 1u);
  std::vector<std::string> replayed;
  for (const auto& cmd : commands_since(before)) replayed.push_back(cmd.value("key", cmd["type"].get<std::string>()));
  EXPECT_EQ(replayed, (std::vector<std::string>{"init", "NTF_EMG", "FILTER_50HZ", "start_notification"}));
  EXPECT_FALSE(core(*handle).resume_pending.load());
  EXPECT_EQ(journal.count_containing("autoReconnect: data stream recovered for " + std::string(MAC)), 1u);
}

TEST_F(RecoveryTest, ARecoveryThatEndsAfterTheKitIsTerminatedStartsNoKitLoop) {
  const auto kit_threads = [] { return std::ranges::count(thread_names(), "DeviceHub event"); };
  Gate gate;
  handle->onAutoReconnect([&](DeviceHandle&, bool) {
    gate.pass();
    return true;  // taken over: the stream stays to be restored, which arms the stuck check
  });
  stream_with_settings();
  lose_link();
  worker.state(MAC, "Ready");
  ASSERT_TRUE(eventually([&] { return core(*handle).recovering(); }));
  Terminate();
  // The tests after this one in the same process get a kit again.
  struct Revive {
    ~Revive() { _terminated.store(false); }
  } const revive;
  ASSERT_TRUE(eventually([&] { return kit_threads() == 0; }));

  gate.open();
  ASSERT_TRUE(eventually([&] { return !core(*handle).recovering(); }));
  EXPECT_EQ(kit_threads(), 0);
  EXPECT_FALSE(core(*handle).recovery_stuck_check_armed());
}

// The handle's end (the kit's terminate) waits for a recovery still in the application's callback, up to
// its bound, and starts none at a later Ready: every thread it began is over or told.
TEST_F(RecoveryTest, TheHandlesEndWaitsForItsRecoveryAndStartsNoneAfterIt) {
  Gate gate;
  std::atomic<int> asked{0};
  handle->onAutoReconnect([&](DeviceHandle&, bool) {
    ++asked;
    gate.pass();
    return true;  // taken over: the stream stays to be restored
  });
  stream_with_settings();
  lose_link();
  worker.state(MAC, "Ready");
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));

  EXPECT_FALSE(core(*handle).join_threads(50ms));  // the recovery is still in the callback
  gate.open();
  ASSERT_TRUE(eventually([&] { return !core(*handle).recovering(); }));

  gate.close();
  lose_link();
  worker.state(MAC, "Ready");
  worker.sync(*handle);
  EXPECT_FALSE(core(*handle).recovering());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(core(*handle).resume_pending.load());
  gate.open();  // a recovery started after all must not outlive the test's gate
  EXPECT_TRUE(eventually([&] { return !core(*handle).recovering(); }));
}

}  // namespace
}  // namespace sensor::test
