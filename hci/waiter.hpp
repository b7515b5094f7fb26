#pragma once
// A one-shot result that one coroutine awaits on the host's loop with a time-out: set() or fail()
// from the same loop ends the wait at once.

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "hci/packet.hpp"

namespace hci {

template <class T>
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : wake_(ex) {}

  bool done() const { return value_.has_value() || error_ != nullptr; }
  void set(T value) {
    if (done()) return;
    value_.emplace(std::move(value));
    wake_.cancel();
  }
  void fail(std::exception_ptr error) {
    if (done()) return;
    error_ = std::move(error);
    wake_.cancel();
  }

  // The value, or the failure; HciError(timeout_text) when nothing came within `timeout`. A
  // cancellation of the awaiting coroutine ends the wait with operation_aborted.
  asio::awaitable<T> wait(std::chrono::steady_clock::duration timeout, std::string timeout_text) {
    if (!done()) {
      wake_.expires_after(timeout);
      asio::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!done()) {
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        throw HciError(timeout_text);
      }
    }
    if (error_) std::rethrow_exception(error_);
    co_return std::move(*value_);
  }

 private:
  asio::steady_timer wake_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace hci
