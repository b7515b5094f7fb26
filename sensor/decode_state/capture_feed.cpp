#include "sensor/decode_state/capture_feed.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sensor {

namespace {

// The slot maps of `now` that `before` did not hold as they are.
ReplayConfig changed_slots(const ReplayConfig& before, const ReplayConfig& now) {
  const auto slots_of = [](const ReplayConfig& config) {
    const auto it = config.find("signal_frames");
    return it != config.end() && it->is_array() ? *it : ReplayConfig::array();
  };
  const ReplayConfig old_slots = slots_of(before);
  ReplayConfig changed = ReplayConfig::array();
  for (const auto& slot : slots_of(now))
    if (std::find(old_slots.begin(), old_slots.end(), slot) == old_slots.end()) changed.push_back(slot);
  return changed;
}

}  // namespace

CaptureFeed::CaptureFeed(EventLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

CaptureFeed::~CaptureFeed() { close(); }

asio::awaitable<void> CaptureFeed::apply_config(ReplayConfig config) {
  // Loaded again, it would restart the package-index tracking in the middle of a stream, which the live
  // decoder did not.
  if (configured_ && config == config_) co_return;
  ReplayConfig load = config;
  // As live, a kind whose configuration did not change goes on as it was.
  if (configured_) load["signal_frames"] = changed_slots(config_, config);
  if (!ctx_) {
    std::string mac = options_.mac.value_or(std::string());
    if (!options_.mac) {
      if (const auto it = config.find("device_mac"); it != config.end() && it->is_string()) mac = it->get<std::string>();
    }
    raw_queue_ = std::make_shared<RawQueue>(DUVER_DATA_QUEUE_MAXSIZE);
    DataCtxOptions ctx_options;
    ctx_options.capture_source = options_.source;
    auto ctx = DeviceHandleDataCtx::create(std::move(mac), raw_queue_, loop_, std::move(ctx_options));
    ctx->on_device_info_changed = options_.on_device_info_changed;
    // The parse loop runs on this loop: the waker is cleared (close()) before it goes.
    ctx->set_parse_idle_waker(&taken_);
    ctx_ = std::move(ctx);
  } else {
    // Packets recorded before this configuration are decoded with the one before it.
    co_await drain(options_.timings.config_wait_limit);
  }
  try {
    auto loading = ctx_->load_replay_config(std::move(load));
    co_await std::move(loading);
  } catch (...) {
    // A context no configuration loaded into is no context: the next configuration makes its own.
    if (!configured_) discard_context();
    throw;
  }
  config_ = std::move(config);
  if (configured_) co_return;
  configured_ = true;
  if (options_.start_consumer) options_.start_consumer(ctx_);
}

asio::awaitable<bool> CaptureFeed::feed(std::vector<std::uint8_t> packet) {
  if (!configured_) throw std::logic_error("a capture packet came before any configuration to decode it with");
  if (raw_queue_->try_push(std::move(packet))) co_return true;
  WakeSignal::Watch watch(co_await asio::this_coro::executor, taken_);
  do {
    // A closed context decodes nothing more: the queue would stay full.
    if (!keep_going() || !ctx_->state()._is_running.load()) co_return false;
    auto room = watch.wait_taken(*raw_queue_, raw_queue_->capacity() - 1,
                                 std::chrono::steady_clock::now() + options_.timings.config_wait_limit);
    co_await std::move(room);
  } while (!raw_queue_->try_push(std::move(packet)));
  co_return true;
}

asio::awaitable<void> CaptureFeed::begin_stream() {
  if (!configured_) co_return;
  co_await settle(options_.timings.config_wait_limit);
  auto begin = ctx_->begin_captured_stream();
  co_await std::move(begin);
}

asio::awaitable<void> CaptureFeed::finish() {
  if (!configured_) co_return;
  co_await settle(options_.timings.drain_limit);
}

asio::awaitable<void> CaptureFeed::settle(std::chrono::milliseconds limit) {
  co_await drain(limit);
  co_await end_stream();
  co_await drain(limit);  // what the end of the bytes let the decoder emit
}

asio::awaitable<void> CaptureFeed::end_stream() {
  // A stopped context decodes nothing more.
  if (!keep_going() || !ctx_->state()._is_running.load()) co_return;
  co_await ctx_->end_captured_stream();
}

asio::awaitable<void> CaptureFeed::drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WakeSignal::Watch watch(co_await asio::this_coro::executor, taken_);
  // The parse loop shares this loop: idle with nothing queued, it has handed on all that was fed.
  while (keep_going() && ctx_->state()._is_running.load()) {
    if (raw_queue_->size() == 0 && ctx_->parse_idle()) co_return;
    auto woken = watch.wait_until(deadline);
    if (!co_await std::move(woken)) {
      Journal::w(TAG, fmt::format("capture decoding did not finish within {} ms, {} packet(s) queued", limit.count(),
                                  raw_queue_->size()),
                 ctx_->deviceMac());
      co_return;
    }
  }
}

void CaptureFeed::discard_context() noexcept {
  close();
  ctx_.reset();
  raw_queue_.reset();
}

void CaptureFeed::close() noexcept {
  interrupt();  // a wait in progress sees the context stopped
  if (!ctx_) return;
  ctx_->set_parse_idle_waker(nullptr);
  try {
    ctx_->close();
  } catch (const std::exception&) {
    Journal::exception(TAG, "closing the data context failed", ctx_->deviceMac());
  }
}

}  // namespace sensor
