#pragma once
// The data context of one connected sensor, or of one capture being replayed or exported: the sensor's
// decoding state, its stream switches and subscription mask, the replay configuration, and the
// supervision of its link (parse watchdog, liveness probes, half-dead links).
//
// The decoding state belongs to the device's data loop: other threads change it by running work there
// and waiting with a time-out. Single values that other threads read are atomic; the switch maps are
// immutable snapshots. Create a context with create(); its tasks on other loops keep it alive.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "duver/client.hpp"
#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/device_link.hpp"
#include "sensor/decode_state/stream_switches.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/peer_record/device_info.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

// Map of a capture's configuration record: what a context needs to decode a sensor offline.
using ReplayConfig = nlohmann::ordered_json;

// How the context switches the sensor's stream on and off: the initialisation-and-stream layer.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  virtual asio::awaitable<void> start_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) = 0;
  virtual asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) = 0;
};

struct DataCtxTimings {
  std::chrono::milliseconds watchdog_interval{1000};  // WATCHDOG_INTERVAL: wait at the start of each cycle
  std::chrono::milliseconds watchdog_join{1000};      // bound of the watchdog's join at close
  Duration data_loop_call = TIMEOUT;                  // work run on the data loop for another thread
};

struct DataCtxOptions {
  std::shared_ptr<DeviceLink> link;            // null for replay and export contexts
  std::shared_ptr<StreamControl> stream;       // null for replay and export contexts
  // Asks the owner to reconnect the device; must return promptly and must not release the context.
  std::function<void()> on_reconnect_request;
  DataCtxTimings timings;
  SupervisionClock clock = monotonic_seconds;
};

class DeviceHandleDataCtx : public std::enable_shared_from_this<DeviceHandleDataCtx> {
 public:
  // Supervision of the link, in seconds of the supervision clock.
  static constexpr double LIVENESS_SILENCE_THRESHOLD = 10.0;
  static constexpr int LIVENESS_PROBE_MAX_FAILURES = 2;
  static constexpr double LIVENESS_PROBE_FAIL_RETRY = 2.0;
  static constexpr double LIVENESS_PROBE_OK_BACKOFF = 30.0;
  static constexpr int CMD_CHANNEL_MAX_FAILURES = 3;
  // Watchdog thresholds; every comparison with them is strict.
  static constexpr double WATCHDOG_TIMEOUT = 5.0;
  static constexpr std::size_t RAW_BUF_CLEAR_THRESHOLD = 1500;
  static constexpr double ILLEGAL_JUMP_TIMEOUT = 5.0;
  static constexpr double RECONNECT_AFTER_DISCONNECT = 3.0;
  static constexpr double RECENT_CMD_FAILURE_WINDOW = 30.0;
  // Most samples per package a replay configuration may declare: a notification holds at most 512 bytes.
  static constexpr int MAX_PACKAGE_SAMPLE_COUNT = 512;

  // Starts the watchdog thread "DataWatchdog-<mac>" once every field is set. raw_queue is filled by the
  // protocol object, a replay or an export; data_loop runs the parse loop and outlives the context.
  static std::shared_ptr<DeviceHandleDataCtx> create(std::string deviceMac, std::shared_ptr<RawQueue> raw_queue,
                                                     EventLoop& data_loop, DataCtxOptions options = {});
  ~DeviceHandleDataCtx();
  DeviceHandleDataCtx(const DeviceHandleDataCtx&) = delete;
  DeviceHandleDataCtx& operator=(const DeviceHandleDataCtx&) = delete;

  // ---- lifecycle and state ----
  // Stops the parse loop, ends the capture and stops the watchdog; final, and harmless to repeat.
  void close();
  void _finalize_bin_export();
  // Empties every frame, the parked packages, the reassembly buffer and the raw queue.
  asio::awaitable<void> clear();
  // Not initialised, empty mask, then clear().
  asio::awaitable<void> reset();
  bool isDataTransfering() const { return state()._is_data_transfering.load(); }
  bool hasInit() const { return _init_completed.load(); }
  BLEChipType getChipType() const { return _chip_type.load(); }
  bool isUniversalStream() const { return isUniversalStream_.load(); }
  const std::string& deviceMac() const { return deviceMac_; }

  // The parse loop, on the data loop, until close() or cancellation.
  asio::awaitable<void> run_parse_loop(DataCallback on_data, DeviceDecoder::ErrorCallback on_error = {});

  // ---- features, switches and the subscription mask ----
  std::uint32_t featureMap() const { return state().featureMap.load(); }
  void set_feature_map(std::uint32_t bits) { state().featureMap.store(bits); }
  bool hasGEST() const { return state().has(FeatureMaps::GFD_FEAT_GEST); }
  bool hasEMG() const { return state().has(FeatureMaps::GFD_FEAT_EMG); }
  bool hasEEG() const { return state().has(FeatureMaps::GFD_FEAT_EEG); }
  bool hasECG() const { return state().has(FeatureMaps::GFD_FEAT_ECG); }
  bool hasImpedance() const { return state().has(FeatureMaps::GFD_FEAT_IMPEDANCE); }
  bool hasIMU() const { return state().has(FeatureMaps::GFD_FEAT_IMU); }
  bool hasBrth() const { return state().has(FeatureMaps::GFD_FEAT_BRTH); }
  bool hasMagAngle() const { return state().has(FeatureMaps::GFD_FEAT_MAGANG); }
  bool hasConcatBLE() const { return state().has(FeatureMaps::GFD_FEAT_CONCAT_BLE); }
  bool hasPPG() const { return state().has(FeatureMaps::GFD_FEAT_PPG); }
  bool hasEuler() const { return state().has(FeatureMaps::GFD_FEAT_EULER); }
  bool hasQuat() const { return state().has(FeatureMaps::GFD_FEAT_QUAT); }
  bool hasAcc() const { return state().has(FeatureMaps::GFD_FEAT_ACC); }
  bool hasGyro() const { return state().has(FeatureMaps::GFD_FEAT_GYRO); }

  std::shared_ptr<const SwitchMap> notify_map() const { return notify_map_.load(); }
  std::shared_ptr<const SwitchMap> filter_map() const { return filter_map_.load(); }
  void set_notify_map(SwitchMap switches);
  void set_filter_map(SwitchMap switches) { filter_map_.store(std::move(switches)); }
  std::uint32_t notifyDataFlag() const { return notifyDataFlag_.load(); }
  void set_notify_data_flag(std::uint32_t mask);
  // Rebuilds the subscription mask from the stream switches and the feature bits.
  void _buildNotifyDataFlag() { set_notify_data_flag(build_notify_data_flag(featureMap(), *notify_map())); }

  bool isNewEMG() const { return state().isNewEMG.load(); }
  bool isContainQAT6() const { return state().isContainQAT6.load(); }
  PPGDataMode ppgModel() const { return ppgModel_.load(); }
  std::optional<DeviceInfo> device_info() const;
  // Receives the changed device-information fields by name; set before the context is shared.
  std::function<void(const nlohmann::ordered_json&)> on_device_info_changed;

  // Where the capture goes when the stream ends: kept at path when enabled, else dropped.
  void set_data_log(bool enabled, std::optional<std::string> path);

  // ---- replay configuration ----
  asio::awaitable<ReplayConfig> dump_replay_config();
  // Applies a configuration taken from a capture; slots that fail validation are skipped with a log
  // line. Throws when a top-level value is unusable; the steps before it keep their effect.
  asio::awaitable<void> load_replay_config(ReplayConfig config);

  // ---- streams ----
  // The user's stream commands; a stream restart of the watchdog yields to them.
  asio::awaitable<void> start_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  // How many user stream commands have started so far.
  std::uint64_t user_stream_commands() const { return user_stream_commands_.load(); }

  // ---- supervision ----
  // One watchdog cycle; the watchdog thread runs one per interval.
  void _watchdog_cycle();
  void _stop_watchdog_thread();
  // Restarts the stream unless a user stream command came after user_commands_seen was sampled.
  asio::awaitable<void> _restart_streaming(std::uint64_t user_commands_seen);
  void _check_liveness_probe(double silence_elapsed);
  asio::awaitable<void> _liveness_probe();
  asio::awaitable<void> _force_half_dead_disconnect(std::string reason);
  // A battery refresh's outcome; called from any thread.
  void note_command_channel_result(bool ok);

  DecoderState& state() { return pipeline_.state(); }
  const DecoderState& state() const { return pipeline_.state(); }
  RawQueue& raw_queue() { return *_rawDataBuffer; }
  bool watchdog_running() const;

  // Supervision marks, readable from any thread.
  std::atomic<bool> _is_restarting_stream{false};
  std::atomic<bool> _liveness_probe_in_flight{false};
  std::atomic<int> _liveness_probe_failures{0};
  std::atomic<double> _liveness_probe_backoff_until{0.0};
  std::atomic<bool> _half_dead_disconnecting{false};
  std::atomic<int> _cmd_channel_failures{0};

 private:
  struct WatchdogSignal;

  DeviceHandleDataCtx(std::string deviceMac, std::shared_ptr<RawQueue> raw_queue, EventLoop& data_loop,
                      DataCtxOptions options);
  void start_watchdog();

  // Runs fn on the data loop and waits for it within the data-loop bound (inline when already there).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_data_loop(F fn);
  void clear_on_data_loop();
  void apply_replay_config(const ReplayConfig& config);
  void apply_slot_maps(const ReplayConfig& slots);
  void set_device_info(std::optional<DeviceInfo> info);

  asio::awaitable<void> start_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate);
  asio::awaitable<void> stop_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate);
  StreamControl& stream_control();

  // Steps of a watchdog cycle.
  void flush_stalled_pipeline(std::size_t raw_qsize);
  void check_illegal_jump(double now);
  void check_reconnect(double now);
  // Spawns a task of this context on loop; false (logged) when the loop is closed.
  bool submit(EventLoop& loop, asio::awaitable<void> task);
  void report_unscheduled(std::string_view what, EventLoop& loop);

  const std::string deviceMac_;
  const BoundJournal _log;
  const std::shared_ptr<DeviceLink> link_;
  const std::shared_ptr<StreamControl> stream_;
  const std::function<void()> _on_reconnect_request;
  const DataCtxTimings timings_;
  EventLoop& data_loop_;
  const std::shared_ptr<RawQueue> _rawDataBuffer;

  DecodePipeline pipeline_;
  std::atomic<BLEChipType> _chip_type;
  std::atomic<bool> isUniversalStream_;
  std::atomic<std::uint32_t> notifyDataFlag_{0};
  std::atomic<PPGDataMode> ppgModel_{PPGDataMode::PPG_AND_SPO2};
  std::atomic<bool> _is_initing{false};
  std::atomic<bool> _init_completed{false};
  Snapshot<SwitchMap> notify_map_{default_notify_map()};
  Snapshot<SwitchMap> filter_map_{default_filter_map()};
  mutable std::mutex device_info_mutex_;
  std::optional<DeviceInfo> _device_info;
  std::atomic<std::uint64_t> user_stream_commands_{0};
  std::atomic<bool> data_log_enabled_{false};
  std::mutex data_log_mutex_;  // guards the path below
  std::optional<std::string> _data_log_path;

  // Watchdog thread only.
  std::optional<double> _disconnected_start_time;
  bool _reconnect_requested = false;

  std::shared_ptr<WatchdogSignal> watchdog_signal_;
  mutable std::mutex watchdog_mutex_;  // guards the handle below
  std::optional<NamedThread> _watchdog_thread;
  std::optional<NamedThread> watchdog_leftover_;  // stopped from its own thread; joined with the context
};

}  // namespace sensor
