/*
 * Carries wakes from other threads to a coroutine through an eventfd counter. wake() adds to the
 * counter, the loop's reactor reports the descriptor readable, and the waiting side reads the
 * counter to take the wakes. Waits test the counter before sleeping, so an earlier wake is not
 * lost.
 */
#include "sensor/toolbox/wake_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sensor {
namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

WakeSignal::WakeSignal() : fd_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {}

WakeSignal::~WakeSignal() { ::close(fd_); }

void WakeSignal::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);  // a counter at its maximum still wakes
}

// Reading resets the counter to zero, so several wakes are taken as one. With nothing pending, the
// non-blocking read fails at once and this returns false.
bool WakeSignal::take_wakes() {
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == sizeof count;
}

// The descriptor object closes what it watches: it gets a duplicate.
WakeSignal::Watch::Watch(const asio::any_io_executor& executor, WakeSignal& signal)
    : signal_(signal), descriptor_(executor, checked(::dup(signal.fd_), "dup")) {}

asio::awaitable<void> WakeSignal::Watch::wait() {
  while (!take_wake()) co_await readable();
}

asio::awaitable<void> WakeSignal::Watch::readable() {
  return descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<bool> WakeSignal::Watch::wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(descriptor_.get_executor(), deadline);
  // Tested before the deadline, so a pending wake counts even when the deadline has already
  // passed.
  while (!signal_.take_wakes()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto [order, readable, expired] =
        co_await asio::experimental::make_parallel_group(
            descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group delivers errors as values, so cancellation of the caller has to be turned into an
    // exception here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    // The timer finished first and without error; a last read catches a wake that arrived together
    // with the deadline.
    if (order[0] == 1 && !expired) co_return signal_.take_wakes();
  }
  co_return true;
}

}  // namespace sensor
