/*
 * Pumps an sd-bus connection from an asio loop on its own thread and turns method calls into
 * awaitable operations. process() drains the connection and asks it what to wait for next; socket
 * readiness, the deadline timer and kick() each lead back to process(). call() parks a coroutine
 * until the reply handler, fail() or a cancellation ends its wait. Once lost_ is set the pump
 * stands still and new calls throw at once.
 */
#include "duver/bluez/bus_loop.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>

namespace duver::bluez {

namespace {

constexpr auto kJoinLimit = std::chrono::seconds(2);

std::unique_ptr<sdbus::IConnection> open_bus(const std::string& address) {
  if (address.empty()) return sdbus::createSystemBusConnection();
  return sdbus::createSessionBusConnectionWithAddress(address);
}

int duplicate(int fd) {
  // The asio descriptor closes what it owns, so it gets its own copy and the connection keeps the
  // original.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup of the bus descriptor");
  return copy;
}

}  // namespace

// What the reply handler leaves for the awaiting coroutine; loop thread only.
struct BusLoop::PendingReply {
  explicit PendingReply(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  void finish() {
    done = true;
    wake.cancel();
  }
  asio::steady_timer wake;
  bool done = false;
  sdbus::MethodReply reply;
  std::optional<sdbus::Error> error;
};

BusLoop::BusLoop(std::string name, const std::string& address)
    : connection_(open_bus(address)),
      loop_(std::make_shared<sensor::EventLoop>(name)),
      socket_(loop_->context(), duplicate(connection_->getEventLoopPollData().fd)),
      deadline_(loop_->context()) {
  loop_->post([this] { process(); });
  // The thread holds its own reference to the loop, which keeps the loop object alive until run()
  // returns even if the bounded join gives up first.
  thread_ = sensor::NamedThread(std::move(name), [l = loop_] { l->run(); });
}

BusLoop::~BusLoop() { stop(); }

void BusLoop::stop() {
  loop_->stop();
  if (thread_.joinable()) thread_.timed_join(kJoinLimit);
}

void BusLoop::kick() {
  loop_->post([this] { process(); });
}

void BusLoop::process() {
  if (lost_) return;
  try {
    // Drained to the end, because messages sd-bus has already buffered do not make the socket
    // readable again.
    while (connection_->processPendingRequest()) {
    }
  } catch (const sdbus::Error& e) {
    fail(e);
    return;
  }
  const auto poll = connection_->getEventLoopPollData();
  arm(asio::posix::stream_descriptor::wait_read, reading_);
  if (poll.events & POLLOUT) arm(asio::posix::stream_descriptor::wait_write, writing_);
  if (poll.timeout_usec == UINT64_MAX) {
    deadline_.cancel();
    return;
  }
  // sd-bus deadlines are CLOCK_MONOTONIC, as is steady_clock.
  deadline_.expires_at(asio::steady_timer::time_point(std::chrono::microseconds(poll.timeout_usec)));
  // Setting a new expiry aborts the previous wait, which then arrives here with an error and is
  // ignored.
  deadline_.async_wait([this](std::error_code ec) {
    if (!ec) process();
  });
}

void BusLoop::arm(asio::posix::stream_descriptor::wait_type what, bool& armed) {
  if (armed) return;
  armed = true;
  socket_.async_wait(what, [this, &armed](std::error_code ec) {
    // Cleared before process() runs, so that process() can arm the next wait.
    armed = false;
    if (!ec) process();
  });
}

void BusLoop::fail(const sdbus::Error& e) {
  lost_ = e;
  deadline_.cancel();
  socket_.cancel();
  auto waiting = std::move(pending_);
  for (const auto& p : waiting) {
    p->error = e;
    p->finish();
  }
  if (on_lost_) on_lost_(e);
}

std::shared_ptr<sdbus::IProxy> BusLoop::proxy(const std::string& destination, const std::string& path) {
  return sdbus::createProxy(*connection_, destination, path);
}

asio::awaitable<sdbus::MethodReply> BusLoop::call(sdbus::MethodCall message, std::shared_ptr<sdbus::IProxy> proxy,
                                                  std::chrono::milliseconds timeout) {
  if (lost_) throw *lost_;
  auto pending = std::make_shared<PendingReply>(co_await asio::this_coro::executor);
  const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // The proxy holds the call: it stays alive in this frame until the reply came or the wait ended.
  auto handle = proxy->callMethod(
      message,
      [this, pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
        if (error)
          pending->error = *error;
        else
          pending->reply = reply;
        pending_.erase(pending);
        pending->finish();
      },
      usec);
  // Registered before the pump can run, so fail() finds this call. kick() only posts, so no reply
  // is handled before the wait below has begun.
  pending_.insert(pending);
  kick();
  std::error_code ec;
  co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  pending_.erase(pending);
  // A finished call and a cancelled caller both end the wait by cancelling the timer; only done
  // tells them apart.
  if (!pending->done) {
    handle.cancel();
    throw std::system_error(asio::error::operation_aborted);
  }
  if (pending->error) throw *pending->error;
  co_return pending->reply;
}

}  // namespace duver::bluez
