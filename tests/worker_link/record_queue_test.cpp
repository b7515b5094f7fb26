#include "sensor/worker_link/record_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal_capture.hpp"
#include "tests/support/process_threads.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for anything that should happen "at once" on a loaded sanitizer machine.
constexpr auto PROMPTLY = 5s;

WireRecord numbered(int n) { return WireRecord{{"type", "state_changed"}, {"n", n}}; }

// Who sets the bound: the writer holding its credits, or the reader granting them when it opens.
enum class BoundHeldBy { writer, reader };

struct QueuePair {
  QueuePair(std::size_t capacity, BoundHeldBy holder, RecordQueueLimits limits = {}) {
    auto [a, b] = make_socket_pair();
    writer = std::make_unique<RecordWriter>(std::move(a), holder == BoundHeldBy::writer ? capacity : 0, limits);
    reader = std::make_unique<RecordReader>(std::move(b), holder == BoundHeldBy::reader ? capacity : 0, limits);
  }
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<RecordReader> reader;
};

class RecordQueueBound : public testing::TestWithParam<BoundHeldBy> {};

TEST_P(RecordQueueBound, FullQueueRefusesPutsUntilOneGetFreesASlot) {
  QueuePair q(50, GetParam());
  for (int i = 0; i < 50; ++i) {
    // Credits granted by the reader reach the writer asynchronously: allow them time to arrive.
    ASSERT_TRUE(q.writer->put_for(numbered(i), PROMPTLY)) << i;
  }
  const auto t0 = Clock::now();
  EXPECT_FALSE(q.writer->try_put(numbered(50)));
  EXPECT_LT(Clock::now() - t0, 1s);

  const auto t1 = Clock::now();
  EXPECT_FALSE(q.writer->put_for(numbered(50), 1s));
  const auto waited = Clock::now() - t1;
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 1s + PROMPTLY);

  auto first = q.reader->get_for(PROMPTLY);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, numbered(0));
  EXPECT_TRUE(q.writer->put_for(numbered(50), PROMPTLY));
  EXPECT_FALSE(q.writer->try_put(numbered(51)));
}

INSTANTIATE_TEST_SUITE_P(BothHolders, RecordQueueBound, testing::Values(BoundHeldBy::writer, BoundHeldBy::reader),
                         [](const auto& p) { return p.param == BoundHeldBy::writer ? "writer" : "reader"; });

TEST(RecordQueue, GetTimesOutOnAnEmptyQueue) {
  QueuePair q(5, BoundHeldBy::writer);
  EXPECT_FALSE(q.reader->try_get());
  const auto t0 = Clock::now();
  EXPECT_FALSE(q.reader->get_for(100ms));
  EXPECT_GE(Clock::now() - t0, 90ms);
}

// Bounds below 64, where the feeder takes every returned credit in, and above, where puts take them in
// as well, while other puts and the feeder do the same.
class RecordQueueWriters : public testing::TestWithParam<std::size_t> {};

TEST_P(RecordQueueWriters, FourKeepRecordsWholeAndInOrderAndNoCreditIsLostOrDoubled) {
  constexpr int WRITERS = 4;
  constexpr int PER_WRITER = 500;
  const std::size_t bound = GetParam();
  QueuePair q(bound, BoundHeldBy::writer);
  const auto payload = [](int w, int i) { return std::string(static_cast<std::size_t>((i * 37 + w) % 3000), char('a' + w)); };

  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        ASSERT_TRUE(q.writer->put_for(WireRecord{{"w", w}, {"i", i}, {"payload", payload(w, i)}}, 30s));
      }
    });
  }
  std::map<int, int> next;
  for (int n = 0; n < WRITERS * PER_WRITER; ++n) {
    auto r = q.reader->get_for(30s);
    ASSERT_TRUE(r) << "after " << n << " records";
    const int w = (*r)["w"], i = (*r)["i"];
    EXPECT_EQ(i, next[w]++) << "writer " << w;
    EXPECT_EQ((*r)["payload"], payload(w, i));
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(q.reader->try_get());

  // Every credit came back once: the writer fills the bound again without a get, and not beyond it.
  for (std::size_t i = 0; i < bound; ++i) ASSERT_TRUE(q.writer->put_for(numbered(static_cast<int>(i)), PROMPTLY)) << i;
  EXPECT_FALSE(q.writer->put_for(numbered(-1), 200ms));
}

INSTANTIATE_TEST_SUITE_P(Bounds, RecordQueueWriters, testing::Values(std::size_t{50}, std::size_t{300}),
                         [](const auto& p) { return "bound" + std::to_string(p.param); });

// Records larger than a small socket's room leave part of themselves for the feeder, while other
// threads put: each rest must go ahead of what was put meanwhile. The writers are paced so the queue
// often runs empty and puts send their records themselves. The writer closes while they still put:
// every put that succeeded arrives, whole and in its thread's order.
// Six threads put records of `smallest` to `smallest + spread` bytes into a socket with small buffers
// and close the writer half-way: every accepted put arrives whole and in its thread's order.
void concurrent_puts_arrive_whole_across_a_close(std::size_t smallest, std::size_t spread) {
  constexpr int WRITERS = 6;
  constexpr int PER_WRITER = 150;
  constexpr int CLOSE_AFTER = WRITERS * PER_WRITER / 2;
  auto [a, b] = make_socket_pair();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  RecordWriter writer(std::move(a), 64, {.flush_limit = 30s});
  RecordReader reader(std::move(b));
  // Bytes that differ by writer, record and position: a record spliced with another's bytes does not
  // decode or does not match.
  const auto payload = [smallest, spread](int w, int i) {
    std::vector<std::uint8_t> bytes(smallest + static_cast<std::size_t>(i * 613 + w * 97) % spread);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(w * 31 + i * 7 + static_cast<int>(k));
    return bytes;
  };
  // Its bytes in three byte strings (one empty), so a send's unsent rest also ends inside the tail.
  const auto record = [&](int w, int i) {
    const auto bytes = payload(w, i);
    const auto cut = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * static_cast<std::size_t>(i * 379 % 997) / 997);
    return WireRecord{{"w", w},
                      {"i", i},
                      {"data", {WireRecord::binary({bytes.begin(), cut}), WireRecord::binary({}),
                                WireRecord::binary({cut, bytes.end()})}}};
  };

  std::vector<int> accepted(WRITERS, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      try {
        for (int i = 0; i < PER_WRITER; ++i) {
          ASSERT_TRUE(writer.put_for(record(w, i), 30s));
          ++accepted[static_cast<std::size_t>(w)];
          std::this_thread::sleep_for(3ms);
        }
      } catch (const QueueClosedError&) {
        // closed by the test: the rest is refused
      }
    });
  }
  std::vector<int> received(WRITERS, 0);
  try {
    for (int n = 0;; ++n) {
      if (n == CLOSE_AFTER) writer.close();
      auto r = reader.get_for(30s);
      if (!r) {
        ADD_FAILURE() << "nothing after " << n << " records";
        break;
      }
      const int w = (*r)["w"], i = (*r)["i"];
      if (w < 0 || w >= WRITERS) {
        ADD_FAILURE() << "writer " << w;
        break;
      }
      EXPECT_EQ(i, received[static_cast<std::size_t>(w)]++) << "writer " << w;
      EXPECT_TRUE(*r == record(w, i)) << "writer " << w << ", record " << i;
    }
  } catch (const QueueClosedError&) {
  }
  writer.close();  // ends a writer still waiting for credits if the reader stopped early
  for (auto& t : writers) t.join();
  EXPECT_EQ(received, accepted);
  EXPECT_GE(std::accumulate(received.begin(), received.end(), 0), CLOSE_AFTER);
}

// Records larger than the socket's buffer: direct sends end partly done while other threads put.
TEST(RecordQueue, ConcurrentPartlySentPutsArriveWholeInOrderAndNoneIsLostAcrossAClose) {
  concurrent_puts_arrive_whole_across_a_close(6000, 8000);
}

// Records a direct send takes whole: the puts queued behind it follow from its thread and end partly
// done there.
TEST(RecordQueue, PutsQueuedBehindADirectSendFollowItWholeInOrderAcrossAClose) {
  concurrent_puts_arrive_whole_across_a_close(2500, 1000);
}

TEST(RecordQueue, RecordsPutBeforeTheReaderExistsComeFirst) {
  auto [a, b] = make_socket_pair();
  RecordWriter writer(std::move(a), 50);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.try_put(numbered(i)));
  RecordReader reader(std::move(b));
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(writer.try_put(numbered(i)));
  for (int i = 0; i < 5; ++i) {
    auto r = reader.get_for(PROMPTLY);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, numbered(i));
  }
}

TEST(RecordQueue, PendingPutFailsAtOnceWhenTheReaderGoes) {
  QueuePair q(2, BoundHeldBy::writer);
  ASSERT_TRUE(q.writer->try_put(numbered(0)));
  ASSERT_TRUE(q.writer->try_put(numbered(1)));
  auto pending = std::async(std::launch::async, [&] { return q.writer->put_for(numbered(2), 60s); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  q.reader.reset();
  EXPECT_THROW(pending.get(), QueueClosedError);
  EXPECT_LT(Clock::now() - t0, PROMPTLY);
  EXPECT_THROW(q.writer->try_put(numbered(3)), QueueClosedError);
}

TEST(RecordQueue, ClosingTheWriterDeliversWhatWasPutThenReportsClosed) {
  QueuePair q(50, BoundHeldBy::writer);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.writer->try_put(numbered(i)));
  auto pending_gets = std::async(std::launch::async, [&] {
    std::vector<WireRecord> got;
    try {
      for (;;) {
        if (auto r = q.reader->get_for(60s)) got.push_back(*r);
      }
    } catch (const QueueClosedError&) {
    }
    return got;
  });
  const auto t0 = Clock::now();
  q.writer.reset();
  const auto got = pending_gets.get();
  EXPECT_LT(Clock::now() - t0, PROMPTLY);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], numbered(i));
}

bool feeder_running() { return std::ranges::count(test::thread_names(), "RecordQueue fee") > 0; }

TEST(RecordQueue, CloseAndJoinEndsTheFeederWithinTheFlushLimitWhileTheReaderTakesNothing) {
  test::JournalCapture journal;
  QueuePair q(3, BoundHeldBy::writer, {.flush_limit = 200ms});
  // More than the socket holds: the feeder is still sending when the writer closes.
  const WireRecord big{{"type", "signal_frame"}, {"data", WireRecord::binary(std::vector<std::uint8_t>(3 << 20, 0x5A))}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.writer->try_put(big));
  ASSERT_TRUE(feeder_running());
  const auto t0 = Clock::now();
  q.writer->close_and_join();
  EXPECT_LT(Clock::now() - t0, PROMPTLY);
  EXPECT_FALSE(feeder_running());
  EXPECT_EQ(journal.count_containing("queue closed before every record was sent"), 1u);
  q.writer->close_and_join();  // a second call finds nothing to wait for
  EXPECT_THROW(q.writer->try_put(numbered(0)), QueueClosedError);
}

TEST(RecordQueue, WriterSideRejectsAfterItsOwnClose) {
  QueuePair q(5, BoundHeldBy::writer);
  ASSERT_TRUE(q.writer->try_put(numbered(0)));
  q.writer->close();
  EXPECT_THROW(q.writer->try_put(numbered(1)), QueueClosedError);
  auto r = q.reader->get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, numbered(0));
  EXPECT_THROW(q.reader->get_for(PROMPTLY), QueueClosedError);
}

TEST(RecordQueue, ReaderCloseWakesAWaitingGetter) {
  QueuePair q(5, BoundHeldBy::writer);
  auto pending = std::async(std::launch::async, [&] { return q.reader->get_for(60s); });
  std::this_thread::sleep_for(50ms);
  q.reader->close();
  EXPECT_THROW(pending.get(), QueueClosedError);
  EXPECT_THROW(q.reader->try_get(), QueueClosedError);
}

// The wire form, written out by hand: [u32 LE length][CBOR map {"type": "terminate"}].
const std::vector<std::uint8_t> TERMINATE_WIRE = {
    0x10, 0x00, 0x00, 0x00,                                            // 16 bytes follow
    0xA1,                                                              // map of 1
    0x64, 't',  'y',  'p',  'e',                                       // "type"
    0x69, 't',  'e',  'r',  'm',  'i',  'n',  'a',  't',  'e'};        // "terminate"

TEST(RecordQueueWire, WriterSendsLengthPrefixedCbor) {
  auto [a, b] = make_socket_pair();
  RecordWriter writer(std::move(a), 1);
  ASSERT_TRUE(writer.try_put(WireRecord{{"type", "terminate"}}));
  std::vector<std::uint8_t> got(TERMINATE_WIRE.size());
  std::size_t n = 0;
  while (n < got.size()) {
    const auto r = ::recv(b.get(), got.data() + n, got.size() - n, 0);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(got, TERMINATE_WIRE);
}

TEST(RecordQueueWire, ReaderDecodesHandWrittenRecordAndReturnsACredit) {
  auto [a, b] = make_socket_pair();
  RecordReader reader(std::move(b));
  ASSERT_EQ(::send(a.get(), TERMINATE_WIRE.data(), TERMINATE_WIRE.size(), 0), ssize_t(TERMINATE_WIRE.size()));
  auto r = reader.get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WireRecord({{"type", "terminate"}}));
  std::uint8_t credit = 0;
  ASSERT_EQ(::recv(a.get(), &credit, 1, 0), 1);
  EXPECT_EQ(credit, 1);
}

// The credits arriving at `fd`, added up until they reach `expected` or none come for `quiet`.
std::size_t credits_arriving(int fd, std::size_t expected, std::chrono::milliseconds quiet) {
  std::size_t total = 0;
  std::uint8_t buf[256];
  pollfd p{fd, POLLIN, 0};
  while (total < expected && ::poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) total += buf[i];
  }
  return total;
}

// A writer that reads no credits for a while fills the socket the reader returns them on; the reader
// keeps what it owes and returns it once there is room: while a getter waits for the next record, and
// at a look that does not wait. The reader's socket gets the smallest send buffer, which a few credit
// sends fill however many credits each carries.
class OwedCredits : public testing::TestWithParam<bool> {};

TEST_P(OwedCredits, CreditsTheSocketHadNoRoomForAreReturnedLater) {
  const bool waiting_getter = GetParam();
  constexpr int RECORDS = 2000;
  auto [a, b] = make_socket_pair();
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  RecordReader reader(std::move(b));
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < RECORDS; ++i) stream.insert(stream.end(), TERMINATE_WIRE.begin(), TERMINATE_WIRE.end());
  std::thread sender([&, fd = a.get()] {
    for (std::size_t off = 0; off < stream.size();) {
      const auto n = ::send(fd, stream.data() + off, stream.size() - off, 0);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
  for (int i = 0; i < RECORDS; ++i) ASSERT_TRUE(reader.get_for(PROMPTLY)) << i;
  sender.join();
  EXPECT_EQ(reader.poll_events(), POLLIN | POLLOUT) << "a poller waits for room to return the credits owed";

  if (!waiting_getter) {
    // The writer takes in what the socket holds, then the reader looks once more.
    std::size_t credits = credits_arriving(a.get(), RECORDS, 100ms);
    ASSERT_LT(credits, std::size_t(RECORDS));
    EXPECT_FALSE(reader.try_get());
    credits += credits_arriving(a.get(), RECORDS - credits, PROMPTLY);
    EXPECT_EQ(credits, std::size_t(RECORDS));
    return;
  }
  auto waiting = std::async(std::launch::async, [&] { return reader.get_for(60s); });
  EXPECT_EQ(credits_arriving(a.get(), RECORDS, PROMPTLY), std::size_t(RECORDS));
  ASSERT_EQ(::send(a.get(), TERMINATE_WIRE.data(), TERMINATE_WIRE.size(), 0), ssize_t(TERMINATE_WIRE.size()));
  EXPECT_TRUE(waiting.get());
}

INSTANTIATE_TEST_SUITE_P(ByGetter, OwedCredits, testing::Bool(),
                         [](const auto& p) { return p.param ? "waiting_get" : "look"; });

// [u32 LE length of the map][map] followed by `tail`.
std::vector<std::uint8_t> wire(std::vector<std::uint8_t> map, const std::vector<std::uint8_t>& tail = {}) {
  const auto n = map.size();
  map.insert(map.begin(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
  map.insert(map.end(), tail.begin(), tail.end());
  return map;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> TAIL_KEY = {0x6B, 'b', 'i', 'n', 'a', 'r', 'y', '_', 't', 'a', 'i', 'l'};

// {"type": "x", "b": h'0102'}: the byte string stays empty in the map, its length is declared last
// and its bytes follow the map.
const std::vector<std::uint8_t> BYTES_MAP = std::vector<std::uint8_t>{
    0xA3,                          // map of 3
    0x64, 't', 'y', 'p', 'e',      // "type"
    0x61, 'x',                     // "x"
    0x61, 'b',                     // "b"
    0x40}                          // empty byte string
    + TAIL_KEY + std::vector<std::uint8_t>{0x81, 0x02};  // "binary_tail": [2]
const std::vector<std::uint8_t> BYTES_TAIL = {0x01, 0x02};
const WireRecord BYTES_RECORD{{"type", "x"}, {"b", WireRecord::binary({0x01, 0x02})}};

TEST(RecordQueueWire, WriterSendsByteStringsAfterTheMap) {
  auto [a, b] = make_socket_pair();
  RecordWriter writer(std::move(a), 1);
  ASSERT_TRUE(writer.try_put(BYTES_RECORD));
  const auto expected = wire(BYTES_MAP, BYTES_TAIL);
  std::vector<std::uint8_t> got(expected.size());
  std::size_t n = 0;
  while (n < got.size()) {
    const auto r = ::recv(b.get(), got.data() + n, got.size() - n, 0);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(got, expected);
}

TEST(RecordQueueWire, ReaderWaitsForTheTailAfterTheMap) {
  auto [a, b] = make_socket_pair();
  RecordReader reader(std::move(b));
  const auto map = wire(BYTES_MAP);
  ASSERT_EQ(::send(a.get(), map.data(), map.size(), 0), ssize_t(map.size()));
  EXPECT_FALSE(reader.get_for(50ms));
  ASSERT_EQ(::send(a.get(), BYTES_TAIL.data(), 1, 0), 1);
  EXPECT_FALSE(reader.get_for(50ms));
  ASSERT_EQ(::send(a.get(), BYTES_TAIL.data() + 1, 1, 0), 1);
  auto r = reader.get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BYTES_RECORD);
}

// {"type": "x", "b": <8000 bytes>} with the byte string in the tail: records large enough that a burst
// of them fills every read the reader makes.
const std::vector<std::uint8_t> LARGE_BYTES_MAP = std::vector<std::uint8_t>{0xA3, 0x64, 't', 'y', 'p', 'e', 0x61, 'x', 0x61, 'b', 0x40}
                                                  + TAIL_KEY + std::vector<std::uint8_t>{0x81, 0x19, 0x1F, 0x40};  // [8000]
const std::vector<std::uint8_t> LARGE_BYTES_TAIL(8000, 0x5A);
constexpr int BURST_RECORDS = 16;

// A burst sent a record to a send, as a writer's puts send them: large records, whose reads bring many
// bytes, and small ones ({"type": "x"}), a hundred of which bring less than 2 KiB.
struct Burst {
  const char* name;
  std::vector<std::uint8_t> record;
  int records;
};

class RecordQueueBurst : public testing::TestWithParam<Burst> {};

TEST_P(RecordQueueBurst, HandsBackEveryCreditInFewerSendsByTheTimeTheReaderFindsNothing) {
  const auto& burst = GetParam();
  auto [a, b] = make_socket_pair();
  RecordReader reader(std::move(b));
  for (int i = 0; i < burst.records; ++i) {
    ASSERT_EQ(::send(a.get(), burst.record.data(), burst.record.size(), 0), ssize_t(burst.record.size()));
  }
  for (int i = 0; i < burst.records; ++i) ASSERT_TRUE(reader.get_for(PROMPTLY)) << i;
  EXPECT_FALSE(reader.try_get());

  std::vector<std::uint8_t> credits(static_cast<std::size_t>(burst.records) + 1);
  const auto n = ::recv(a.get(), credits.data(), credits.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0) << "the credits were all there before the look came back empty";
  EXPECT_EQ(std::accumulate(credits.begin(), credits.begin() + n, 0), burst.records);
  EXPECT_LT(n, burst.records / 2) << "records taken while more waited share a credit byte";
}

INSTANTIATE_TEST_SUITE_P(
    RecordSizes, RecordQueueBurst,
    testing::Values(Burst{"large", wire(LARGE_BYTES_MAP, LARGE_BYTES_TAIL), BURST_RECORDS},
                    Burst{"small", wire({0xA1, 0x64, 't', 'y', 'p', 'e', 0x61, 'x'}), 100}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RecordQueue, AWriterWaitingForItsLastCreditWakesOnceTheReaderHasTakenABurst) {
  QueuePair q(BURST_RECORDS, BoundHeldBy::writer);
  const auto large = [](int n) {
    return WireRecord{{"type", "x"}, {"n", n}, {"b", WireRecord::binary(std::vector<std::uint8_t>(8000, 0x5A))}};
  };
  for (int i = 0; i < BURST_RECORDS; ++i) ASSERT_TRUE(q.writer->put_for(large(i), PROMPTLY)) << i;
  auto last = std::async(std::launch::async, [&] { return q.writer->put_for(large(BURST_RECORDS), PROMPTLY); });
  for (int i = 0; i <= BURST_RECORDS; ++i) {
    auto r = q.reader->get_for(PROMPTLY);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)["n"], i);
  }
  EXPECT_TRUE(last.get());
}

TEST(RecordQueue, NestedByteStringsComeBackInPlace) {
  QueuePair q(2, BoundHeldBy::writer);
  WireRecord record{
      {"type", "signal_frame"},
      {"data", {{{"flatbuffers", WireRecord::binary({1, 2, 3})}, {"delay", 4}},
                {{"flatbuffers", WireRecord::binary({})}, {"delay", 5}},
                {{"flatbuffers", WireRecord::binary(std::vector<std::uint8_t>(70'000, 9))}, {"delay", 6}}}},
      {"last", WireRecord::binary({7})}};
  // More byte strings than one send gathers.
  auto many = WireRecord::array();
  for (std::uint8_t i = 0; i < 40; ++i) many.push_back(WireRecord::binary(std::vector<std::uint8_t>(i * 100u, i)));
  record["many"] = many;
  ASSERT_TRUE(q.writer->try_put(record));
  ASSERT_TRUE(q.writer->try_put(numbered(1)));
  auto r = q.reader->get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, record);
  r = q.reader->get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, numbered(1));
}

TEST(RecordQueue, WriterRefusesTheTailKeyAndStaysUsable) {
  QueuePair q(5, BoundHeldBy::writer);
  EXPECT_THROW(q.writer->try_put(WireRecord{{"type", "x"}, {"binary_tail", WireRecord::array()}}), std::invalid_argument);
  EXPECT_EQ(q.writer->credits(), 5u);
  ASSERT_TRUE(q.writer->try_put(numbered(1)));
  EXPECT_EQ(q.reader->get_for(PROMPTLY), numbered(1));
}

struct BadInput {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* logged;
};

void PrintTo(const BadInput& input, std::ostream* os) { *os << input.name; }

// A length header, then `depth` arrays of one element each around a zero: valid CBOR.
std::vector<std::uint8_t> nested_arrays(std::size_t depth) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(depth + 1), static_cast<std::uint8_t>((depth + 1) >> 8), 0,
                                  0};
  bytes.insert(bytes.end(), depth, 0x81);
  bytes.push_back(0x00);
  return bytes;
}

class RecordQueueBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(RecordQueueBadInput, ClosesTheQueue) {
  test::JournalCapture journal;
  auto [a, b] = make_socket_pair();
  RecordQueueLimits limits;
  limits.max_record_bytes = 1024;
  RecordReader reader(std::move(b), 0, limits);
  const auto& bytes = GetParam().bytes;
  ASSERT_EQ(::send(a.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  EXPECT_THROW(reader.get_for(PROMPTLY), QueueClosedError);
  EXPECT_TRUE(reader.closed());
  EXPECT_THROW(reader.try_get(), QueueClosedError);
  EXPECT_EQ(journal.count_containing(GetParam().logged), 1u);
  char probe;
  EXPECT_EQ(::recv(a.get(), &probe, 1, 0), 0) << "the peer sees end of file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordQueueBadInput,
    testing::Values(BadInput{"over_limit", {0x01, 0x04, 0x00, 0x00}, "record of 1025 bytes exceeds the limit of 1024"},
                    BadInput{"not_cbor", {0x01, 0x00, 0x00, 0x00, 0xFF}, "undecodable record"},
                    BadInput{"truncated_map", {0x02, 0x00, 0x00, 0x00, 0xA1, 0x61}, "undecodable record"},
                    BadInput{"tail_not_a_list", wire(std::vector<std::uint8_t>{0xA1} + TAIL_KEY + std::vector<std::uint8_t>{0x05}),
                             "undecodable record"},
                    BadInput{"tail_over_limit",
                             wire(std::vector<std::uint8_t>{0xA1} + TAIL_KEY + std::vector<std::uint8_t>{0x81, 0x19, 0x03, 0xF0}),
                             "undecodable record"},
                    BadInput{"tail_without_byte_string",
                             wire(std::vector<std::uint8_t>{0xA1} + TAIL_KEY + std::vector<std::uint8_t>{0x81, 0x01}, {0x00}),
                             "fewer byte strings than the tail declares"},
                    BadInput{"byte_string_in_map_and_tail",
                             wire(std::vector<std::uint8_t>{0xA2, 0x61, 'b', 0x41, 0x07} + TAIL_KEY +
                                      std::vector<std::uint8_t>{0x81, 0x01},
                                  {0x00}),
                             "a byte string both in the map and in the tail"},
                    BadInput{"more_byte_strings_than_declared",
                             wire(std::vector<std::uint8_t>{0xA3, 0x61, 'a', 0x40, 0x61, 'b', 0x40} + TAIL_KEY +
                                      std::vector<std::uint8_t>{0x81, 0x01},
                                  {0x00}),
                             "more byte strings than the tail declares"},
                    BadInput{"nested_too_deep", nested_arrays(1000), "record nests deeper than 64 levels"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RecordQueue, WriterRefusesAnOversizeRecordAndStaysUsable) {
  RecordQueueLimits limits;
  limits.max_record_bytes = 64;
  QueuePair q(5, BoundHeldBy::writer, limits);
  EXPECT_THROW(q.writer->try_put(WireRecord{{"big", std::string(100, 'x')}}), std::length_error);
  EXPECT_EQ(q.writer->credits(), 5u);
  ASSERT_TRUE(q.writer->try_put(numbered(1)));
  auto r = q.reader->get_for(PROMPTLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, numbered(1));
}

// One alone first: nothing put after it wakes the feeder for the rest its put could not send.
TEST(RecordQueue, LargeRecordsArriveWhole) {
  QueuePair q(3, BoundHeldBy::writer);
  // Larger than the socket takes at once, in several byte strings: what a put could not send goes
  // first, in order.
  const WireRecord big{{"type", "signal_frame"},
                       {"data", {WireRecord::binary(std::vector<std::uint8_t>(1 << 20, 0x5A)),
                                 WireRecord::binary(std::vector<std::uint8_t>(2 << 20, 0xA5)),
                                 WireRecord::binary({7})}}};
  for (const int count : {1, 3}) {
    // The credit of the first round reaches the writer asynchronously.
    for (int i = 0; i < count; ++i) ASSERT_TRUE(q.writer->put_for(big, PROMPTLY));
    for (int i = 0; i < count; ++i) {
      auto r = q.reader->get_for(30s);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, big);
    }
  }
}

}  // namespace
}  // namespace sensor
