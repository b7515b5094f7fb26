// The protocol object's bridge onto its protocol loop.

#include <gtest/gtest.h>

#include "sensor/kavrin/errors.hpp"
#include "tests/kavrin/kavrin_harness.hpp"

namespace sensor::kavrin::test {
namespace {

asio::awaitable<bool> on_protocol_loop(EventLoop& loop) { co_return loop.in_loop_thread(); }

asio::awaitable<int> failing() {
  throw ConnectionError("scripted");
  co_return 0;
}

// Hangs until cancelled, then says so.
asio::awaitable<void> hang_noting_cancel(std::shared_ptr<std::atomic<bool>> cancelled) {
  try {
    co_await hang();
  } catch (const std::system_error&) {
    cancelled->store(true);
    throw;
  }
}

TEST(KavrinLoopBridge, RunsOnTheProtocolLoopFromAnywhere) {
  Harness h;
  auto& protocol = h.protocol.loop();
  // From the command loop it is scheduled there; on the protocol loop it runs inline.
  EXPECT_TRUE(h.call(h.kavrin->_run_in_kavrin_loop(on_protocol_loop(protocol))));
  EXPECT_TRUE(run_blocking(protocol, h.kavrin->_run_in_kavrin_loop(on_protocol_loop(protocol))));
  // The operation's own failure arrives with its type and text.
  try {
    h.call(h.kavrin->_run_in_kavrin_loop(failing()));
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "scripted");
  }
}

TEST(KavrinLoopBridge, ExpiredBoundCancelsTheOperation) {
  Harness h;
  for (EventLoop* caller : {&h.command.loop(), &h.protocol.loop()}) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    EXPECT_THROW(run_blocking(*caller, h.kavrin->_run_in_kavrin_loop(hang_noting_cancel(cancelled), 50ms)),
                 TimeoutError);
    EXPECT_TRUE(eventually([&] { return cancelled->load(); }));
  }
}

TEST(KavrinLoopBridge, CancelledCallerCancelsTheOperation) {
  Harness h;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = h.command.loop().spawn(h.kavrin->_run_in_kavrin_loop(hang_noting_cancel(cancelled)));
  task.cancel();
  EXPECT_TRUE(eventually([&] { return task.done() && cancelled->load(); }));
}

}  // namespace
}  // namespace sensor::kavrin::test
