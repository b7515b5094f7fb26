// The same session with the awaitable forms, in a coroutine on the application's own io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "sensor/device_hub/device_hub.hpp"

namespace {

std::atomic<long> samples{0};

asio::awaitable<bool> session(sensor::DeviceHub& hub) {
  using namespace std::chrono_literals;
  const auto found = co_await hub.asyncScan(3000);
  if (found.empty()) {
    std::printf("no sensor found %s\n", hub.getBLEBackendError().c_str());
    co_return false;
  }
  const auto sensor = hub.requireSensor(found.front());
  sensor->onDataCallback([](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
    for (const auto& frame : frames) {
      if (frame.getChannelCount() > 0) samples += static_cast<long>(frame.channelSamples()[0].size());
    }
  });
  // The connect completes once the link is up; Ready follows as a state change, which ends this wait
  // on the coroutine's own thread.
  const auto ready = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 10s);
  sensor->onStateChanged([ready](sensor::DeviceHandle&, sensor::DeviceStateEx state) {
    if (state == sensor::DeviceStateEx::Ready) asio::post(ready->get_executor(), [ready] { ready->cancel(); });
  });
  if (co_await sensor->asyncConnect() != true) co_return false;
  if (!sensor->isReady()) {
    asio::error_code ended;
    co_await ready->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  }
  bool streamed = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (sensor->isReady() && co_await sensor->asyncInit(16, 0) == true &&
      co_await sensor->asyncStartDataNotification() == true) {
    timer.expires_after(3s);
    co_await timer.async_wait(asio::use_awaitable);
    streamed = co_await sensor->asyncStopDataNotification() == true;
  }
  co_await sensor->asyncDisconnect();
  sensor->onStateChanged(nullptr);  // its timer belongs to this coroutine's io_context
  std::printf("%s: %ld samples\n", found.front().Address.c_str(), samples.load());
  co_return streamed;
}

}  // namespace

int main() {
  auto& hub = sensor::DeviceHub::instance();
  asio::io_context app;
  bool ok = false;
  asio::co_spawn(app, session(hub), [&](std::exception_ptr e, bool streamed) { ok = !e && streamed; });
  app.run();
  hub.terminate();
  return ok ? 0 : 1;
}
