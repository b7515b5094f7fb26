#pragma once
// Limits a log line that outside input can repeat at will to a few per time window; the lines held back
// are counted so that the next line let through can say how many there were. One owner thread.

#include <cstddef>
#include <optional>

namespace sensor {

class LogThrottle {
 public:
  LogThrottle(std::size_t lines_per_window, double window_seconds)
      : lines_per_window_(lines_per_window), window_seconds_(window_seconds) {}

  // Nullopt when the line must be held back; otherwise how many were held back since the last one let
  // through. `now` is in seconds of any clock that never goes back.
  std::optional<std::size_t> admit(double now) {
    if (!(now - window_start_ < window_seconds_)) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= lines_per_window_) {
      ++held_back_;
      return std::nullopt;
    }
    ++in_window_;
    const std::size_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  std::size_t lines_per_window_;
  double window_seconds_;
  double window_start_ = 0.0;
  std::size_t in_window_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace sensor
