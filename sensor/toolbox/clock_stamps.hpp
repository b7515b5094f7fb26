#pragma once
// The two clocks of send and receive stamps: a monotonic nanosecond counter and the wall clock in
// milliseconds since the Unix epoch. The BLE back ends and the protocol object share them, so a
// back end's stamp and the protocol object's own fallback reading are comparable.

#include <chrono>
#include <cstdint>

namespace sensor {

inline std::int64_t perf_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A steady-clock moment in milliseconds, as another process on this machine reads it back: the
// monotonic clock is the machine's, not the process's.
inline std::int64_t steady_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::chrono::steady_clock::time_point steady_at_ms(std::int64_t ms) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace sensor
