// The same session with the awaitable forms, in a coroutine on the application's own io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "sensor/device_hub/device_hub.hpp"

namespace {

std::atomic<long> samples{0};

asio::awaitable<bool> session(sensor::DeviceHub& hub) {
  using namespace std::chrono_literals;
  const auto found = co_await hub.asyncScan(3000);
  if (found.empty()) co_return false;
  const auto sensor = hub.requireSensor(found.front());
  sensor->onDataCallback([](sensor::DeviceHandle&, std::vector<sensor::SignalFrame>& frames) {
    for (const auto& frame : frames) {
      if (!frame._channelSamples.empty()) samples += static_cast<long>(frame._channelSamples[0].size());
    }
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (co_await sensor->asyncConnect() != true) co_return false;
  for (int i = 0; i < 500 && !sensor->isReady(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  bool streamed = false;
  if (co_await sensor->asyncInit(16, 0) == true && co_await sensor->asyncStartDataNotification() == true) {
    timer.expires_after(3s);
    co_await timer.async_wait(asio::use_awaitable);
    streamed = co_await sensor->asyncStopDataNotification() == true;
  }
  co_await sensor->asyncDisconnect();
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
