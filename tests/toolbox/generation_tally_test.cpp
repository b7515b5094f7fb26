// The count of sample messages per stream generation that a stream's stop compares with the worker's.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sensor/toolbox/generation_tally.hpp"

namespace sensor {
namespace {

constexpr auto WHOLE = GenerationTally::WHOLE;

// Each case counts `added` in order, then asks for each generation of `asked` its expected count.
TEST(GenerationTally, EachRecentStreamCountsOnlyItsOwnMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> added;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // generation, count
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, {{1, 0}, {7, 0}}},
      {"one stream", {7, 7, 7}, {{7, 3}, {8, 0}, {6, 0}}},
      {"a later stream counts anew, the earlier keeps its count", {7, 7, 8}, {{7, 2}, {8, 1}, {9, 0}}},
      {"a late message of an ended stream counts for it", {7, 8, 7, 8}, {{7, 2}, {8, 2}}},
      {"a stream that sent nothing between two others", {5, 7}, {{6, 0}, {5, 1}, {7, 1}}},
      {"no generation named is not counted", {0, 0, 3}, {{0, 0}, {3, 1}}},
      {"older than the streams kept: gone by whole", {1, 2, 3, 4, 5}, {{1, WHOLE}, {2, 1}, {5, 1}}},
      {"a late message older than those kept", {2, 3, 4, 5, 1}, {{1, WHOLE}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GenerationTally tally;
    for (const auto generation : c.added) tally.add(generation);
    for (const auto& [generation, count] : c.asked) EXPECT_EQ(tally.of(generation), count) << "generation " << generation;
  }
}

TEST(GenerationTally, AResetForgetsEveryStream) {
  GenerationTally tally;
  for (const std::uint64_t generation : {4, 9, 9}) tally.add(generation);
  tally.reset();
  EXPECT_EQ(tally.of(9), 0u);
  EXPECT_EQ(tally.of(4), 0u);
  tally.add(1);  // the next worker's first stream
  EXPECT_EQ(tally.of(1), 1u);
}

}  // namespace
}  // namespace sensor
