// The writer's queue: a replay of buffered records never takes the room of lines logged meanwhile.

#include "sensor/journal/record_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace sensor {
namespace {

LogRecord text_record(std::string text) {
  LogRecord r;
  r.text = std::move(text);
  return r;
}

TEST(JournalRecordQueue, ReplayFillsItsOwnLaneAndIsWrittenFirst) {
  constexpr std::size_t kCapacity = 4;
  RecordQueue queue(kCapacity);
  ASSERT_TRUE(queue.try_push(text_record("logged 1")));
  for (std::size_t i = 0; i < kCapacity; ++i)
    ASSERT_TRUE(queue.push_replayed_for(text_record("replayed " + std::to_string(i)), std::chrono::milliseconds(0)));
  EXPECT_FALSE(queue.push_replayed_for(text_record("replay overflow"), std::chrono::milliseconds(1)));
  EXPECT_TRUE(queue.try_push(text_record("logged 2"))) << "a full replay lane leaves room for new lines";

  queue.close();
  std::vector<std::string> order;
  std::deque<LogRecord> batch;
  while (queue.take(batch)) {
    for (const LogRecord& r : batch) order.push_back(r.text);
    batch.clear();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"replayed 0", "replayed 1", "replayed 2", "replayed 3", "logged 1",
                                             "logged 2"}));
}

}  // namespace
}  // namespace sensor
