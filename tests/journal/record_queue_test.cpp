// The writer's queue: a replay of buffered records never takes the room of lines logged meanwhile, and what a
// full queue drops is told.

#include "sensor/journal/record_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sensor/journal/log_file.hpp"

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

// The texts of one batch the writer takes.
std::vector<std::string> next_batch(RecordQueue& queue) {
  std::deque<LogRecord> batch;
  EXPECT_TRUE(queue.take(batch));
  std::vector<std::string> texts;
  for (const LogRecord& r : batch) texts.push_back(r.text);
  return texts;
}

// A full queue drops the newest records without waiting. The writer's batch that makes room ends with one line
// saying how many it dropped, once for each burst of drops, named and stamped as the burst's first dropped record.
TEST(JournalRecordQueue, EachBurstOfDropsIsToldOnceAfterTheLinesQueuedBeforeIt) {
  RecordQueue queue(2);
  const auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(queue.try_push(text_record("logged " + std::to_string(i))));
  };
  fill(0, 2);
  LogRecord first_dropped = text_record("dropped");
  first_dropped.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  first_dropped.channel = "biolane.profile.AA";
  first_dropped.level = 20;
  EXPECT_FALSE(queue.try_push(first_dropped));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(queue.try_push(text_record("dropped")));

  std::deque<LogRecord> batch;
  ASSERT_TRUE(queue.take(batch));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.back().text, "[Journal] 3 log lines dropped: the queue to the log file was full");
  EXPECT_EQ(batch.back().level, 30);
  EXPECT_EQ(batch.back().channel, first_dropped.channel);
  EXPECT_EQ(batch.back().time, first_dropped.time);

  fill(2, 3);
  EXPECT_EQ(next_batch(queue), (std::vector<std::string>{"logged 2"})) << "no drop since the last batch";
  fill(3, 5);
  EXPECT_FALSE(queue.try_push(text_record("dropped")));
  queue.close();
  EXPECT_EQ(next_batch(queue), (std::vector<std::string>{"logged 3", "logged 4",
                                                         "[Journal] 1 log line dropped: the queue to the log file was full"}));
}

// A writer held up by its file (here a small pipe no one reads yet) leaves its queue full: every line logged is
// then either written or counted in a line that says how many were dropped.
TEST(JournalRecordQueue, EveryLineLoggedIsWrittenOrCountedAsDropped) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read_end(ends[0]);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // a few dozen lines
  LogFile file("pipe", UniqueFd(ends[1]), 10);
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i)
    file.emit(LogRecord{std::chrono::system_clock::now(), 20, "biolane", "[T] line " + std::to_string(i), {}});
  std::string text;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  });
  file.close();  // the writer writes the rest as the reader takes it, then closes the pipe
  reader.join();

  const std::regex note(R"(\[Journal\] (\d+) log lines? dropped: the queue to the log file was full)");
  int written = 0, notes = 0, dropped = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("[T] line ") != std::string::npos) {
      ++written;
    } else if (std::regex_search(line, m, note)) {
      ++notes;
      dropped += std::stoi(m[1]);
    }
  }
  EXPECT_GE(notes, 1);
  EXPECT_LT(written, kLines);
  EXPECT_EQ(written + dropped, kLines);
}

}  // namespace
}  // namespace sensor
