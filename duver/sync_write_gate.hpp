#pragma once
// A one-use barrier for a fixed number of parties with a time-out: armed on several clients so that
// their stream writes leave together.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "duver/types.hpp"

namespace duver {

class SyncWriteGate {
 public:
  explicit SyncWriteGate(int parties, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  int parties() const { return parties_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool is_open() const;

  // Counts one arrival and waits, without blocking the caller's event loop, until all parties arrived
  // or the time-out passed; true when the gate opened. A cancelled waiter still counts as arrived.
  asio::awaitable<bool> arrive_and_wait();

 private:
  struct Waiter;  // a parked arrival: a timer that the opening arrival cancels on the waiter's executor

  const int parties_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  int arrived_ = 0;
  bool open_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Whether an operation of `kind` ("write", "start_notify" or "stop_notify") carrying `data` (the
// bytes written; empty for the notification switches) is the one `expect` names: any operation when
// nothing is expected, a write only when its first byte is the expected command byte. Throws
// std::invalid_argument for a write expectation without its command byte.
bool _sync_gate_match(const std::optional<GateExpectation>& expect, std::string_view kind,
                      std::span<const std::uint8_t> data);

}  // namespace duver
