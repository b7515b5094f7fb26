// Evicting a dongle's cached transport: the next scan or connection on the dongle opens a fresh one.

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"

namespace sensor {

asio::awaitable<void> WorkerDongles::_discard_dongle_transport(std::optional<TransportSpec> spec) {
  if (!spec) co_return;
  try {
    const auto pool = this->pool();
    if (!pool) co_return;
    const auto& adapter = pool->adapter();
    // Out of the cache before the first wait: a concurrent eviction of the dongle spec finds nothing.
    auto transport = adapter->transports().take(*spec);
    if (!transport) co_return;
    Journal::d(RADIO_WORKER_TAG, "discarding dongle transport: " + *spec);
    const auto t0 = std::chrono::steady_clock::now();
    if (!co_await adapter->close_transport(transport)) {
      Journal::w(RADIO_WORKER_TAG, "discard dongle transport close timeout (6s): " + *spec);
      co_return;
    }
    Journal::d(RADIO_WORKER_TAG, [&] {
      return fmt::format("discarded dongle transport: {}, close took {:.3f}s", *spec,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    });
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Failed to discard dongle transport for " + *spec);
  }
}

void WorkerDongles::close_transports(std::chrono::milliseconds bound_each) {
  const auto pool = this->pool();
  if (!pool) return;
  try {
    pool->adapter()->close_all_transports(bound_each);
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Unexpected error");
  }
}

void WorkerDongles::spawn_eviction(const TransportSpec& spec) {
  const auto loop = work_loop();
  auto evict = [](std::shared_ptr<WorkerDongles> self, TransportSpec s) -> asio::awaitable<void> {
    co_await self->_discard_dongle_transport(std::move(s));
  };
  if (loop) loop->spawn(evict(shared_from_this(), spec));
}

}  // namespace sensor
