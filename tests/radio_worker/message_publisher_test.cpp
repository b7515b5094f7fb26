#include "sensor/radio_worker/message_publisher.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sensor/toolbox/event_loop.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::FakeSink;

constexpr std::string_view MAC = "AA:BB:CC:DD:EE:FF";

WireRecord batch_fields(int n) { return {{"device_mac", MAC}, {"data", WireRecord::array({{{"n", n}}})}}; }

MessagePublisher::Timings quick() {
  MessagePublisher::Timings t;
  t.data_put_step = 20ms;
  t.result_put_step = 20ms;
  t.exit_put_limit = 50ms;
  return t;
}

WireRecord power(int level) { return {{"device_mac", MAC}, {"power", level}}; }

TEST(Publisher, MessagesStagedBeforeStartLeaveInOrderOnTheirOwnQueues) {
  FakeSink results, data;
  MessagePublisher p(results, data, quick());
  p.publish("backend_info", {{"backend", "duver"}, {"transport", ""}});
  p.publish("signal_frame", batch_fields(1));
  p.publish("power_changed", power(50));
  p.start();
  EXPECT_EQ((*results.take())["type"], "backend_info");
  EXPECT_EQ(*results.take(), WireRecord({{"type", "power_changed"}, {"device_mac", MAC}, {"power", 50}}));
  EXPECT_EQ((*data.take())["data"][0]["n"], 1);
  EXPECT_TRUE(p.finish(5s));
}

TEST(Publisher, AMessageThatCannotBeBuiltIsLoggedNotThrown) {
  test::JournalCapture log;
  FakeSink results, data;
  MessagePublisher p(results, data, quick());
  p.publish("power_changed", {{"power", "full"}});
  p.publish("no_such_type");
  EXPECT_EQ(log.count_containing("[RadioWorker] Unexpected error"), 2u);
  EXPECT_EQ(p.staging().size(Lane::result), 0u);
}

TEST(Publisher, AFullDataQueueHoldsUpNoResultAndLosesNoBatch) {
  FakeSink results, data(1);
  MessagePublisher p(results, data, quick());
  p.start();
  for (int i = 0; i < 3; ++i) p.publish("signal_frame", batch_fields(i));
  p.publish("command_result", {{"cmd_id", "c1"}, {"device_mac", MAC}, {"success", true}, {"result", true}});
  EXPECT_EQ((*results.take())["cmd_id"], "c1");  // while batches wait for the data queue
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*data.take())["data"][0]["n"], i);
  EXPECT_TRUE(p.finish(5s));
}

TEST(Publisher, AFullResultQueueDropsDroppablesAndKeepsTheOrderOfTheRest) {
  test::JournalCapture log;
  FakeSink results(1), data;
  MessagePublisher p(results, data, quick());
  p.start();
  p.publish("power_changed", power(1));
  ASSERT_TRUE(test::eventually([&] { return results.size() == 1; }));
  p.publish("devices", {{"devices", WireRecord::array()}});
  p.publish("state_changed", {{"device_mac", MAC}, {"state", "Connected"}});
  p.publish("state_changed", {{"device_mac", MAC}, {"state", "Ready"}});
  ASSERT_TRUE(test::eventually([&] { return log.count_containing("Result queue is full, dropping message: ") == 1; }));
  std::vector<WireRecord> got;
  while (got.size() < 3) got.push_back(*results.take());
  EXPECT_EQ(got[0]["power"], 1);
  EXPECT_EQ(got[1]["state"], "Connected");
  EXPECT_EQ(got[2]["state"], "Ready");
  EXPECT_TRUE(p.finish(5s));
  EXPECT_EQ(results.size(), 0u);
}

TEST(Publisher, CoroutineProducerWaitsOnItsLoopWithoutBlockingIt) {
  FakeSink results, data;
  MessagePublisher::Timings t = quick();
  MessagePublisher p(results, data, t);
  // Fill the data lane above its bound before the publisher runs.
  for (std::size_t i = 0; i <= p.staging().bound(); ++i) p.publish("signal_frame", batch_fields(0));
  LoopThread loop("producer");
  auto staged = asio::co_spawn(loop.loop().context(), p.publish_data(batch_fields(7)), asio::use_future);
  // The loop stays free for other work meanwhile.
  auto other = asio::co_spawn(loop.loop().context(), []() -> asio::awaitable<int> { co_return 1; }(), asio::use_future);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_NE(staged.wait_for(50ms), std::future_status::ready);
  p.start();
  ASSERT_EQ(staged.wait_for(10s), std::future_status::ready);
  staged.get();
  ASSERT_TRUE(test::eventually([&] { return data.size() == p.staging().bound() + 2; }));
  EXPECT_TRUE(p.finish(5s));
}

// The coroutine producer sleeps until the data lane has room, not in steps: with a step of an hour it
// is still staged as soon as the publisher takes a batch, or the worker exits.
TEST(Publisher, CoroutineProducerIsWokenByRoomOrExit) {
  for (const bool exiting : {false, true}) {
    SCOPED_TRACE(exiting ? "exit" : "room");
    FakeSink results, data;
    MessagePublisher::Timings t = quick();
    t.producer_wait_step = std::chrono::hours(1);
    MessagePublisher p(results, data, t);
    for (std::size_t i = 0; i <= p.staging().bound(); ++i) p.publish("signal_frame", batch_fields(0));
    LoopThread loop("producer");
    auto staged = asio::co_spawn(loop.loop().context(), p.publish_data(batch_fields(7)), asio::use_future);
    EXPECT_NE(staged.wait_for(50ms), std::future_status::ready);
    if (exiting) {
      p.begin_exit();
    } else {
      p.start();
    }
    ASSERT_EQ(staged.wait_for(10s), std::future_status::ready);
    staged.get();
    if (exiting) p.start();
    ASSERT_TRUE(test::eventually([&] { return data.size() == p.staging().bound() + 2; }));
    EXPECT_TRUE(p.finish(5s));
  }
}

// A data queue that notes the thread of each put.
class ThreadNotingSink final : public MessageSink {
 public:
  explicit ThreadNotingSink(std::size_t capacity) : queue(capacity) {}
  bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout) override {
    if (!queue.put_for(record, timeout)) return false;
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    return true;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  FakeSink queue;

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

TEST(Publisher, ABatchFindingTheDataLaneIdleLeavesFromItsProducersThreadElseBehindWhatWasStaged) {
  FakeSink results;
  ThreadNotingSink data(1);
  MessagePublisher p(results, data, quick());
  p.start();
  LoopThread loop("producer");
  std::thread::id producer;
  auto produce = [&](int n) -> asio::awaitable<void> {
    producer = std::this_thread::get_id();
    co_await p.publish_data(batch_fields(n));
  };
  test::run_blocking(loop.loop(), produce(1));
  ASSERT_EQ(data.threads().size(), 1u);
  EXPECT_EQ(data.threads()[0], producer);
  // The queue is full: the next batch waits in the lane, and a producer's batch after it is staged behind.
  p.publish("signal_frame", batch_fields(2));
  test::run_blocking(loop.loop(), produce(3));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ((*data.queue.take())["data"][0]["n"], n);
  ASSERT_TRUE(test::eventually([&] { return data.threads().size() == 3; }));
  EXPECT_NE(data.threads()[1], producer);
  EXPECT_NE(data.threads()[2], producer);
  EXPECT_TRUE(p.finish(5s));
}

TEST(Publisher, AtExitAnUnreadResultQueueIsGivenUpAfterTheLimit) {
  test::JournalCapture log;
  FakeSink results(1), data(1);
  MessagePublisher p(results, data, quick());
  p.start();
  for (int i = 0; i < 50; ++i) p.publish("power_changed", power(i));
  for (int i = 0; i < 5; ++i) p.publish("signal_frame", batch_fields(i));
  ASSERT_TRUE(test::eventually([&] { return results.size() == 1 && data.size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.finish(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not 50 x the exit limit
  EXPECT_EQ(log.count_containing("message(s) for the result queue not delivered"), 1u);
}

// A data queue that takes each batch only when the test lets one through, whatever time the put is given.
class GatedSink final : public MessageSink {
 public:
  bool put_for(const WireRecord&, std::chrono::nanoseconds) override {
    std::unique_lock lock(mutex_);
    ++putting_;
    changed_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    --putting_;
    ++taken_;
    return true;
  }
  void let_through(int n) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    changed_.notify_all();
  }
  int putting() const {
    std::lock_guard lock(mutex_);
    return putting_;
  }
  int taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
  int putting_ = 0;
  int taken_ = 0;
};

// A lane still delivering when the bound of the publisher's end runs out gives up what is left, and the end
// waits until it has ended its put under way: no lane outlives the state it works on, and none goes on for
// as long as batches come.
TEST(Publisher, ALaneStillDeliveringAtTheBoundGivesUpTheRestAndEndsWithThePublisher) {
  test::JournalCapture log;
  FakeSink results;
  GatedSink data;
  MessagePublisher p(results, data, quick());
  for (int i = 0; i < 5; ++i) p.publish("signal_frame", batch_fields(i));  // staged: the lanes do not run yet
  p.start();
  ASSERT_TRUE(test::eventually([&] { return data.putting() == 1; }));
  auto ending = std::async(std::launch::async, [&] { return p.finish(10ms); });
  const bool gave_up =
      test::eventually([&] { return log.count_containing("publisher gave up at exit: 4 staged message(s) not delivered") == 1; });
  data.let_through(1);  // the put under way
  const bool ended = ending.wait_for(20s) == std::future_status::ready;
  const int putting = data.putting();
  data.let_through(4);  // whatever a lane that did not give up still puts
  EXPECT_TRUE(gave_up);
  ASSERT_TRUE(ended) << "the end waited for every staged batch";
  EXPECT_FALSE(ending.get());
  EXPECT_EQ(putting, 0) << "a lane still delivered once the end returned";
  EXPECT_EQ(data.taken(), 1);
}

TEST(Publisher, AClosedQueueStopsPublishingWithoutWaits) {
  FakeSink results, data;
  MessagePublisher p(results, data, quick());
  results.close();
  p.start();
  for (int i = 0; i < 100; ++i) p.publish("power_changed", power(i));
  EXPECT_TRUE(p.finish(5s));
}

}  // namespace
}  // namespace sensor
