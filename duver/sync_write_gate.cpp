#include "duver/sync_write_gate.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace duver {

namespace {
constexpr std::string_view kTag = "HciAdapter";
}

// A parked arrival as the gate sees it: a way to post to the party's loop and its timer, held weakly so
// that it always ends with that loop.
struct SyncWriteGate::Waiter {
  sensor::ResumePoint resume;
  std::weak_ptr<asio::steady_timer> timer;  // locked only on the party's loop
};

SyncWriteGate::SyncWriteGate(int parties, std::chrono::milliseconds timeout) : parties_(parties), timeout_(timeout) {}

bool SyncWriteGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

asio::awaitable<bool> SyncWriteGate::arrive_and_wait() {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout_);
  auto waiter = std::make_shared<Waiter>(Waiter{sensor::ResumePoint::here(ex), timer});
  {
    std::lock_guard lock(mutex_);
    ++arrived_;
    if (!open_ && arrived_ >= parties_) {
      open_ = true;
      // Each parked party is woken on its own loop (timers are not thread-safe); a party whose loop
      // closed or died is gone and is skipped.
      for (auto& w : waiters_)
        w->resume.post([t = w->timer] {
          if (auto live = t.lock()) live->cancel();
        });
      waiters_.clear();
    }
    if (open_) co_return true;
    waiters_.push_back(waiter);
  }

  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));

  int arrived = 0;
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return true;
    std::erase(waiters_, waiter);
    arrived = arrived_;
  }
  // Not opened: either our own wait was cancelled, or the time-out passed.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  sensor::Journal::w(kTag, fmt::format("SyncWriteGate: released on timeout ({}/{} arrived)", arrived, parties_));
  co_return false;
}

bool _sync_gate_match(const std::optional<GateExpectation>& expect, std::string_view kind,
                      std::span<const std::uint8_t> data) {
  if (!expect) return true;
  if (expect->operation != kind) return false;
  if (kind != "write") return true;
  if (!expect->command) throw std::invalid_argument("write expectation without a command byte");
  return !data.empty() && data[0] == *expect->command;
}

}  // namespace duver
