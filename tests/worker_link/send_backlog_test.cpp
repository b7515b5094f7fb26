#include "sensor/worker_link/send_backlog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sensor {
namespace {

constexpr std::size_t CHUNK = SendBacklog::CHUNK_BYTES;

std::vector<std::uint8_t> counting(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 7);
  return bytes;
}

// What gather() points at, in order.
std::vector<std::uint8_t> gathered(const SendBacklog& backlog) {
  std::array<iovec, 64> iov{};
  std::vector<std::uint8_t> bytes;
  const auto used = backlog.gather(iov);
  for (std::size_t i = 0; i < used; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
    bytes.insert(bytes.end(), p, p + iov[i].iov_len);
  }
  return bytes;
}

TEST(SendBacklog, KeepsBytesInOrderAcrossChunksAndPartialSends) {
  SendBacklog backlog;
  EXPECT_TRUE(backlog.empty());
  const auto all = counting(2 * CHUNK + 100);
  backlog.append(std::span(all).first(CHUNK - 10));
  backlog.append(std::span(all).subspan(CHUNK - 10));  // fills the first chunk, spills into two more
  EXPECT_EQ(gathered(backlog), all);

  backlog.consume(5);
  backlog.consume(CHUNK);  // ends 5 bytes into the second chunk
  EXPECT_EQ(gathered(backlog), std::vector(all.begin() + CHUNK + 5, all.end()));
  backlog.consume(CHUNK + 95);
  EXPECT_TRUE(backlog.empty());
}

TEST(SendBacklog, GatheredBytesStayPutWhileMoreAreAppended) {
  SendBacklog backlog;
  const auto first = counting(100);
  backlog.append(first);
  std::array<iovec, 4> iov{};
  ASSERT_EQ(backlog.gather(iov), 1u);
  const auto* before = iov[0].iov_base;
  backlog.append(counting(3 * CHUNK, 100));
  ASSERT_EQ(backlog.gather(iov), 4u);
  EXPECT_EQ(iov[0].iov_base, before);
  EXPECT_EQ(std::vector(static_cast<const std::uint8_t*>(before), static_cast<const std::uint8_t*>(before) + 100), first);
}

// A record's rest goes ahead of whatever was appended meanwhile, however many chunks either side spans
// and however far the front was already sent; later appends still go last.
TEST(SendBacklog, PrependedBytesComeFirstAndLaterAppendsLast) {
  struct Case {
    std::size_t held, consumed, prepended;
  };
  for (const auto c : {Case{0, 0, 100}, Case{100, 0, 2 * CHUNK + 3}, Case{CHUNK + 50, CHUNK + 10, 30},
                       Case{3 * CHUNK, 5, CHUNK}}) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", consumed " << c.consumed << ", prepended " << c.prepended);
    SendBacklog backlog;
    const auto held = counting(c.held, 1000);
    backlog.append(held);
    backlog.consume(c.consumed);
    const auto rest = counting(c.prepended, 5000);
    backlog.prepend(rest);
    const auto later = counting(CHUNK + 20, 9000);
    backlog.append(later);

    auto expected = rest;
    expected.insert(expected.end(), held.begin() + static_cast<std::ptrdiff_t>(c.consumed), held.end());
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(gathered(backlog), expected);
    backlog.consume(expected.size());
    EXPECT_TRUE(backlog.empty());
  }
}

TEST(SendBacklog, TrimKeepsWhatTheLastBurstNeededThenGivesItBack) {
  SendBacklog backlog;
  constexpr std::size_t BURST = SendBacklog::SPARE_CHUNKS + 8;
  backlog.append(counting(BURST * CHUNK));
  backlog.consume(BURST * CHUNK);
  EXPECT_TRUE(backlog.holds_extra_spares());
  backlog.trim_spares();  // the burst was in this period: its chunks stay for the next one
  EXPECT_TRUE(backlog.holds_extra_spares());
  backlog.append(counting(10));
  backlog.trim_spares();  // a quiet period: back to the standing spares
  EXPECT_FALSE(backlog.holds_extra_spares());
  EXPECT_EQ(gathered(backlog), counting(10));
}

}  // namespace
}  // namespace sensor
