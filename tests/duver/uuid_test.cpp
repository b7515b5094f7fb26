/*
 * Checks that a 16-bit id fills the first UUID group, zero-padded to eight lower-case hex digits.
 */
#include <gtest/gtest.h>

#include "duver/types.hpp"

TEST(Uuid16, ExpandsToTheLowerCaseBaseUuid) {
  EXPECT_EQ(duver::uuid16(0xffd0), "0000ffd0-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(duver::uuid16(0x1812), "00001812-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(duver::uuid16(0x0003), "00000003-0000-1000-8000-00805f9b34fb");
}
