#pragma once
// Time-stamp texts are local time: the programs of this folder run in UTC, set before main() starts any
// thread, so that their expected texts hold on every machine.

#include <cstdlib>
#include <ctime>

namespace sensor::test {

inline const bool utc_zone_set = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

}  // namespace sensor::test
