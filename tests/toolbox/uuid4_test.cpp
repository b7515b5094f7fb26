#include "sensor/toolbox/uuid4.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unordered_set>

namespace sensor {
namespace {

TEST(RandomUuid4, VersionFourTextThatNeverRepeats) {
  const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  constexpr int DRAWS = 100'000;
  std::unordered_set<std::string> seen;
  seen.reserve(DRAWS);
  for (int i = 0; i < DRAWS; ++i) {
    auto id = random_uuid4();
    // The full pattern is costly under the sanitizers: every draw shows its version and variant, a
    // sample the whole form.
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    if (i % 97 == 0) {
      ASSERT_TRUE(std::regex_match(id, pattern)) << id;
    }
    ASSERT_TRUE(seen.insert(std::move(id)).second) << "repeated after " << i << " draws";
  }
}

}  // namespace
}  // namespace sensor
