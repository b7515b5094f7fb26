// Synchronised stream start and stop: validation, the one request, the outcome per device, busy marks.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "tests/device_hub/hub_fixture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/recorder.hpp"

namespace sensor::test {
namespace {

const std::string C = "C0:00:00:00:00:0C";
const std::string D = "C0:00:00:00:00:0D";

using Results = DeviceHub::StreamResults;

bool busy(DeviceHandle& h) { return detail::HandleAccess::core(h).is_starting.load(); }

// A "signal_frame" of one batch of `mac` whose one sample carries `marker` as its index; of the stream
// generation `generation`, when not 0.
WireRecord batch_of(const std::string& mac, std::int64_t marker, std::uint64_t generation = 0) {
  SignalFrame frame;
  frame._deviceMac = mac;
  frame._channelCount = 1;
  Sample sample;
  sample._sampleIndex = marker;
  frame._channelSamples.push_back({sample});
  WireRecord message{
      {"type", "signal_frame"}, {"device_mac", mac}, {"data", frames_to_wire(std::vector<SignalFrame>{frame})}};
  if (generation != 0) message["stream_generation"] = generation;
  return message;
}

// The sample indexes of what `handle` delivers, in order; each batch takes the callback `pause`.
struct Markers {
  explicit Markers(DeviceHandle& handle, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    handle.onDataCallback([this, pause](DeviceHandle&, std::vector<SignalFrame>& frames) {
      std::this_thread::sleep_for(pause);
      std::lock_guard lock(mutex);
      for (const auto& frame : frames) seen.push_back(frame.channelSamples().at(0).at(0)._sampleIndex);
    });
  }
  std::vector<std::int64_t> values() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::int64_t> seen;
};

TEST_F(HubTest, ValidationRefusesInTableOrderAndTheRefusedComeFirstInTheResults) {
  const auto ready = handle_in(A, DeviceStateEx::Ready);
  const auto not_inited = handle_in(B, DeviceStateEx::Ready, false);
  const auto connected = handle_in(C, DeviceStateEx::Connected);
  const auto busy_one = handle_in(D, DeviceStateEx::Ready);
  detail::HandleAccess::core(*busy_one).is_starting.store(true);
  // Same MAC as A, not the registered object.
  const auto stranger = detail::HandleAccess::create({.device = BLEDevice("x", A, 0)}, worker.link, {});
  worker.on("multi_start_notification", [](const WireRecord& cmd, FakeWorker& w) {
    EXPECT_EQ(cmd["device_macs"], WireRecord::array({A}));
    w.answer(cmd, {{"success", true}, {"result", {{A, true}}}});
  });

  // A stranger first shadows the registered handle of its MAC.
  Results shadowed = hub->multiStartDataNotification({stranger, ready});
  EXPECT_EQ(shadowed, (Results{{A, false}}));
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: unregistered sensor " + A), 1u);
  EXPECT_EQ(worker.launches.load(), 0);  // nothing to start: the worker is not started

  const Results results =
      hub->multiStartDataNotification({nullptr, not_inited, ready, connected, busy_one, ready}, {.maxAttempts = 2});
  EXPECT_EQ(results, (Results{{B, false}, {C, false}, {D, false}, {A, true}}));
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: not ready or not inited " + B), 1u);
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: not ready or not inited " + C), 1u);
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: already starting " + D), 1u);
  EXPECT_EQ(journal.count_containing("multiStartDataNotification called: ['" + B + "', '" + A + "', '" + C + "', '" + D +
                                     "', '" + A + "']"),
            1u);
  const auto cmd = worker.commands().back();
  EXPECT_EQ(cmd["max_attempts"], 2);
  EXPECT_EQ(cmd["max_delay_dispersion_ms"], 5);
  EXPECT_TRUE(ready->isDataTransfering());
  EXPECT_FALSE(busy(*ready));
  EXPECT_TRUE(busy(*busy_one));  // someone else's mark stays
}

TEST_F(HubTest, AStartReplyAppliesEachDeviceAndATimedOutStartIsTakenBack) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  detail::HandleAccess::core(*b).set_data_transfering(true);
  worker.on("multi_start_notification", [](const WireRecord& cmd, FakeWorker& w) {
    w.answer(cmd, {{"success", false}, {"result", {{A, true}, {B, "Timeout"}}}});
  });
  EXPECT_EQ(hub->multiStartDataNotification({a, b}), (Results{{A, true}, {B, false}}));
  EXPECT_TRUE(a->isDataTransfering());
  EXPECT_FALSE(b->isDataTransfering());
  EXPECT_EQ(journal.count_containing("multiStartDataNotification failed: " + B + ": Timeout"), 1u);

  worker.on("multi_start_notification", {});  // silent
  EXPECT_EQ(hub->multiStartDataNotification({a, b}, {.timeout = DeviceHub::Seconds(0.2)}),
            (Results{{A, false}, {B, false}}));
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: no result within timeout, " + A + " may still be starting"),
            1u);
  EXPECT_FALSE(busy(*a) || busy(*b));
  ASSERT_TRUE(worker.wait_for("multi_stop_notification"));
  const auto stop = worker.commands().back();
  EXPECT_EQ(stop["device_macs"], WireRecord::array({A, B}));
  EXPECT_FALSE(a->isDataTransfering());
}

// The link's intake carries every sensor's batches: a stream's first batch finds the data callback's
// thread running instead of starting it there.
TEST_F(HubTest, ASynchronisedStartRunsTheDataCallbacksThreadBeforeItsRequestLeaves) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  std::atomic<pid_t> ran_on{0};
  a->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>&) { ran_on = ::gettid(); });
  std::promise<std::set<pid_t>> threads_at_request;
  worker.on("multi_start_notification", [&](const WireRecord& cmd, FakeWorker& w) {
    threads_at_request.set_value(thread_ids());
    w.answer(cmd, {{"success", true}, {"result", {{A, true}}}});
  });
  ASSERT_EQ(hub->multiStartDataNotification({a}), (Results{{A, true}}));
  worker.publish(batch_of(A, 0));
  ASSERT_TRUE(eventually([&] { return ran_on.load() != 0; }));
  EXPECT_TRUE(threads_at_request.get_future().get().contains(ran_on.load()));
}

TEST_F(HubTest, TheSynchronisedRequestsCarryTheHubsDeadlineToTheWorker) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  worker.answer_all("multi_start_notification", {{"success", true}, {"result", {{A, true}}}});
  worker.answer_all("multi_stop_notification", {{"success", true}, {"result", {{A, true}}}});
  const auto before = steady_ms(std::chrono::steady_clock::now());
  EXPECT_EQ(hub->multiStartDataNotification({a}, {.timeout = DeviceHub::Seconds(2)}), (Results{{A, true}}));
  EXPECT_EQ(hub->multiStopDataNotification({a}, DeviceHub::Seconds(3)), (Results{{A, true}}));
  const auto after = steady_ms(std::chrono::steady_clock::now());
  std::map<std::string, std::int64_t> deadlines;
  for (const auto& cmd : worker.commands())
    deadlines[cmd.value("type", std::string())] = cmd.value("deadline_ms", std::int64_t{-1});
  EXPECT_GE(deadlines["multi_start_notification"], before + 2000);
  EXPECT_LE(deadlines["multi_start_notification"], after + 2000);
  EXPECT_GE(deadlines["multi_stop_notification"], before + 3000);
  EXPECT_LE(deadlines["multi_stop_notification"], after + 3000);
}

// A synchronised start of a sensor whose stream runs (restarted by the kit after a lost link, say) has the
// worker stop that stream first: its batches that come while the start awaits its answer, and behind the
// answer, are still delivered, in order, before the new stream's.
TEST_F(HubTest, ASynchronisedStartDeliversTheLastBatchesOfTheStreamTheWorkerStoppedForIt) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  Markers markers(*a);
  worker.answer_all("start_notification", {{"success", true}, {"result", true}, {"stream_generation", 2}});
  ASSERT_EQ(a->startDataNotification(), true);
  worker.publish(batch_of(A, 1, 2));
  ASSERT_TRUE(eventually([&] { return markers.values().size() == 1; }));
  worker.on("multi_start_notification", [weak = std::weak_ptr(a)](const WireRecord& cmd, FakeWorker& w) {
    w.publish(batch_of(A, 2, 2));
    if (const auto held = weak.lock()) w.sync(*held);  // taken in while the start awaits its answer
    w.answer(cmd, {{"success", true}, {"result", {{A, true}}}, {"stream_generations", {{A, 4}}}});
    eventually([&] {  // the answer applied
      const auto held = weak.lock();
      return !held || !busy(*held);
    });
    for (std::int64_t marker : {3, 4}) w.publish(batch_of(A, marker, 2));
    w.publish(batch_of(A, 5, 4));
  });
  EXPECT_EQ(hub->multiStartDataNotification({a}), (Results{{A, true}}));
  ASSERT_TRUE(eventually([&] {  // the new stream's batch came last
    const auto seen = markers.values();
    return !seen.empty() && seen.back() == 5;
  }));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  a->onDataCallback({});
}

// A synchronised stop returns, in either form, once what each stream sent has been through its slow
// callback: what waited for it, and what came behind the stop's answer.
TEST_F(HubTest, ASynchronisedStopReturnsOnceWhatItsStreamsSentHasBeenDelivered) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  Markers from_a(*a, 20ms), from_b(*b, 20ms);
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaitable" : "blocking");
    const std::uint64_t generation = awaited ? 20 : 10;  // A's, B's one more; a later stream's is higher
    for (const auto& h : {a, b}) {
      auto& core = detail::HandleAccess::core(*h);
      ASSERT_TRUE(core.confirm_stream_start(core.begin_stream_start(), generation + (h == a ? 0 : 1)));
    }
    for (std::int64_t marker : {1, 2}) {
      worker.publish(batch_of(A, marker, generation));
      worker.publish(batch_of(B, marker, generation + 1));
    }
    worker.on("multi_stop_notification", [generation, weak_a = std::weak_ptr(a), weak_b = std::weak_ptr(b)](
                                             const WireRecord& cmd, FakeWorker& w) {
      w.answer(cmd, {{"success", true},
                     {"result", {{A, true}, {B, true}}},
                     {"stream_generations", {{A, generation}, {B, generation + 1}}},
                     {"published_data_msgs_per_device", {{A, 4}, {B, 4}}}});
      eventually([&] {  // the answer applied
        const auto held_a = weak_a.lock(), held_b = weak_b.lock();
        return !held_a || !held_b || (!held_a->isDataTransfering() && !held_b->isDataTransfering());
      });
      for (std::int64_t marker : {3, 4}) {
        w.publish(batch_of(A, marker, generation));
        w.publish(batch_of(B, marker, generation + 1));
      }
    });
    const auto timeout = DeviceHub::Seconds(5);
    const auto results = awaited ? hub->asyncMultiStopDataNotification({a, b}, timeout, asio::use_future).get()
                                 : hub->multiStopDataNotification({a, b}, timeout);
    EXPECT_EQ(results, (Results{{A, true}, {B, true}}));
    const std::vector<std::int64_t> each_stream{1, 2, 3, 4};
    const auto expected = awaited ? std::vector<std::int64_t>{1, 2, 3, 4, 1, 2, 3, 4} : each_stream;
    EXPECT_EQ(from_a.values(), expected);
    EXPECT_EQ(from_b.values(), expected);
  }
  // The collectors go with the test: nothing may still be on its way to them.
  EXPECT_TRUE(eventually([&] { return from_a.values().size() == 8 && from_b.values().size() == 8; }));
  for (const auto& h : {a, b}) h->onDataCallback({});
}

// A data callback that stays on each batch until released, counting the batches it entered and those it
// delivered. It holds what it counts, so they outlive a test body that ends early.
struct StuckCallback {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<int> delivered{0};
};
// `handle` streams as stream generation `generation`, into a stuck callback.
std::shared_ptr<StuckCallback> stream_into_stuck_callback(DeviceHandle& handle, std::uint64_t generation) {
  auto& core = detail::HandleAccess::core(handle);
  EXPECT_TRUE(core.confirm_stream_start(core.begin_stream_start(), generation));
  auto stuck = std::make_shared<StuckCallback>();
  handle.onDataCallback([stuck](DeviceHandle&, std::vector<SignalFrame>&) {
    ++stuck->entered;
    stuck->released.wait();
    ++stuck->delivered;
  });
  return stuck;
}

// The caller of an awaitable synchronised stop that waits for a callback stuck on a batch may give up: its
// cancellation ends that wait at once, and the batch is still delivered.
TEST_F(HubTest, CancellingTheAwaitableStopEndsItsWaitForTheStreamsBatches) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto stuck = stream_into_stuck_callback(*a, 30);
  worker.publish(batch_of(A, 1, 30));
  worker.answer_all("multi_stop_notification", {{"success", true},
                                                {"result", {{A, true}}},
                                                {"stream_generations", {{A, 30}}},
                                                {"published_data_msgs_per_device", {{A, 1}}}});
  asio::cancellation_signal cancel;
  auto stopped = hub->asyncMultiStopDataNotification({a}, DeviceHub::Seconds(5),
                                                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return !a->isDataTransfering(); }));
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // the callback holds the batch
  cancel.emit(asio::cancellation_type::all);
  EXPECT_THROW(stopped.get(), std::system_error);
  stuck->release.set_value();
  EXPECT_TRUE(eventually([&] { return stuck->delivered.load() == 1; }));
}

// A second stop while the first still waits for its stream's last batches, of a sensor no longer streaming,
// single or synchronised: its answer names no stream, and the first stream's batches that come after it
// are still delivered; both stops return once they have been.
TEST_F(HubTest, AStopThatEndsNoStreamLeavesTheBatchesAnEarlierStopAwaitsDeliverable) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  auto& handle_core = detail::HandleAccess::core(*a);
  auto errors = std::make_shared<Recorder<std::string>>();
  a->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
  for (const bool synchronised : {false, true}) {
    SCOPED_TRACE(synchronised ? "synchronised second stop" : "single second stop");
    const std::uint64_t generation = synchronised ? 40 : 30;
    Markers markers(*a);
    ASSERT_TRUE(handle_core.confirm_stream_start(handle_core.begin_stream_start(), generation));
    for (std::int64_t marker : {1, 2}) worker.publish(batch_of(A, marker, generation));
    ASSERT_TRUE(eventually([&] { return markers.values().size() == 2; }));
    worker.answer_all("stop_notification",
                      {{"success", true}, {"result", true}, {"stream_generation", generation}, {"published_data_msgs", 4}});
    auto first = std::async(std::launch::async, [&] { return a->stopDataNotification(); });
    ASSERT_TRUE(eventually([&] { return !a->isDataTransfering() && !busy(*a); }));  // the first waits
    // The second's answer names no stream; the first stream's last batches come once it is applied.
    const auto answer_then_publish = [generation, weak = std::weak_ptr(a)](WireRecord answer) {
      return [generation, weak, answer](const WireRecord& cmd, FakeWorker& w) {
        w.answer(cmd, answer);
        eventually([&] {
          const auto held = weak.lock();
          return !held || !busy(*held);
        });
        for (std::int64_t marker : {3, 4}) w.publish(batch_of(A, marker, generation));
      };
    };
    worker.on("stop_notification", answer_then_publish({{"success", true}, {"result", true}}));
    worker.on("multi_stop_notification", answer_then_publish({{"success", true}, {"result", {{A, true}}}}));
    const bool second = synchronised ? hub->multiStopDataNotification({a}) == Results{{A, true}}
                                     : a->stopDataNotification() == true;
    EXPECT_TRUE(second);
    EXPECT_EQ(first.get(), true);
    EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    a->onDataCallback({});
  }
  EXPECT_EQ(errors->size(), 0u);
}

// A synchronised stop whose sensors' callbacks are all stuck returns after one bound, not one per sensor,
// and each sensor hears what waits for it.
class HubStallTest : public HubTest {
 protected:
  static constexpr auto STALL = 3s;
  HubStallTest() : HubTest(test_hub_timings(), STALL) {}
};

TEST_F(HubStallTest, ASynchronisedStopWaitsForAllItsSensorsAtOnce) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  std::map<std::string, std::shared_ptr<Recorder<std::string>>> told;
  std::vector<std::shared_ptr<StuckCallback>> stuck;
  DeviceHub::Handles handles;
  for (const auto& mac : {A, B}) {
    const auto h = handle_in(mac, DeviceStateEx::Ready);
    auto errors = told[mac] = std::make_shared<Recorder<std::string>>();
    h->onErrorCallback([errors](DeviceHandle&, const std::string& text) { errors->add(text); });
    stuck.push_back(stream_into_stuck_callback(*h, 30));
    worker.publish(batch_of(mac, 1, 30));
    handles.push_back(h);
  }
  ASSERT_TRUE(eventually([&] { return stuck[0]->entered.load() == 1 && stuck[1]->entered.load() == 1; }));
  worker.answer_all("multi_stop_notification", {{"success", true},
                                                {"result", {{A, true}, {B, true}}},
                                                {"stream_generations", {{A, 30}, {B, 30}}},
                                                {"published_data_msgs_per_device", {{A, 1}, {B, 1}}}});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(hub->multiStopDataNotification(handles), (Results{{A, true}, {B, true}}));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, STALL);
  EXPECT_LT(waited, STALL * 3 / 2) << std::chrono::duration<double>(waited).count() << " s";
  for (const auto& [mac, errors] : told) {
    ASSERT_TRUE(errors->wait_size(1)) << mac;
    EXPECT_EQ(errors->values(), std::vector<std::string>{"multiStopDataNotification: 1 sample message(s) still wait "
                                                         "for onDataCallback, none taken in the last 3.0s"});
  }
  for (const auto& s : stuck) s->release.set_value();
  EXPECT_TRUE(eventually([&] { return stuck[0]->delivered.load() == 1 && stuck[1]->delivered.load() == 1; }));
}

// A synchronised stop called inside one of its sensors' onDataCallback, in either form, awaits that
// sensor's last batches but not their delivery, which waits for that callback; the others' it awaits whole.
TEST_F(HubTest, ASynchronisedStopInsideADataCallbackAwaitsOnlyTheArrivalOfThatSensorsBatches) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  for (const bool awaitable : {false, true}) {
    SCOPED_TRACE(awaitable ? "awaitable" : "blocking");
    const std::uint64_t generation = awaitable ? 60 : 50;
    auto stopped = std::make_shared<std::promise<Results>>();
    auto from_a = std::make_shared<Recorder<std::int64_t>>();
    Markers from_b(*b, 20ms);
    // b first: a's wait is not the one on the calling thread.
    a->onDataCallback([this, b, weak_a = std::weak_ptr(a), stopped, from_a, awaitable](DeviceHandle&,
                                                                                       std::vector<SignalFrame>& frames) {
      const auto marker = frames.at(0).channelSamples().at(0).at(0)._sampleIndex;
      if (marker == 1) {
        const DeviceHub::Handles both{b, weak_a.lock()};
        if (!awaitable) {
          stopped->set_value(hub->multiStopDataNotification(both));
        } else {
          auto result = hub->asyncMultiStopDataNotification(both, DeviceHub::Seconds(10), asio::use_future);
          stopped->set_value(result.wait_for(30s) == std::future_status::ready ? result.get() : Results{});
        }
      }
      from_a->add(marker);
    });
    for (const auto& h : {a, b}) {
      auto& c = detail::HandleAccess::core(*h);
      ASSERT_TRUE(c.confirm_stream_start(c.begin_stream_start(), generation));
    }
    worker.on("multi_stop_notification", [generation](const WireRecord& cmd, FakeWorker& w) {
      w.answer(cmd, {{"success", true},
                     {"result", {{A, true}, {B, true}}},
                     {"stream_generations", {{A, generation}, {B, generation}}},
                     {"published_data_msgs_per_device", {{A, 2}, {B, 2}}}});
      // Behind the answer: each stream's second batch.
      w.publish(batch_of(A, 2, generation));
      w.publish(batch_of(B, 2, generation));
    });
    worker.publish(batch_of(B, 1, generation));
    worker.publish(batch_of(A, 1, generation));
    auto result = stopped->get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), (Results{{B, true}, {A, true}}));
    EXPECT_EQ(from_b.values(), (std::vector<std::int64_t>{1, 2}));  // delivered before it returned
    ASSERT_TRUE(from_a->wait_size(2));
    EXPECT_EQ(from_a->values(), (std::vector<std::int64_t>{1, 2}));
    for (const auto& h : {a, b}) h->onDataCallback({});
  }
}

TEST_F(HubTest, AStopClearsThePendingRestorationAndAppliesOnlyExactTrue) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  for (const auto& h : {a, b}) {
    detail::HandleAccess::core(*h).set_data_transfering(true);
    detail::HandleAccess::core(*h).resume_pending.store(true);
  }
  worker.on("multi_stop_notification", [](const WireRecord& cmd, FakeWorker& w) {
    EXPECT_FALSE(cmd.contains("max_attempts"));
    w.answer(cmd, {{"success", false}, {"result", {{A, true}, {B, "Device not connected"}}}});
  });
  EXPECT_EQ(hub->multiStopDataNotification({a, b}), (Results{{A, true}, {B, false}}));
  EXPECT_FALSE(a->isDataTransfering());
  EXPECT_TRUE(b->isDataTransfering());  // a failed stop leaves the stream as it was
  EXPECT_FALSE(detail::HandleAccess::core(*b).resume_pending.load());
  EXPECT_EQ(journal.count_containing("multiStopDataNotification failed: " + B + ": Device not connected"), 1u);

  worker.on("multi_stop_notification", [](const WireRecord& cmd, FakeWorker& w) {
    w.answer(cmd, {{"success", false}, {"result", "Error: handler failed"}});  // the request failed as a whole
  });
  EXPECT_EQ(hub->multiStopDataNotification({b}), (Results{{B, false}}));
  EXPECT_EQ(journal.count_containing("multiStopDataNotification failed: Error: handler failed"), 1u);
  EXPECT_FALSE(busy(*b));
}

// A synchronised stop that failed for a sensor left its stream running: it waits for none of that
// stream's batches, even one its callback is stuck on.
TEST_F(HubTest, ASynchronisedStopWaitsForNothingOfAStreamItDidNotStop) {
  ASSERT_TRUE(core().ensure_worker_link("test"));
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto stuck = stream_into_stuck_callback(*a, 30);
  worker.publish(batch_of(A, 1, 30));
  ASSERT_TRUE(eventually([&] { return stuck->entered.load() == 1; }));
  worker.answer_all("multi_stop_notification", {{"success", false}, {"result", {{A, "Timeout"}}}});
  auto stopped = std::async(std::launch::async, [&] { return hub->multiStopDataNotification({a}); });
  const bool returned = stopped.wait_for(20s) == std::future_status::ready;
  stuck->release.set_value();
  ASSERT_TRUE(returned);
  EXPECT_EQ(stopped.get(), (Results{{A, false}}));
  EXPECT_TRUE(a->isDataTransfering());
}

// The hub's stop overrides a start of the handle's own still waiting for its answer, as the handle's stop
// does: the batches that came for that start are not the first of the stream started next, even when that
// start is confirmed before the overridden one's late answer.
TEST_F(HubTest, ASynchronisedStopEndsTheHoldOfTheStartItOverrides) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  Markers markers(*a);
  ASSERT_TRUE(core().ensure_worker_link("test"));
  std::promise<WireRecord> held_start;
  worker.on("start_notification", [&](const WireRecord& cmd, FakeWorker&) { held_start.set_value(cmd); });
  EXPECT_EQ(a->startDataNotification(), std::nullopt);
  worker.publish(batch_of(A, 1));
  worker.sync(*a);
  worker.answer_all("multi_stop_notification", {{"success", false}, {"result", {{A, "Timeout"}}}});
  EXPECT_EQ(hub->multiStopDataNotification({a}), (Results{{A, false}}));
  EXPECT_EQ(journal.count_containing("start of " + A + " overtaken by a stop: "), 1u);

  worker.answer_all("multi_start_notification", {{"success", true}, {"result", {{A, true}}}});
  ASSERT_EQ(hub->multiStartDataNotification({a}), (Results{{A, true}}));
  worker.publish(batch_of(A, 3));
  ASSERT_TRUE(eventually([&] { return !markers.values().empty(); }));
  worker.answer(held_start.get_future().get(), {{"success", true}, {"result", true}});
  ASSERT_TRUE(eventually([&] { return journal.count_containing("start confirmed after a later start or stop") == 1; }));
  worker.publish(batch_of(A, 4));
  ASSERT_TRUE(eventually([&] { return markers.values().size() >= 2; }));
  EXPECT_EQ(markers.values(), (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(a->isDataTransfering());
}

// Without an answer the worker may still stop the streams: the hub sends no second stop, and every handle
// keeps its stream flag (a running stream is not counted off before its stop is confirmed).
TEST_F(HubTest, ATimedOutStopLeavesTheStreamFlagsAndSendsNoSecondStop) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  detail::HandleAccess::core(*a).set_data_transfering(true);
  worker.on("multi_stop_notification", {});  // silent
  EXPECT_EQ(hub->multiStopDataNotification({a, b}, DeviceHub::Seconds(0.2)), (Results{{A, false}, {B, false}}));
  for (const auto& mac : {A, B}) {
    EXPECT_EQ(journal.count_containing("multiStopDataNotification: no result within timeout, " + mac +
                                       " may still be stopping"),
              1u);
  }
  EXPECT_TRUE(a->isDataTransfering());
  EXPECT_FALSE(b->isDataTransfering());
  EXPECT_FALSE(busy(*a) || busy(*b));
  // The command queue keeps its order: once a later command arrived, nothing was sent in between.
  ASSERT_TRUE(worker.wait_for("multi_stop_notification"));
  worker.link->send_command({{"type", "marker"}});
  ASSERT_TRUE(worker.wait_for("marker"));
  EXPECT_EQ(worker.count("multi_stop_notification"), 1u);
}

// A state callback runs on the link's intake, which alone could take in the answer a blocking request
// waits for: the request is refused before it marks or sends anything, and running streams run on.
TEST_F(HubTest, BlockingSynchronisedRequestsInsideAStateCallbackAreRefusedAtOnce) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  const auto b = handle_in(B, DeviceStateEx::Ready);
  detail::HandleAccess::core(*a).set_data_transfering(true);
  const auto c = handle_in(C, DeviceStateEx::Ready);
  ASSERT_TRUE(core().ensure_worker_link("test"));
  std::promise<std::pair<Results, Results>> from_callback;
  c->onStateChanged([&](DeviceHandle&, DeviceStateEx s) {
    if (s == DeviceStateEx::Connected)
      from_callback.set_value({hub->multiStartDataNotification({a, b, a}), hub->multiStopDataNotification({a})});
  });
  worker.state(C, "Connected");
  auto refused = from_callback.get_future();
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
  const auto [started, stopped] = refused.get();
  EXPECT_EQ(started, (Results{{A, false}, {B, false}}));
  EXPECT_EQ(stopped, (Results{{A, false}}));
  EXPECT_EQ(journal.count_containing("multiStartDataNotification refused: the worker link's own thread"), 1u);
  EXPECT_EQ(journal.count_containing("multiStopDataNotification refused: the worker link's own thread"), 1u);
  EXPECT_EQ(worker.count("multi_start_notification") + worker.count("multi_stop_notification"), 0u);
  EXPECT_TRUE(a->isDataTransfering());
  EXPECT_FALSE(busy(*a) || busy(*b));
}

TEST_F(HubTest, AHandleInASynchronisedRequestIsBusyForTheOthersAndItsOwnStart) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  std::promise<void> release_stop;
  auto released = release_stop.get_future().share();
  worker.on("multi_stop_notification", [released](const WireRecord& cmd, FakeWorker& w) {
    released.wait_for(20s);
    w.answer(cmd, {{"success", true}, {"result", {{A, true}}}});
  });
  auto stopping = std::async(std::launch::async, [&] { return hub->multiStopDataNotification({a}); });
  ASSERT_TRUE(worker.wait_for("multi_stop_notification"));
  EXPECT_EQ(hub->multiStartDataNotification({a}), (Results{{A, false}}));
  EXPECT_EQ(journal.count_containing("multiStartDataNotification: already starting " + A), 1u);
  EXPECT_EQ(a->startDataNotification(), false);
  release_stop.set_value();
  EXPECT_EQ(stopping.get(), (Results{{A, true}}));
  EXPECT_FALSE(busy(*a));
}

// The worker may still make the start its caller no longer waits for: the start is taken back, as after
// a time-out, and the handle no longer counts as streaming.
TEST_F(HubTest, TheAwaitableStartTakesItselfBackWhenItsCallerIsCancelled) {
  const auto a = handle_in(A, DeviceStateEx::Ready);
  detail::HandleAccess::core(*a).set_data_transfering(true);  // the worker restarts a running stream
  // Never destroyed: the thread that completes a request may still be leaving its post when run() returns.
  static asio::io_context& caller = *new asio::io_context;
  caller.restart();  // run to its end by an earlier repetition
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  hub->asyncMultiStartDataNotification(
      {a}, {}, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(caller, [&](std::exception_ptr e, Results) {
                                              failure = e;
                                            })));
  ASSERT_TRUE(worker.wait_for("multi_start_notification"));
  EXPECT_TRUE(busy(*a));
  cancel.emit(asio::cancellation_type::all);
  caller.run();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
  EXPECT_FALSE(busy(*a));
  EXPECT_FALSE(a->isDataTransfering());
  ASSERT_TRUE(worker.wait_for("multi_stop_notification"));
  EXPECT_EQ(worker.commands().back()["device_macs"], WireRecord::array({A}));

  worker.answer_all("multi_stop_notification", {{"success", true}, {"result", {{A, true}}}});
  caller.restart();
  Results stopped;
  asio::co_spawn(caller, hub->asyncMultiStopDataNotification({a}), [&](std::exception_ptr e, Results r) {
    EXPECT_FALSE(e);
    stopped = std::move(r);
  });
  caller.run();
  EXPECT_EQ(stopped, (Results{{A, true}}));
}

}  // namespace
}  // namespace sensor::test
