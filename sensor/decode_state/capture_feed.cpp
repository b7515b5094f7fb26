#include "sensor/decode_state/capture_feed.hpp"

#include <stdexcept>

namespace sensor {

CaptureFeed::CaptureFeed(EventLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

CaptureFeed::~CaptureFeed() { close(); }

asio::awaitable<void> CaptureFeed::apply_config(ReplayConfig config) {
  if (!ctx_) {
    std::string mac = options_.mac.value_or(std::string());
    if (!options_.mac) {
      if (const auto it = config.find("device_mac"); it != config.end() && it->is_string()) mac = it->get<std::string>();
    }
    raw_queue_ = std::make_shared<RawQueue>(DUVER_DATA_QUEUE_MAXSIZE);
    auto ctx = DeviceHandleDataCtx::create(std::move(mac), raw_queue_, loop_);
    ctx->on_device_info_changed = options_.on_device_info_changed;
    ctx_ = std::move(ctx);
  } else {
    // Packets recorded before this configuration are decoded with the one before it.
    co_await settle();
  }
  auto load = ctx_->load_replay_config(std::move(config));
  co_await std::move(load);
  if (configured_) co_return;
  configured_ = true;
  if (options_.start_consumer) options_.start_consumer(ctx_);
}

asio::awaitable<bool> CaptureFeed::feed(std::vector<std::uint8_t> packet) {
  if (!configured_) throw std::logic_error("a capture packet came before any configuration to decode it with");
  while (!raw_queue_->try_push(std::move(packet))) {
    // A closed context decodes nothing more: the queue would stay full.
    if (!keep_going() || !ctx_->state()._is_running.load()) co_return false;
    co_await sleep_for(options_.timings.queue_full_pause);
  }
  co_return true;
}

asio::awaitable<void> CaptureFeed::begin_stream() {
  if (!configured_) co_return;
  co_await settle();
  auto begin = ctx_->begin_captured_stream();
  co_await std::move(begin);
}

asio::awaitable<void> CaptureFeed::end_stream() {
  if (!configured_) co_return;
  co_await settle();
  ctx_->state()._is_data_transfering.store(false);
}

asio::awaitable<void> CaptureFeed::settle() {
  if (!configured_) co_return;
  co_await drain(options_.timings.config_wait_limit, options_.timings.config_wait_poll);
  co_await sleep_for(options_.timings.config_settle);
}

asio::awaitable<void> CaptureFeed::finish() {
  if (!configured_) co_return;
  co_await drain(options_.timings.drain_limit, options_.timings.drain_poll);
  if (keep_going()) co_await sleep_for(options_.timings.drain_settle);
}

asio::awaitable<void> CaptureFeed::drain(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!raw_queue_->empty() && std::chrono::steady_clock::now() < deadline && keep_going())
    co_await sleep_for(poll);
}

void CaptureFeed::close() noexcept {
  if (!ctx_) return;
  try {
    ctx_->close();
  } catch (const std::exception&) {
    Journal::exception(TAG, "closing the data context failed", ctx_->deviceMac());
  }
}

}  // namespace sensor
