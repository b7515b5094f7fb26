#pragma once
// A data context on its own data loop, with a fake protocol link, a fake stream switch and an injected
// supervision clock. The watchdog thread waits an hour between cycles, so tests run cycles themselves.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<double> t{1000.0};
  double now() const { return t.load(); }
  void advance(double seconds) { t.store(t.load() + seconds); }
};

// A failure of no kind the decoding path expects.
struct UnexpectedFault {};

class FakeLink final : public DeviceLink {
 public:
  BLEChipType chip_type() const override { return BLEChipType::RFSTAR; }
  bool is_universal_stream() const override { return false; }
  EventLoop& command_loop() override { return command.loop(); }
  EventLoop& protocol_loop() override { return protocol.loop(); }
  bool is_connected() const override { return connected.load(); }
  std::optional<double> seconds_since_command_failure() const override {
    const double age = failure_age.load();
    return age < 0 ? std::nullopt : std::optional<double>(age);
  }
  asio::awaitable<bool> probe() override {
    probes.fetch_add(1);
    co_return probe_answers.load();
  }
  asio::awaitable<void> disconnect() override {
    disconnects.fetch_add(1);
    if (disconnect_fails.load()) throw std::runtime_error("link busy");
    co_return;
  }
  void route_response(std::span<const std::uint8_t>) override {
    if (route_faults.load() > 0 && route_faults.fetch_sub(1) > 0) throw UnexpectedFault{};
  }
  void finalize_capture(const std::optional<std::string>& export_path) override {
    std::lock_guard lock(mutex);
    finalized.push_back(export_path.value_or("<none>"));
    recorded_at_finalize.push_back(recorded);
    if (finalize_fails) throw std::runtime_error("disk full");
  }
  // As the protocol object: every packet handed on is recorded in the same turn of the protocol loop.
  asio::awaitable<void> arrivals_recorded() override {
    arrivals_asked.store(true);
    if (protocol_stuck.load()) throw TimeoutError();
    auto turn = run_on(protocol.loop(), []() -> asio::awaitable<void> { co_return; }(), 10s);
    co_await std::move(turn);
  }
  std::size_t parked_packets() const override { return 0; }
  asio::awaitable<std::size_t> parked_packets_queued(std::chrono::steady_clock::time_point) override { co_return 0; }
  void give_up_parked_packets() override {}
  void write_bin_config(const ReplayConfig& config) override {
    std::lock_guard lock(mutex);
    configs.push_back(config);
  }
  void mark_stream_abandoned() override {
    std::lock_guard lock(mutex);
    events.emplace_back("stream_abandoned");
  }

  LoopThread command{"fake-command"};
  LoopThread protocol{"fake-protocol"};
  std::atomic<bool> connected{true};
  std::atomic<double> failure_age{-1.0};  // negative: no failed write
  std::atomic<bool> probe_answers{true};
  std::atomic<bool> disconnect_fails{false};
  std::atomic<int> probes{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> route_faults{0};  // answers of the universal stream whose routing fails unexpectedly
  std::mutex mutex;
  std::vector<std::string> finalized;
  std::size_t recorded = 0;                      // packets a test recorded in the capture
  std::vector<std::size_t> recorded_at_finalize;  // how many the capture held as each finalisation began
  std::atomic<bool> arrivals_asked{false};
  std::atomic<bool> protocol_stuck{false};  // the protocol loop does not answer
  std::vector<ReplayConfig> configs;
  std::vector<std::string> events;
  bool finalize_fails = false;
};

// Records the stream switches in order; each hook runs once inside the next switch of its kind, a start's
// before the start is recorded as written, or after it, while its answer is awaited (awaiting_start_answer).
// A switch fails while its failure flag is set.
class FakeStream final : public StreamControl {
 public:
  asio::awaitable<void> start_streaming(std::uint32_t subscription, std::shared_ptr<duver::SyncWriteGate> gate) override {
    if (auto hook = take(during_start)) co_await hook();
    record("start");
    last_subscription.store(subscription);
    last_gate = gate;
    if (start_fails.load()) throw std::runtime_error("notify refused");
    if (auto hook = take(awaiting_start_answer)) co_await hook();
  }
  asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate>) override {
    record("stop");
    if (stop_fails.load()) throw std::runtime_error("link lost");
    if (auto hook = take(during_stop)) co_await hook();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::function<asio::awaitable<void>()> during_start;
  std::function<asio::awaitable<void>()> awaiting_start_answer;
  std::function<asio::awaitable<void>()> during_stop;
  std::atomic<bool> start_fails{false};
  std::atomic<bool> stop_fails{false};
  std::atomic<std::uint32_t> last_subscription{0};
  std::shared_ptr<duver::SyncWriteGate> last_gate;  // written and read around awaited calls only

 private:
  std::function<asio::awaitable<void>()> take(std::function<asio::awaitable<void>()>& hook) {
    std::lock_guard lock(mutex_);
    return std::exchange(hook, {});
  }
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};



struct DataCtxFixture {
  explicit DataCtxFixture(bool with_link = true, std::string mac = "C0:FF:EE:00:00:01",
                          std::chrono::milliseconds drain_limit = 300ms, std::chrono::milliseconds stop_wait = 20s) {
    DataCtxOptions options;
    if (with_link) {
      link = std::make_shared<FakeLink>();
      stream = std::make_shared<FakeStream>();
      options.link = link;
      options.stream = stream;
      options.on_reconnect_request = [this] { reconnects.fetch_add(1); };
      options.on_stream_lost = [this](const std::string& reason) {
        std::lock_guard lock(losses_mutex);
        losses.push_back(reason);
      };
    }
    options.timings.watchdog_interval = std::chrono::hours(1);
    options.timings.data_loop_call = 10s;
    options.timings.drain_limit = drain_limit;
    options.timings.stop_wait = stop_wait;
    options.clock = [c = clock] { return c->now(); };
    ctx = DeviceHandleDataCtx::create(std::move(mac), raw, data.loop(), std::move(options));
  }
  ~DataCtxFixture() {
    ctx->close();
    // Tasks on the fake link's loops hold the context; the last reference must not drop on such a loop,
    // which the link (and so the loop) would then be destroyed from.
    EXPECT_TRUE(eventually([&] { return ctx.use_count() == 1; }));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return run_blocking(caller.loop(), std::move(op));
  }
  void fill_raw(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) raw->try_push(std::vector<std::uint8_t>{0x08, 0x00});
  }
  void streaming(bool on) { ctx->state()._is_data_transfering.store(on); }
  // What the context told of streams it lost, in order.
  std::vector<std::string> stream_losses() {
    std::lock_guard lock(losses_mutex);
    return losses;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>(DUVER_RESULT_QUEUE_MAXSIZE);
  LoopThread data{"ctx-data"};
  LoopThread caller{"ctx-caller"};
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<FakeStream> stream;
  std::atomic<int> reconnects{0};
  std::mutex losses_mutex;
  std::vector<std::string> losses;
  std::shared_ptr<DeviceHandleDataCtx> ctx;
};

}  // namespace sensor::test
