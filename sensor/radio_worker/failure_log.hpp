#pragma once
// Logging a failure caught earlier, once the handler that caught it is left (a coroutine cannot wait
// inside a catch block).

#include <chrono>
#include <exception>
#include <string_view>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

// `msg` at ERROR under the worker's tag, with the trace of `failure`.
inline void log_exception(std::string_view msg, const std::exception_ptr& failure, std::string_view mac = {}) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, msg, mac);
  }
}

// A bound in seconds, as the worker's log lines give it.
inline double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The failure a bounded wait ends with when its time is up.
inline bool is_timeout(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace sensor
