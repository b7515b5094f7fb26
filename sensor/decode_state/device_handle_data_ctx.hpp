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
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duver/client.hpp"
#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/device_link.hpp"
#include "sensor/decode_state/stream_switches.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/peer_record/device_info.hpp"
#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/generation_tally.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/toolbox/wake_broadcast.hpp"

namespace sensor {

// The sensor-side switch of a stream, by chip family: a subscription write on the universal stream,
// the data notifications otherwise. The context does the bookkeeping around it. A switch whose answer did
// not come in time fails with TimeoutError or kavrin::MissingDataError: the sensor may have made it or not.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // subscription is the mask a universal stream is started with.
  virtual asio::awaitable<void> start_streaming(std::uint32_t subscription,
                                                std::shared_ptr<duver::SyncWriteGate> sync_gate) = 0;
  virtual asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) = 0;
};

// StreamControl over the protocol object; data notifications go into raw_queue.
class KavrinStreamControl final : public StreamControl {
 public:
  KavrinStreamControl(std::shared_ptr<kavrin::Kavrin> kavrin, std::shared_ptr<RawQueue> raw_queue)
      : kavrin_(std::move(kavrin)), raw_queue_(std::move(raw_queue)) {}
  asio::awaitable<void> start_streaming(std::uint32_t subscription,
                                        std::shared_ptr<duver::SyncWriteGate> sync_gate) override;
  asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate) override;

 private:
  std::shared_ptr<kavrin::Kavrin> kavrin_;
  std::shared_ptr<RawQueue> raw_queue_;
};

// A failed initialisation: "Init <device name> fail: <reason>".
struct InitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A failed stream stop: "Stop stream <device name> fail: <reason>".
struct StreamStopError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Between a pass waiting for its configuration record to be handed to the protocol loop and that hand-over:
// either the hand-over places the record or the pass gave it up first, never both.
class RecordHandover {
 public:
  // The hand-over's: true when it places the record, false when the pass gave it up.
  bool place() {
    std::lock_guard lock(mutex_);
    placed_ = !given_up_;
    return placed_;
  }
  // The pass's: true when the record was placed already.
  bool give_up() {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    return placed_;
  }

 private:
  std::mutex mutex_;
  bool given_up_ = false;
  bool placed_ = false;
};

struct DataCtxTimings {
  std::chrono::milliseconds watchdog_interval{1000};  // WATCHDOG_INTERVAL: wait at the start of each cycle
  std::chrono::milliseconds watchdog_join{1000};      // bound of the watchdog's join at close
  Duration data_loop_call = TIMEOUT;                  // work run on the data loop for another thread
  std::chrono::milliseconds init_retry_delay{500};    // INIT_RETRY_DELAY_SECONDS: between failed passes
  std::chrono::milliseconds function_switch_settle{500};  // after the EMG function switch
  std::chrono::milliseconds drain_limit{5000};        // the raw queue's drain after a stop
  // A start's wait for a stop in progress: the stop's command and its drain.
  std::chrono::milliseconds stop_wait{15000};
  // A sensor's first packet after its stream start, before the stream's data is decoded without its delay:
  // longer than a synchronised start waits for first packets, shorter than the watchdog's stall threshold.
  std::chrono::milliseconds first_packet_wait{3000};
};

struct DataCtxOptions {
  // The protocol object of a connected sensor; null for replay and export contexts. Without an explicit
  // link or stream switch the context builds them over it.
  std::shared_ptr<kavrin::Kavrin> kavrin;
  std::shared_ptr<DeviceLink> link;            // null for replay and export contexts
  std::shared_ptr<StreamControl> stream;       // null for replay and export contexts
  // What decodes a capture through a replay or export context ("replay", "conversion"); empty for a
  // live sensor. Named in the lines about lost samples.
  std::string capture_source;
  // Asks the owner to reconnect the device; must return promptly and must not release the context.
  std::function<void()> on_reconnect_request;
  // Told why the stream ended without a stop of the owner's (a restart that could not start it again), on
  // the command loop; must return promptly and must not throw.
  std::function<void(const std::string&)> on_stream_lost;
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
  // Most samples per package a replay configuration or an initialisation may declare: a notification
  // holds at most 512 bytes.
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
  // The stream is on, or a start the sensor did not answer may have turned it on unseen: a stop has a switch to send.
  bool sensor_may_stream() const { return isDataTransfering() || stream_unseen_.load(); }
  bool hasInit() const { return _init_completed.load(); }
  BLEChipType getChipType() const { return _chip_type.load(); }
  bool isUniversalStream() const { return isUniversalStream_.load(); }
  const std::string& deviceMac() const { return deviceMac_; }

  // The parse loop, on the data loop, until close() or cancellation.
  asio::awaitable<void> run_parse_loop(DataCallback on_data, DeviceDecoder::ErrorCallback on_error = {});
  // The parse loop handing each parsed batch to `publish` as its encodings (DecodePipeline::run_publishing).
  asio::awaitable<void> run_publishing_loop(BatchPublisher publish, DeviceDecoder::ErrorCallback on_error = {});
  // The parse loop holds nothing: every notification it took was decoded and its batches handed on.
  bool parse_idle() const { return pipeline_.idle(); }
  // Woken whenever the parse loop runs out of work (DecodePipeline::set_idle_waker).
  void set_parse_idle_waker(QueueWaker* waker) { pipeline_.set_idle_waker(waker); }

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
  // The path the capture is kept at; absent while that is off.
  std::optional<std::string> data_log_path() const;

  // ---- replay configuration ----
  // The configuration in force, a pass's deferred configurations counting as in force: the record says where
  // they take effect.
  asio::awaitable<ReplayConfig> dump_replay_config();
  // Applies a configuration taken from a capture; slots that fail validation are skipped with a log
  // line. Throws when a top-level value is unusable; the steps before it keep their effect.
  asio::awaitable<void> load_replay_config(ReplayConfig config);

  // ---- initialisation (command loop) ----
  // Up to INIT_MAX_ATTEMPTS passes; false when an initialisation of this context is already running.
  // Throws InitError with the last pass's reason.
  asio::awaitable<bool> init(int packageCount);
  asio::awaitable<bool> _init_once(int packageCount);
  asio::awaitable<DeviceInfo> fetchDeviceInfo();
  // true: reads the feature map and returns it; false: sends the subscription mask and returns it.
  asio::awaitable<std::uint32_t> initDataTransfer(bool isGetFeature);
  // Per-kind configuration; each returns the channel count of what it configured.
  asio::awaitable<int> initEMG(int packageCount);
  asio::awaitable<int> initGesture(int packageCount);
  asio::awaitable<int> initEEG(int packageCount);
  asio::awaitable<int> initECG(int packageCount);
  asio::awaitable<int> initImpedance(int packageCount);
  asio::awaitable<int> initIMU(int packageCount);
  asio::awaitable<int> initEuler(int packageCount);
  asio::awaitable<int> initKavrinQuat(int packageCount);
  asio::awaitable<int> initKavrinAcc(int packageCount);
  asio::awaitable<int> initKavrinGyro(int packageCount);
  asio::awaitable<int> initMagAngle(int packageCount);
  asio::awaitable<int> initPPG(int packageCount);
  asio::awaitable<int> initBrth(int packageCount);
  // A copy of a slot's configuration, read on the data loop.
  asio::awaitable<FrameConfig> slot_config(SignalFrameType type);
  int emg_max_sample_rate() const { return _emg_max_sample_rate.load(); }

  // ---- EEG/ECG sample-rate binding and firmware filters (command loop) ----
  std::vector<int> get_eeg_sample_rate_options() const;
  asio::awaitable<int> get_eeg_sample_rate();
  // "OK" or "ERROR: <reason>"; only the rate changes on the device. While a stream runs, its batches keep
  // the rate it was started with: the slots take the new one as the next stream starts.
  asio::awaitable<std::string> set_eeg_sample_rate(int rate);
  // "OK" or "ERROR: <reason>"; the map keeps the new value only once the device has it.
  asio::awaitable<std::string> setFilter(std::string filter, std::string value);

  // ---- stream time base (called by the protocol object) ----
  // wall_ms absent or not positive: the start is known only by its 32-bit stamp, so there is no anchor.
  void _note_stream_start_ts(std::int64_t ts_ms, std::optional<std::int64_t> wall_ms = std::nullopt);
  // A delay with bit 31 set is a wrapped difference (the packet came before the mark): not a delay. The
  // packets the stream's start held back are decoded from now on.
  void _note_first_packet_delay(std::int64_t delay_ms);
  double _abs_ts(const FrameConfig& frame, std::int64_t sample_index) const {
    return state()._abs_ts(frame._sampleRate, sample_index);
  }

  // ---- streams ----
  // The user's stream commands; a stream restart of the watchdog yields to them. Each takes its turn in the
  // stream's command order, from its count on: a start to its write, a stop until it is under way. Each first
  // waits for a stop in progress to end (bounded by stop_wait); on a universal stream each fails when the
  // sensor did not answer its subscription. The start throws the start command's error with the streaming flag cleared
  // and its capture ended: deleted, or exported when it holds a stream a failed stop left on. A start whose switch
  // went unanswered (or was cancelled) may have turned the stream on all the same: nothing of it is decoded, and the
  // next stop, or the next start before its own switch, sends the switch-off first; such a stop answers true only
  // once that switch-off was answered.
  // The stop throws StreamStopError, or is cancelled, with the stream still counted on and its capture open:
  // the sensor may stream on, so the next stop sends the stop again and the next start sends the start.
  // Only a stop that succeeded ends the capture.
  asio::awaitable<bool> start_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  asio::awaitable<bool> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  // The stop of a stream a synchronised start gave up, whose batches the application never takes: its
  // capture says so before the stop is sent, so a replay leaves the stream out too.
  asio::awaitable<bool> abandon_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  // The link was lost while streaming: the packets that arrived are decoded and their batches handed on
  // (within the drain limit), as a stop's drain does, before the context is closed.
  asio::awaitable<void> drain_lost_stream();
  // A stream of a capture being decoded again starts: everything start_streaming clears before its write
  // is cleared, and batches are emitted from here on.
  asio::awaitable<void> begin_captured_stream();
  // The stream of a capture being decoded again ends here (the capture's end, or a new recording or start
  // follows), as a live one does: what the decoder holds back goes out, and is queued for delivery.
  asio::awaitable<void> end_captured_stream();
  // How many user stream commands have started so far.
  std::uint64_t user_stream_commands() const { return user_stream_commands_.load(); }
  // How many streams a stop has turned off so far: a stop that found none on (a start refused before its
  // turn came, say) ended no stream.
  std::uint64_t streams_stopped() const { return streams_stopped_.load(); }

  // ---- supervision ----
  // One watchdog cycle; the watchdog thread runs one per interval.
  void _watchdog_cycle();
  void _stop_watchdog_thread();
  // Restarts the stream unless a user stream command came after user_commands_seen was sampled. A user
  // start during the restart's stop waits for that stop and starts the stream itself.
  asio::awaitable<void> _restart_streaming(std::uint64_t user_commands_seen);
  // A restart of the stream, the watchdog's or one for a change that needs it (a parameter write), is the
  // context's own stop and start, not the user's, and yields to the user's. It has a stream to restart only
  // while the stream is on and no stop of it is under way: a user's stop stands. Its start is sent unless a
  // user stream command came since user_commands_seen, sampled as the restart began: a user's stop came
  // during the restart's own stop, or a user's start, which waited for that stop and started the stream.
  // That check and the start's write take one turn in the stream's command order: a user's stop that comes
  // meanwhile goes to the sensor after the start, and stops the stream the restart started. The restart's
  // stop takes its turn too, and is sent only if the stream is still one to restart and no user stream
  // command came: a user's start being written when the restart began goes to the sensor first, and its
  // stop's false leaves the restart to that command.
  bool stream_to_restart() const;
  asio::awaitable<bool> stop_for_restart(std::uint64_t user_commands_seen);
  asio::awaitable<bool> start_after_restart(std::uint64_t user_commands_seen);
  void _check_liveness_probe(double silence_elapsed);
  asio::awaitable<void> _liveness_probe();
  // Counts, backs off and logs one probe's outcome; true when the link is to be treated as half-dead.
  bool _note_probe_result(bool answered);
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
  // Data messages the worker's data pump handed on for this context; never reset, readers take differences.
  std::atomic<std::uint64_t> _published_signal_frame_msgs{0};
  // The same for the latest stream generation: a stop's answer tells the application how many to await.
  GenerationTally published_of_generation;

 private:
  struct WatchdogSignal;

  DeviceHandleDataCtx(std::string deviceMac, std::shared_ptr<RawQueue> raw_queue, EventLoop& data_loop,
                      DataCtxOptions options);
  void start_watchdog();

  // Runs fn on the data loop and waits for it within the data-loop bound (inline when already there).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_data_loop(F fn);
  void clear_on_data_loop();
  // The EEG and ECG slots, and the impedance slot that follows them, take `rate`. On the data loop.
  void apply_sample_rate(int rate);
  // The sensor took `rate`: the slots take it now, or at the next start while a stream runs. On the data loop.
  void bind_sample_rate(int rate);
  // A stream starts: the slots take a rate the sensor took while the stream before ran. On the data loop.
  void label_stream_start();
  void apply_replay_config(const ReplayConfig& config);
  void apply_slot_maps(const ReplayConfig& slots);
  // The record and the channel counts impedance packets are decoded with.
  void set_device_info(std::optional<DeviceInfo> info);
  // The record alone: an initialisation fills it while a stream it repeats may run on, decoded as before
  // until the pass is done.
  void store_device_info(std::optional<DeviceInfo> info);

  // Until no stop of the stream is in progress; false once stop_wait has passed first.
  asio::awaitable<bool> stop_ended();
  asio::awaitable<bool> start_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate);
  // A start failed: the stream is off as far as decoding goes, its capture is ended (see start_streaming),
  // and the sensor is counted as streaming unseen when the switch may have reached it.
  void refuse_start(const std::exception_ptr& failure, bool after_failed_stop);
  // Switches off the stream a start the sensor did not answer may have turned on; throws when that fails too.
  asio::awaitable<void> switch_off_unseen(std::shared_ptr<duver::SyncWriteGate> sync_gate);
  // `turn`, the caller's place in the stream's command order (none for a restart's stop), is given up once
  // the stop is under way.
  asio::awaitable<bool> stop_stream(std::shared_ptr<duver::SyncWriteGate> sync_gate, bool abandoned,
                                    AsyncMutex::Guard turn);
  // A user's stop (see stop_streaming and abandon_streaming).
  asio::awaitable<bool> user_stop(std::shared_ptr<duver::SyncWriteGate> sync_gate, bool abandoned);
  // Waits (bounded by deadline) until the parse loop has decoded every queued packet and handed on its
  // batches; false when the deadline came first.
  asio::awaitable<bool> parse_loop_drained(std::chrono::steady_clock::time_point deadline);
  // A stop's end of the stream: drains the parse loop, has the decoder give out what it holds back for
  // bytes or packages that no longer come and what each kind gathered toward its next batch, and drains
  // that too, all within the drain limit.
  asio::awaitable<void> drain_stream();
  // Ends the capture of a stream that was turned off, once every packet it delivered is recorded.
  asio::awaitable<void> end_capture();
  // Ends the wait of a stream's start for its first packet's delay.
  void resume_decoding();
  StreamControl& stream_control();
  // The configuration record of the capture; a failure is logged, never thrown.
  asio::awaitable<void> write_capture_config();
  std::string device_name_or_unknown() const;

  // Initialisation steps.
  kavrin::Kavrin& protocol() const;
  // Slots take what an initialisation configured for them, in one step on the data loop; during a pass
  // that repeats an initialisation while streaming, once the pass is done (install_deferred_slots).
  asio::awaitable<void> install_slot(SignalFrameType type, FrameConfig config);
  asio::awaitable<void> install_slots(SlotConfigs slots);
  // Keeps the configurations for the end of the pass when it defers them; false when it does not.
  bool defer_slots(const SlotConfigs& slots);
  std::optional<FrameConfig> deferred_slot(SignalFrameType type) const;
  // What the pass kept so far (nothing when it defers nothing).
  SlotConfigs deferred_slots() const;
  void end_deferral();
  // The end of a pass: the configuration record of the capture, and the configurations it deferred put in
  // place where that record stands among the stream's packets, so a replay changes them where live did.
  // Throws what kept the record from being placed.
  asio::awaitable<void> install_deferred_slots();
  // The record and the configurations' schedule handed to the protocol loop, then the wait (bounded by the
  // drain limit) until the parse loop has put them in place.
  asio::awaitable<void> place_slots_at_record(SlotConfigs slots);
  // A pass that deferred its configurations ended without putting them in place (it failed, or the
  // command's bound cancelled it): the sensor took those it sent. They are put in place where their record
  // stands, by a task of their own that hands the record to the protocol loop for whenever it gets to it;
  // without a record only when none can be made.
  void place_taken_slots();
  asio::awaitable<void> place_taken_slots_task(SlotConfigs slots);
  // The configuration in force with `over` in place of the slots it names.
  asio::awaitable<ReplayConfig> dump_replay_config(SlotConfigs over);
  // On the protocol loop, which records each packet and hands it on, or sets it aside for the raw queue, in
  // one turn: once no packet recorded so far waits for room in the raw queue (or `deadline` has passed),
  // records `config` and has the parse loop put `slots` in place after the packets handed on so far; nothing
  // once the pass waiting for it gave the hand-over up.
  asio::awaitable<void> schedule_slots_at_record(ReplayConfig config, SlotConfigs slots,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::shared_ptr<RecordHandover> handover);
  FrameConfig new_frame(NotifyKind kind) const;
  bool decide_new_emg(const std::string& device_name) const;
  void apply_motion_switch_rule();
  // The sample rate the frame slot of `type` holds now.
  asio::awaitable<double> slot_rate(SignalFrameType type);
  // Runs one kind's configuration step and records its channel count and its slot's rate.
  asio::awaitable<void> configure_kind(asio::awaitable<int> step, SignalFrameType type, int& channels, double& rate);
  asio::awaitable<void> configure_kinds(int packageCount, DeviceInfo& info);
  asio::awaitable<int> init_fixed_motion(SignalFrameType type, FrameConfig config);
  // Edits the device information record in place, when there is one.
  void edit_device_info(const std::function<void(DeviceInfo&)>& edit);

  // Steps of a watchdog cycle.
  void flush_stalled_pipeline(std::size_t raw_qsize);
  void check_illegal_jump(double now);
  void check_reconnect(double now);
  // Spawns a task of this context on loop; false (logged) when the loop is closed.
  bool submit(EventLoop& loop, asio::awaitable<void> task);
  void report_unscheduled(std::string_view what, EventLoop& loop);

  const std::string deviceMac_;
  const BoundJournal _log;
  const std::shared_ptr<kavrin::Kavrin> kavrin_;
  const std::shared_ptr<DeviceLink> link_;
  const std::shared_ptr<StreamControl> stream_;
  const std::function<void()> _on_reconnect_request;
  const std::function<void(const std::string&)> on_stream_lost_;
  const DataCtxTimings timings_;
  EventLoop& data_loop_;
  const std::shared_ptr<RawQueue> _rawDataBuffer;
  // A stop's drain: woken as the raw queue empties, as the parse loop runs out of work, and by close().
  WakeSignal drain_wake_;
  std::atomic<bool> stopping_{false};  // a stop is ending the stream
  std::atomic<bool> stop_failed_{false};  // the last stop failed: whether the sensor still streams is unknown
  // A start the sensor did not answer may have turned the stream on: nothing decodes or records it.
  std::atomic<bool> stream_unseen_{false};
  WakeBroadcast stop_ended_;           // woken as it ends

  DecodePipeline pipeline_;
  std::atomic<BLEChipType> _chip_type;
  std::atomic<bool> isUniversalStream_;
  std::atomic<std::uint32_t> notifyDataFlag_{0};
  std::atomic<PPGDataMode> ppgModel_{PPGDataMode::PPG_AND_SPO2};
  std::atomic<bool> _is_initing{false};
  std::atomic<bool> _init_completed{false};
  // The slot configurations a pass that repeats an initialisation while streaming made so far: the stream is
  // decoded as it was until the pass is done. Engaged only during such a pass.
  mutable std::mutex deferred_mutex_;
  std::optional<SlotConfigs> deferred_slots_;
  Snapshot<SwitchMap> notify_map_{default_notify_map()};
  Snapshot<SwitchMap> filter_map_{default_filter_map()};
  mutable std::mutex device_info_mutex_;
  std::optional<DeviceInfo> _device_info;
  std::atomic<std::uint64_t> user_stream_commands_{0};
  std::atomic<std::uint64_t> streams_stopped_{0};
  // The order in which stream commands reach the sensor: a user's start or stop, and a restart's start from
  // its look at user_stream_commands_ on, each before or after the other, never between its look and its
  // write.
  AsyncMutex stream_order_;
  std::atomic<int> _emg_max_sample_rate{0};
  std::atomic<int> _eeg_max_sample_rate{0};
  std::atomic<int> _ecg_max_sample_rate{0};
  mutable std::mutex rates_mutex_;  // guards the two lists below
  std::vector<int> _eeg_supported_sample_rates;
  std::vector<int> _ecg_supported_sample_rates;
  // The rate the sensor took while a stream ran, which the slots take as the next stream starts. Data loop only,
  // beside the slots' own labels.
  std::optional<int> rate_at_next_start_;
  std::atomic<bool> data_log_enabled_{false};
  mutable std::mutex data_log_mutex_;  // guards the path below
  std::optional<std::string> _data_log_path;

  // Watchdog thread only.
  std::optional<double> _disconnected_start_time;
  bool _reconnect_requested = false;

  std::shared_ptr<WatchdogSignal> watchdog_signal_;
  mutable std::mutex watchdog_mutex_;  // guards the handle below
  std::optional<NamedThread> _watchdog_thread;
  std::optional<NamedThread> watchdog_leftover_;  // stopped from its own thread; joined with the context
};

// g++ 12 may destroy twice a temporary argument of a call inside a co_await expression: operations are
// built into named locals first and only then awaited.
template <class F>
inline asio::awaitable<std::invoke_result_t<F&>> DeviceHandleDataCtx::on_data_loop(F fn) {
  using R = std::invoke_result_t<F&>;
  // The work may still run after a caller that timed out has gone: it keeps the context alive itself.
  auto job = [](std::shared_ptr<DeviceHandleDataCtx>, F f) -> asio::awaitable<R> { co_return f(); };
  return run_on(data_loop_, job(shared_from_this(), std::move(fn)), timings_.data_loop_call);
}

}  // namespace sensor
