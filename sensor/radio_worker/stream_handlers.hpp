#pragma once
// The worker's stream handlers: each connected device's data pump (on its data loop) and battery poll
// (on its command loop), the device commands of streams, battery, parameters and the feature family
// (on the device's command loop), the synchronised start and stop of several devices and capture
// replay (on the main loop).

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sensor/decode_state/capture_feed.hpp"
#include "sensor/radio_worker/batch_messages.hpp"
#include "sensor/radio_worker/multi_stream.hpp"
#include "sensor/radio_worker/replay_pacing.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"

namespace sensor {

class RadioWorker;
class DeviceHandleDataCtx;

// The answer to a live stream command for a device whose capture replay runs.
inline constexpr std::string_view REPLAY_RUNNING = "Error: replay running";

struct StreamTimings {
  std::chrono::milliseconds pump_restart{500};  // after a parse loop that failed
  std::chrono::milliseconds stop_stream{8000};  // a single device's stream stop
  std::chrono::milliseconds function_switch_settle{500};  // after the EMG function switch of a parameter
  MultiStreamTimings multi;
  CaptureFeedTimings replay_feed;  // a replay's waits for its own decoding
  ReplayPaceTimings replay_pace;
  std::shared_ptr<PaceClock> replay_clock = steady_pace_clock();
};

class WorkerStreams final : public StreamHandlers {
 public:
  using Timings = StreamTimings;

  explicit WorkerStreams(RadioWorker& worker, Timings timings = {});

  asio::awaitable<void> start_notification(WireRecord cmd) override;
  asio::awaitable<void> stop_notification(WireRecord cmd) override;
  asio::awaitable<void> get_battery(WireRecord cmd) override;
  asio::awaitable<void> get_param(WireRecord cmd) override;
  asio::awaitable<void> set_param(WireRecord cmd) override;
  asio::awaitable<void> set_tavelo_app_control(WireRecord cmd) override;
  asio::awaitable<void> set_tavelo_mode(WireRecord cmd) override;
  asio::awaitable<void> replay_bin(WireRecord cmd) override;
  asio::awaitable<void> multi_start_notification(WireRecord cmd) override;
  asio::awaitable<void> multi_stop_notification(WireRecord cmd) override;
  bool pause_replay(const std::string& mac, bool paused) override;
  bool stop_replay(const std::string& mac) override;
  void start_data_pump(const std::string& mac) override;
  void start_battery_poll(const std::string& mac) override;

  // The data pump of `ctx`, on the calling loop: publishes each parsed batch as one "signal_frame" and
  // each decoding problem as one "error". Ends when the context closes; after a failed parse loop it
  // restarts, unless the worker is exiting or `still_wanted` says no.
  asio::awaitable<void> run_data_pump(std::string mac, std::shared_ptr<DeviceHandleDataCtx> ctx,
                                      std::function<bool()> still_wanted);

  // Synchronised starts and stops in progress; the battery polls skip their turn while any runs.
  int multi_notification_active() const { return multi_notification_active_.load(); }

 private:
  // One "set_param" on its way: what it works on and what it has found so far.
  struct ParamChange {
    std::string mac;
    DeviceHandleDataCtx& ctx;
    std::shared_ptr<kavrin::Kavrin> kavrin;  // null when the device has none
    bool was_streaming;
    std::string result = "Error: Not supported";
    bool needs_restart = false;        // stop and start the stream it was running
    bool qrv_needs_subscribe = false;  // write the subscription mask (QRV family) before any start
  };
  asio::awaitable<void> set_stream_switch(ParamChange& change, const std::string& key, const std::string& value);
  asio::awaitable<void> set_filter(ParamChange& change, const std::string& key, const std::string& value);
  asio::awaitable<void> set_sample_rate(ParamChange& change, const std::string& value);
  asio::awaitable<void> restart_stream(ParamChange& change);
  static void set_device_log(ParamChange& change, const std::string& value);
  static void set_capture_export(ParamChange& change, const std::string& value);

  asio::awaitable<void> battery_loop(std::string mac);
  // Answers a synchronised start or stop with each device's result (and `extra`'s keys).
  void answer_multi(const WireRecord& cmd, std::string_view name, WireRecord result,
                    const WireRecord& extra = WireRecord::object());
  // The stream generation of each device that a synchronised start reports started.
  WireRecord started_generations(const WireRecord& result) const;
  // The device as a synchronised start or stop finds it.
  TargetOrReason stream_target(const std::string& mac);
  // The control of the replay of `mac` that runs; null when none does.
  std::shared_ptr<ReplayControl> replay_of(const std::string& mac) const;
  void answer(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra = WireRecord::object());
  // What the answer of a stop that ended `ctx`'s stream tells: the stream's generation and how many sample
  // messages of it were published, for the application to await the last of them.
  static WireRecord stream_end(const DeviceHandleDataCtx& ctx);
  // The initialised data context of a parameter command's device; null once the command is answered
  // that the device is not connected or not initialised.
  std::shared_ptr<DeviceHandleDataCtx> param_ctx(const WireRecord& cmd, const std::string& mac);

  RadioWorker& worker_;
  const Timings timings_;
  std::atomic<int> multi_notification_active_{0};
  // Shared with the publisher's data lane, which hands spent messages back until it ends.
  const std::shared_ptr<BatchMessages> batch_messages_ = std::make_shared<BatchMessages>();
  MultiStream multi_;
  ReplayPacer pacer_;
  mutable std::mutex replays_mutex_;
  std::map<std::string, std::shared_ptr<ReplayControl>> replays_;  // one replay per MAC at a time
};

}  // namespace sensor
