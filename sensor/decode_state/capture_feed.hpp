#pragma once
// A data context fed from a capture file instead of a sensor, on the loop the feeding coroutine runs
// on: the first configuration record makes the context and starts its consumer (a parse loop over
// its raw queue, on the same loop); each later one is applied once the packets recorded before it
// have been decoded, so every stretch is decoded with the configuration that was in force; packets
// wait while the raw queue is full, so nothing is dropped. The capture replay and the CSV export
// decode through it. Every wait is bounded, and all of them give up once `keep_going` says no.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/wake_signal.hpp"

namespace sensor {

// The waits for the parse loop end as soon as it has done what they wait for, or once interrupt() says
// `keep_going` may have turned false.
struct CaptureFeedTimings {
  std::chrono::milliseconds config_wait_limit{10000};  // decoding of the packets before a later configuration
  std::chrono::milliseconds drain_limit{30000};         // decoding of the packets left at the end
};

class CaptureFeed {
 public:
  using Timings = CaptureFeedTimings;

  struct Options {
    std::optional<std::string> mac;  // the context's MAC; absent: the first configuration's "device_mac"
    // What decodes the capture ("replay", "conversion"), named in the lines about lost samples so they
    // are not read as losses of the live sensor whose log they share.
    std::string source;
    // Set on the context before it is used (see DeviceHandleDataCtx::on_device_info_changed).
    std::function<void(const nlohmann::ordered_json&)> on_device_info_changed;
    // Starts the consumer of the context's parse loop; called once, on the feed's loop, when the first
    // configuration is in place.
    std::function<void(const std::shared_ptr<DeviceHandleDataCtx>&)> start_consumer;
    // Empty: always. Whoever turns it false calls interrupt(), which ends the wait in progress.
    std::function<bool()> keep_going;
    Timings timings;
  };

  CaptureFeed(EventLoop& loop, Options options);
  ~CaptureFeed();  // close()
  CaptureFeed(const CaptureFeed&) = delete;
  CaptureFeed& operator=(const CaptureFeed&) = delete;

  // Applies one configuration, as the live decoder took it: once the packets before it are decoded, and
  // within a stream as an initialisation while streaming applies it. One that repeats the configuration in
  // force (the record a stream start writes, an initialisation repeated) is not loaded again; of another
  // only the kinds it changes take it, the others going on as they were, nothing held back for bytes or
  // packages still to come let go. Throws what loading it throws; the configuration in force stays (none
  // before the first that loads: the context made for one that fails goes with it).
  asio::awaitable<void> apply_config(ReplayConfig config);
  // A configuration is in force: packets can be decoded.
  bool configured() const { return configured_; }
  // Queues one packet for decoding (needs configured()), waiting while the raw queue is full; false when
  // `keep_going` turned false or the context stopped first. While the parse loop takes nothing the
  // wait looks again every `config_wait_limit`.
  asio::awaitable<bool> feed(std::vector<std::uint8_t> packet);
  // A recorded stream starts: the one before it ends as a live one does (its packets decoded, the last,
  // shorter batches handed on), then the context begins a new stream as a live start does (nothing of the
  // last one reaches it).
  asio::awaitable<void> begin_stream();
  // The capture ended, and the stream in it: waits until the queued packets are decoded and their batches,
  // the last, shorter ones included, handed on.
  asio::awaitable<void> finish();

  // Null until the first configuration that loads made it.
  const std::shared_ptr<DeviceHandleDataCtx>& context() const { return ctx_; }
  // Stops the context's parse loop; harmless to repeat.
  void close() noexcept;
  // `keep_going` may have turned false: the feed's wait in progress (or its next one) ends and looks.
  // Any thread.
  void interrupt() noexcept { taken_.wake(); }

 private:
  bool keep_going() const { return !options_.keep_going || options_.keep_going(); }
  // Waits (bounded) until the parse loop has decoded every queued packet and handed on its batches.
  asio::awaitable<void> drain(std::chrono::milliseconds limit);
  // Waits (bounded) until what was fed before this point of the capture is decoded and handed on, with
  // what the end of its stream lets out.
  asio::awaitable<void> settle(std::chrono::milliseconds limit);
  // After a drain: the stream of the packets queued before this point of the capture ends.
  asio::awaitable<void> end_stream();
  // Closes the context and lets it go.
  void discard_context() noexcept;

  EventLoop& loop_;
  const Options options_;
  std::shared_ptr<RawQueue> raw_queue_;
  WakeSignal taken_;  // the parse loop took packets the feed waits on or ran out of work, or interrupt()
  std::shared_ptr<DeviceHandleDataCtx> ctx_;
  bool configured_ = false;
  ReplayConfig config_;  // in force
};

}  // namespace sensor
