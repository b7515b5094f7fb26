/*
 * Checks how StagingQueue sorts messages into a data and a result lane and what each lane does
 * above its bound. The result lane never makes its caller wait: it drops or evicts droppable
 * messages and otherwise grows. The data lane makes stage_data wait for room, while try_stage_data
 * refuses at once. Takers drain a lane until the queue is closed and empty, and the exit flag
 * releases waiting producers without losing their batch.
 */
#include "sensor/radio_worker/message_staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;

// Builds an object from the type and copies the fields over it, so a "type" among the fields would
// replace the first one.
WireRecord message(std::string_view type, WireRecord fields = WireRecord::object()) {
  WireRecord m = {{"type", type}};
  for (const auto& [k, v] : fields.items()) m[k] = v;
  return m;
}

// The number is the only part that differs between batches, which lets a test tell by comparison
// which one it got.
WireRecord batch(int n) { return message("signal_frame", {{"device_mac", "AA:BB:CC:DD:EE:FF"}, {"data", {n}}}); }

// power_changed is not droppable, so these fill the lane without offering anything to evict.
void fill_results(StagingQueue& q, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) q.stage_result(message("power_changed", {{"power", i}}));
}

TEST(Staging, LanesAndDroppableKinds) {
  EXPECT_EQ(lane_of(batch(0)), Lane::data);
  EXPECT_EQ(lane_of(message("command_result")), Lane::result);
  const struct {
    WireRecord msg;
    bool droppable;
  } cases[] = {
      {message("devices"), true},
      {message("scan_once_result"), true},
      {message("error", {{"message", "scan_once failed: x"}}), true},
      {message("error", {{"device_mac", "AA"}, {"message", "Auto reconnect failed after 5 attempts"}}), false},
      {message("command_result"), false},
      {message("state_changed"), false},
      {message("backend_info"), false},
  };
  // An "error" is droppable without a device_mac and kept with one, which is why that type appears
  // twice in the table.
  for (const auto& c : cases) EXPECT_EQ(droppable_result(c.msg), c.droppable) << c.msg.dump();
}

TEST(Staging, BoundStartsAboveTwoThousand) {
  StagingQueue q;
  fill_results(q, 2000);
  EXPECT_EQ(q.stage_result(message("devices")), StageOutcome::staged);  // 2000 held: still room
  EXPECT_EQ(q.size(Lane::result), 2001u);
  // The bound is compared with what is held before staging: 2000 held still admits one, 2001 does
  // not. The lane therefore settles one above its bound.
  EXPECT_EQ(q.stage_result(message("devices")), StageOutcome::dropped);
  EXPECT_EQ(q.stage_result(message("error", {{"message", "start_scan failed: x"}})), StageOutcome::dropped);
  EXPECT_EQ(q.size(Lane::result), 2001u);
  // A device error is kept; the staged "devices" gives way to it.
  EXPECT_EQ(q.stage_result(message("error", {{"device_mac", "AA"}, {"message", "m"}})), StageOutcome::staged);
  // One "devices" went out and one error came in, so the size is unchanged.
  EXPECT_EQ(q.size(Lane::result), 2001u);
  // No droppable message is left to evict, so the lane grows rather than lose a command result.
  EXPECT_EQ(q.stage_result(message("command_result")), StageOutcome::staged);
  EXPECT_EQ(q.size(Lane::result), 2002u);
  // A device's per-packet error, staged as droppable, gives way like the droppable kinds.
  EXPECT_EQ(q.stage_result(message("error", {{"device_mac", "AA"}, {"message", "Incomplete IMU packet received"}}), true),
            StageOutcome::dropped);
  EXPECT_EQ(q.size(Lane::result), 2002u);
}

TEST(Staging, AboveTheBoundANonDroppableEvictsOnlyTheOldestDroppable) {
  StagingQueue q(3);
  q.stage_result(message("state_changed", {{"state", "Connected"}}));
  q.stage_result(message("devices", {{"n", 1}}));
  q.stage_result(message("state_changed", {{"state", "Ready"}}));
  q.stage_result(message("devices", {{"n", 2}}));
  q.stage_result(message("command_result", {{"n", 1}}));  // 4 held: evicts devices 1
  q.stage_result(message("command_result", {{"n", 2}}));  // evicts devices 2
  q.stage_result(message("command_result", {{"n", 3}}));  // nothing droppable left: grows
  std::vector<std::string> order;
  // A take on an empty lane waits while the queue is open. Closing first lets the loop below drain
  // the five messages and then get an empty optional that ends it.
  q.close();
  while (auto m = q.take(Lane::result)) order.push_back(m->message.dump());
  EXPECT_EQ(order, (std::vector<std::string>{
                       message("state_changed", {{"state", "Connected"}}).dump(),
                       message("state_changed", {{"state", "Ready"}}).dump(),
                       message("command_result", {{"n", 1}}).dump(),
                       message("command_result", {{"n", 2}}).dump(),
                       message("command_result", {{"n", 3}}).dump(),
                   }));
}

// Both lanes are above the bound of 2 when the command result arrives. Nothing in the result lane
// is droppable, and the lane must grow instead of making room at the cost of a batch.
TEST(Staging, SampleBatchesAreNeverEvictedByResults) {
  StagingQueue q(2);
  for (int i = 0; i < 3; ++i) q.stage_data(batch(i));
  fill_results(q, 3);
  q.stage_result(message("command_result"));
  EXPECT_EQ(q.size(Lane::data), 3u);
  EXPECT_EQ(q.take(Lane::data)->message, batch(0));
}

TEST(Staging, BatchProducerWaitsForRoomAndIsReleasedByExit) {
  StagingQueue q(2);
  // With a bound of 2 the lane accepts a batch at 0, 1 and 2 held, so three fit and the fourth is
  // refused.
  for (int i = 0; i < 3; ++i) {
    WireRecord b = batch(i);
    ASSERT_TRUE(q.try_stage_data(b));
  }
  WireRecord held = batch(3);
  EXPECT_FALSE(q.try_stage_data(held));
  EXPECT_EQ(held, batch(3));  // left for the caller to retry

  std::atomic<bool> staged{false};
  std::thread producer([&] {
    q.stage_data(batch(4));
    staged = true;
  });
  // The sleep gives a producer that wrongly does not wait time to show itself. On a slow machine
  // the check still passes, because a thread that has not started has staged nothing either.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(staged);
  ASSERT_TRUE(q.take(Lane::data));  // back at the bound: room
  ASSERT_TRUE(test::eventually([&] { return staged.load(); }));
  producer.join();

  std::atomic<bool> second{false};
  std::chrono::steady_clock::time_point exit_at;
  std::thread blocked([&] {
    q.stage_data(batch(5));
    second = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second);
  exit_at = std::chrono::steady_clock::now();
  q.set_exiting();
  blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - exit_at, 1s);  // woken at once (bound generous for loaded machines)
  // batch(4) had refilled the lane to three, and batch(5) makes four: exit lifts the bound for a
  // waiting producer instead of discarding its batch.
  EXPECT_EQ(q.size(Lane::data), 4u);  // staged all the same
}

TEST(Staging, TakersEndOnceClosedAndDrained) {
  StagingQueue q;
  q.stage_result(message("command_result"));
  std::thread taker([&] {
    // The first take gets the message whether or not the queue is closed by then; the second can
    // return only after close(), and returns empty.
    EXPECT_TRUE(q.take(Lane::result));
    EXPECT_FALSE(q.take(Lane::result));
  });
  std::this_thread::sleep_for(10ms);
  q.close();
  taker.join();
}

}  // namespace
}  // namespace sensor
