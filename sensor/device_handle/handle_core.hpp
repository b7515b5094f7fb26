#pragma once
// The inside of a DeviceHandle: its fields, the bridge of its operations onto the kit loop, the intake
// of the worker's messages, its state machine, its callback pools and the stream recovery. Not for
// applications: the device hub reaches it through HandleAccess.
//
// Threads: the public operations run on the application's threads; their coroutines run on the kit
// loop; worker messages arrive on the link's intake thread "WorkerLink result"; callbacks run on the
// two pools; the recovery runs on "AutoReconnect-<mac>". Every field shared between them is atomic or
// guarded by mutex_.

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/device_handle/app_streams.hpp"
#include "sensor/device_handle/callback_pool.hpp"
#include "sensor/device_handle/delivered_frames.hpp"
#include "sensor/device_handle/replay_claim.hpp"
#include "sensor/device_handle/device_handle.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/generation_tally.hpp"
#include "sensor/toolbox/log_throttle.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/worker_link/worker_link.hpp"

namespace sensor::detail {

using WireRecord = nlohmann::ordered_json;

// Every bound of a handle; tests shorten them.
struct HandleTimings {
  Duration command = TIMEOUT;               // bridge and reply bound of most operations
  Duration init = std::chrono::seconds(20);
  // The worker bounds its own connect at 25 s, whatever the backend: the handle waits that long plus
  // the way back, so a connect it reports failed never succeeds afterwards.
  Duration connect = std::chrono::seconds(30);
  // A stream start is awaited as long as the worker may take on it (25 s on the device's loop), even
  // after its caller stopped waiting, so that a late confirmation still makes the handle streaming.
  Duration start_reply = std::chrono::seconds(30);
  Duration recovery_stuck_check = std::chrono::seconds(40);
  // What a blocking caller allows the kit loop beyond an operation's bound to report its end.
  Duration blocking_grace = std::chrono::milliseconds(500);
  // A reply is awaited this much longer than its operation's bound, so that a silent worker always
  // ends the operation through its bound (the empty result), never through the reply wait.
  Duration reply_margin = std::chrono::milliseconds(500);
  // Dropped sample messages are logged and told to onErrorCallback at most once this often.
  Duration drop_report = std::chrono::seconds(5);
  // A stream's stop waits for the last batches of the stream and for onDataCallback to take them, as
  // long as they keep coming; it gives up once none came for this long.
  Duration stream_end_stall = std::chrono::seconds(30);
};

// Who the handle is, as the construction rules settle it.
struct HandleIdentity {
  std::string address;  // the radio address the worker connects to
  std::string name;     // the advertised name, possibly empty
  std::string mac;
  int rssi = 0;
  std::map<std::string, std::vector<std::uint8_t>> service_data;  // service UUID to its bytes

  // Throws std::invalid_argument for an origin without a MAC or a malformed scan record. The MAC is
  // taken in its canonical form.
  static HandleIdentity from_origin(const DeviceHandle::Origin& origin);
};

// A MAC as the worker's scans write it, upper case, so that one sensor has one handle however an
// application or a capture wrote its MAC.
std::string canonical_mac(std::string_view mac);
// canonical_mac(mac) == canonical, without making a copy (the routing of every message asks).
bool is_canonical_form_of(std::string_view canonical, std::string_view mac);

template <class T>
using Completion = DeviceHandle::Completion<T>;

inline bool is_connected_state(DeviceStateEx s) { return s == DeviceStateEx::Connected || s == DeviceStateEx::Ready; }
using Cancel = std::function<void()>;

class HandleCore;

// A sample message on its way to onDataCallback, run on the handle's data thread. Moved, it allocates
// nothing: the data thread's queue keeps its room, so a steady stream of messages passes without it.
struct DataJob {
  std::weak_ptr<DeviceHandle> handle;  // the job runs only while it lives, and the core with it
  HandleCore* core = nullptr;
  std::unique_ptr<FrameTransferBatch> batch;
  // Null: the batch is only decoded (the thread's head start).
  std::shared_ptr<const std::function<void(DeviceHandle&, std::vector<SignalFrame>&)>> callback;
  void operator()();
};

// What a confirmed stop tells of the stream it ended: its generation and the sample messages it
// published, which may still be on their way behind the answer.
struct StreamEnd {
  std::uint64_t generation = 0;  // 0: no stream named, nothing to await
  std::uint64_t published = 0;
};

class HandleCore : public std::enable_shared_from_this<HandleCore> {
 public:
  static constexpr std::string_view TAG = DeviceHandle::TAG;
  static constexpr int POWER_STABLE_BAND = 4;
  static constexpr int RECOVERY_STUCK_MAX = 3;
  // Forced link drops allowed for one interruption of the stream before the recovery gives up.
  static constexpr int RECOVERY_LINK_DROP_MAX = 3;
  // Sample messages waiting for a slow onDataCallback; beyond it new ones are dropped and counted.
  static constexpr std::size_t DATA_CALLBACK_QUEUE_MAX = DUVER_RESULT_QUEUE_MAXSIZE;
  static constexpr std::size_t CALLBACK_THREADS = 4;

  HandleCore(HandleIdentity identity, std::shared_ptr<WorkerLink> link, HandleTimings timings);
  ~HandleCore();
  HandleCore(const HandleCore&) = delete;
  HandleCore& operator=(const HandleCore&) = delete;

  // The public object the callbacks receive; set once, right after construction.
  void attach(const std::shared_ptr<DeviceHandle>& handle) { handle_ = handle; }

  // ---- identity and properties ----
  // Who the handle is now: its MAC never changes; the rest is what the latest scan saw.
  HandleIdentity identity() const;
  const std::string& mac() const { return identity_.mac; }
  sensor::BLEDevice ble_device() const { return {name(), identity_.mac, rssi_.load()}; }
  // A scan saw the sensor: its connect goes to the radio address and chip family advertised now, which a
  // handle made before any scan (or from a capture) does not know. A sighting without a name, a radio
  // address or service data keeps the earlier one.
  void refresh_identity(const HandleIdentity& seen);
  DeviceStateEx state() const { return state_.load(); }
  bool is_ready() const { return state() == DeviceStateEx::Ready; }
  int power() const { return power_.load(); }
  std::shared_ptr<const DeviceInfo> device_info() const;  // the record, initialised or not
  std::optional<std::pair<int, int>> last_init_args() const;
  std::vector<std::pair<std::string, std::string>> saved_params() const;  // in replay order
  void log(const std::string& message, const std::string& level) const;
  const BoundJournal& journal() const { return log_; }

  // Fields the device hub reads and writes around multi-device operations and replays.
  std::atomic<bool> is_starting{false};      // stream start/stop busy flag
  std::atomic<bool> is_setting_param{false};  // parameter write busy flag
  std::atomic<bool> has_inited{false};
  std::atomic<bool> resume_pending{false};    // an interrupted stream waits for the next Ready
  ReplayClaim replay;  // a replay into the handle runs, its batches not all delivered
  std::atomic<std::uint64_t> received_signal_frame_msgs{0};
  // Sample messages queued for onDataCallback so far, and those the data thread is done with (called
  // back, or dropped as the handle ended). The thread takes them in order: once done reaches what was
  // queued at some moment, every message queued before it has been through the callback.
  std::uint64_t data_msgs_queued() const { return data_msgs_queued_.load(); }
  std::uint64_t data_msgs_done() const { return data_msgs_done_.load(); }
  // What a wait for a stream's last batches waits for: their delivery through onDataCallback, or only
  // their arrival when the wait runs inside onDataCallback, whose return the batches queued behind it need.
  enum class Awaited { arrivals, deliveries };
  // What a wait on the calling thread may wait for; fixed when a call is made, since its wait may run on
  // another thread.
  Awaited awaited_here() const;
  // How many workers ended while this handle lived: what a wait awaits is of the worker that announced it.
  std::uint64_t workers_lost() const { return workers_lost_.load(); }
  // Waits while `arrived()` keeps moving until it reaches `expected`, then (Awaited::deliveries) while the
  // data thread keeps taking messages until every sample message queued for onDataCallback by then has
  // been through it. Each wait gives up once nothing moved for `stall` since it last moved, and ends at
  // once when the handle ends or the worker that announced them (the `worker`-th) is lost, before the
  // wait or during it: nothing more can come. `what` tells the log and onErrorCallback what is missing
  // (what comes later is still delivered). True when all came through. Not on the kit loop.
  bool deliver_arrivals(std::string_view what, const std::function<std::uint64_t()>& arrived, std::uint64_t expected,
                        Duration stall, Awaited awaited, std::uint64_t worker);
  // The same for the stream the last stop that named one ended: its last batches, then their delivery.
  bool deliver_stream_end(std::string_view what, Awaited awaited);
  // Runs deliver_stream_end on a callback thread, then `then`; `then` at once when the pools are shut down.
  void after_stream_end_delivered(std::string_view what, Awaited awaited, std::function<void()> then);
  std::atomic<std::uint64_t> dropped_data_msgs{0};  // refused by the full data callback queue
  // While a replay runs, a full data callback queue holds the intake instead of dropping: the worker's
  // bounded queues then hold the replay back, and every batch is delivered. Turned off, a held intake
  // drops as for a live stream.
  void set_replay_backpressure(bool on);
  // While a replay runs: a replay is a stream of its own, numbered by whichever worker plays it, so the
  // first batch that names a stream generation makes it the handle's, as a confirmed start does.
  void take_stream_generation_from_next_batch(bool on) { adopt_stream_generation_.store(on); }
  bool is_data_transfering() const { return is_data_transfering_.load(); }
  // Starts the data callback's thread before a stream is asked for. Started by the first batch
  // instead, it would hold that batch and, on the intake, every other sensor's batches behind it. Once
  // the handle is initialised, the thread first decodes, and drops, one batch of the stream's widest
  // shape, so that the first real batch finds the memory and code of its decoding in place.
  void ready_data_thread();

  // ---- callbacks ----
  CallbackSlot<DeviceHandle&, DeviceStateEx> on_state_changed;
  CallbackSlot<DeviceHandle&, const std::string&> on_error;
  CallbackSlot<DeviceHandle&, std::vector<SignalFrame>&> on_data;
  CallbackSlot<DeviceHandle&, int> on_power_changed;
  CallbackSlot<DeviceHandle&, const DeviceInfo&> on_device_info_update;
  CallbackSlot<DeviceHandle&, bool> on_data_transfer_state_change;
  DeviceHandle::AutoReconnectCallback auto_reconnect_callback() const;
  void set_auto_reconnect_callback(DeviceHandle::AutoReconnectCallback callback);
  bool auto_reconnect() const { return auto_reconnect_.load(); }
  void set_auto_reconnect(bool enabled);

  // ---- worker messages (the link's intake thread) ----
  // Applies one worker message for this device, taking a batch's data from it. Throws
  // std::invalid_argument for a record that is not a map, and passes on the failure of onStateChanged;
  // the caller logs both.
  void on_worker_message(WireRecord msg);
  // Applies one "signal_frame" message for this device as the intake read it: its batches (of stream
  // generation `stream_generation`, 0 when not known) are copied, and decoded on the data thread. A batch
  // of a stream the application was given is still delivered, whatever ended it or began since: it was
  // sent before that news, and before any batch of a later stream.
  void on_worker_batch(std::span<const FrameTransferView> batches, std::uint64_t stream_generation = 0);
  // Tests pause the intake here: `pause` runs on the intake thread once a batch's stream was looked up,
  // before the start hold and the stream flag decide what becomes of it. Null, the kit's, runs none; the
  // caller keeps it alive while it is set.
  void set_intake_pause(const std::function<void()>* pause) { intake_pause_.store(pause); }
  void set_device_state(DeviceStateEx new_state);
  void set_data_transfering(bool transferring);
  // The worker ended by itself: a sensor not Disconnected becomes so, with onErrorCallback(reason);
  // its stream is over and no recovery waits for it. Told once, whether the intake or a connect the
  // worker's end cut short comes first. Passes on the failure of onStateChanged.
  void on_worker_lost(const std::string& reason);

  // ---- worker commands ----
  // {"type": type, "device_mac": mac, fields...}, checked against the command table.
  WireRecord command(std::string_view type, const WireRecord& fields = WireRecord::object()) const;
  // Tags `cmd` with the MAC (and the link with "cmd_id") and waits for its answer; empty without a
  // link, before the link runs, on a full queue or without an answer in time.
  std::optional<WireRecord> send_cmd_sync(WireRecord& cmd, Duration timeout = TIMEOUT);
  // send_cmd_sync in two steps: once this returns `cmd` is ahead of every later request; get() waits.
  WorkerLink::PendingAnswer queue_cmd(WireRecord& cmd, Duration timeout);
  asio::awaitable<std::optional<WireRecord>> send_cmd_async(WireRecord cmd, Duration timeout);
  // The reply wait of an operation bounded by `bound`.
  Duration reply_wait(Duration bound) const { return bound + timings_.reply_margin; }
  // Puts a command that expects no answer; never fails towards the caller.
  void post_command(const WireRecord& cmd) const;

  // ---- operations: the coroutines on the kit loop ----
  asio::awaitable<bool> connect_op();
  void fail_connect(const std::string& reason);  // logged at error level and told to onErrorCallback
  // "<operation> refused: <reason>", logged at error level and told to onErrorCallback.
  void refuse(std::string_view operation, std::string_view reason);
  asio::awaitable<bool> disconnect_op();
  asio::awaitable<bool> init_op(int package_sample_count, int power_refresh_interval);
  asio::awaitable<bool> start_op();
  asio::awaitable<bool> stop_op();
  asio::awaitable<int> battery_op();
  asio::awaitable<std::string> get_param_op(std::string key);
  asio::awaitable<std::string> set_param_op(std::string key, std::string value);
  // The feature family's commands; awaited directly by their caller, bounded by the reply wait.
  asio::awaitable<std::string> set_tavelo_app_control(bool open, bool close, bool stop);
  asio::awaitable<std::string> set_tavelo_mode(int mode);
  // What every stream start does before it is sent: readies the data thread, takes the operation's
  // number, then holds the batches that arrive until the start's outcome, since its answer comes after
  // its stream's first packets. The number first, so that an earlier start answered meanwhile cannot end
  // the new hold.
  std::uint64_t begin_stream_start();
  // What every stream stop does before it is sent: takes the operation's number and ends the hold of
  // any start, which the stop overrides.
  std::uint64_t begin_stream_stop();
  // The worker confirmed start (stop) `operation`; a start names the stream generation it began (0:
  // not named), a stop the stream it ended (none when the sensor was not streaming). Applied while the
  // operation is the latest; otherwise logged and false.
  bool confirm_stream_start(std::uint64_t operation, std::uint64_t stream_generation);
  bool confirm_stream_stop(std::uint64_t operation, StreamEnd ended = {});
  // Start `operation` failed, went unanswered or was not applied: its hold ends, if it still has it, and
  // what it held is dropped with a log line. Without an operation, the hold of any start ends.
  void end_start_hold(std::string_view why, std::optional<std::uint64_t> operation = std::nullopt);
  // Streaming. The batches held for the start go first, behind those already queued for onDataCallback,
  // except those of an attempt the worker abandoned (a stream generation before `stream_generation` that
  // was never the application's), which are dropped, as are such batches arriving later; a stream the
  // application was given (one the worker stopped to start this one, say) delivers what still comes of it.
  // Messages of the application's streams that the full hold dropped are told to onErrorCallback.
  void apply_start_notification_success(std::uint64_t stream_generation = 0);
  // Not streaming; batches of the stream `ended` that are still on their way are delivered as they come.
  // A stop that names no stream leaves those of the stream an earlier stop ended deliverable.
  void apply_stop_notification_success(StreamEnd ended = {});

  // ---- the public forms ----
  enum class Form { blocking, awaitable };
  Cancel connect(Form form, Completion<bool> done);
  Cancel disconnect(Form form, Completion<bool> done);
  Cancel init(Form form, int package_sample_count, int power_refresh_interval, Completion<bool> done);
  Cancel start(Form form, Completion<bool> done);
  // The awaitable form completes once what the stopped stream left has been delivered (after_stream_end_delivered).
  Cancel stop(Form form, Completion<bool> done);
  // The blocking form: the stop, then the wait for what the stopped stream left (deliver_stream_end).
  std::optional<bool> blocking_stop();
  Cancel battery(Completion<int> done);
  Cancel get_param(Form form, const std::string& key, Completion<std::string> done);
  Cancel set_param(Form form, const std::string& key, const std::string& value, Completion<std::string> done);
  // Runs a public form and blocks the calling thread for its outcome, at most `bound` and a grace.
  // Refused (empty, logged) on the kit loop's own thread, which the wait would block.
  template <class T, class Start>
  std::optional<T> blocking(Duration bound, Start&& start);
  const HandleTimings& timings() const { return timings_; }

  // ---- end of work ----
  // Cancels the stuck check, disconnects a Connected or Ready sensor in the background on the kit loop
  // (`disconnected` gets its outcome; at once nullopt when there was nothing to disconnect), clears
  // the busy flags and shuts the callback pools down without waiting; the sample messages still queued
  // for onDataCallback are dropped, counted in the log and told to onErrorCallback. Never blocks; may
  // run more than once.
  void destroy(Completion<bool> disconnected = {});
  // After destroy: waits at most `limit` for the callback pools' threads and a running recovery to end,
  // so a handle that lives on keeps none (the thread that calls it is left to end by itself), and starts
  // no recovery afterwards. True when all ended.
  bool join_threads(Duration limit);

  // ---- stream recovery ----
  void maybe_start_recovery();
  void force_recovery_link_drop(std::string_view reason);
  bool recovery_stuck_check_armed() const { return stuck_timer_armed_.load(); }
  int recovery_stuck_count() const { return recovery_stuck_count_.load(); }
  bool recovering() const { return recovering_.load(); }

 private:
  // How a public form waits for its coroutine on the kit loop.
  struct Bridge {
    std::string_view name;  // "sync_call" or "async_call", for the failure lines
    Duration bound;
    OnTimeout on_timeout = OnTimeout::cancel;  // abandon: the coroutine runs on past the bound
    std::atomic<bool>* busy = nullptr;          // cleared whenever the caller's wait ends
  };
  template <class T>
  Cancel launch(Bridge bridge, asio::awaitable<T> op, Completion<T> done);
  Bridge bridge(Form form, Duration bound) const;
  // The running kit loop, made when there is none; null once the kit is terminated and its loop stopped.
  static std::shared_ptr<LoopPresence> usable_kit_loop();
  // Builds "<name> called: <mac>" with the form's name (the asynchronous one prefixed "async").
  void log_called(Form form, std::string_view name, std::string_view args = {}) const;

  bool refuses_blocking_here() const;

  // Hands `call` (taking the handle) to a pool. It runs only while the handle lives; its failure is
  // logged as `error_msg` and the failure's text (not at all when error_msg is empty).
  template <class Call>
  void submit_callback(CallbackPool& pool, std::string_view error_msg, Call call);
  // Logs a job the pool refused as shut down; counts one it had no room for as dropped sample data.
  void note_submitted(Submitted outcome);
  // A message's batches from the intake: held while a start is pending, handed on while streaming or when
  // of a stream the application was given. False when dropped as of no stream the handle takes.
  bool take_batch(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation);
  // A batch of a stream generation before the one the last confirmed start began.
  bool is_stale(std::uint64_t stream_generation) const {
    return stream_generation != 0 && stream_generation < stream_generation_.load();
  }
  // A stale batch of a generation that was never the application's: of an attempt the worker abandoned.
  bool is_abandoned(std::uint64_t stream_generation) const {
    return is_stale(stream_generation) && !of_app_stream(stream_generation);
  }
  // Whether stream generation `generation` (not 0) is one the application was given, of the current worker.
  bool of_app_stream(std::uint64_t generation) const;
  void note_app_stream(std::uint64_t generation);
  // What the stream of a batch that arrived is to the application; the streams before it are over.
  AppStreams::Kind app_stream_arrived(std::uint64_t generation);
  // A batch of a stream the application may have been given, too old to tell: dropped, counted and told.
  void drop_too_old_batch(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation);
  // Queues a batch of stream generation `stream_generation` for onDataCallback: the stream is the
  // application's from then on.
  void submit_data(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation);
  // A copy for the next message, one the data thread gave back when there is one.
  std::unique_ptr<FrameTransferBatch> take_spare_batch();
  void give_back_batch(std::unique_ptr<FrameTransferBatch> batch);
  friend struct DataJob;
  void run_data_job(DataJob& job, DeviceHandle& handle);  // on the data thread
  void note_signal_frame();  // counts an arrived "signal_frame" and wakes its waiters
  // How a wait for a count ended.
  enum class Progress { reached, stalled, worker_lost, handle_ended };
  // Waits until `count()` reaches `target`, giving up once it stood still for `stall` since it last moved,
  // ending once the `worker`-th worker is lost; woken by wake_count_waiters(), on_worker_lost() and
  // destroy(). `count` is read under arrival_mutex_; `seen` gets the last count read.
  Progress wait_while_moving(const std::function<std::uint64_t()>& count, std::uint64_t target, Duration stall,
                             std::uint64_t worker, std::uint64_t& seen);
  void wake_count_waiters();
  // Drops what still waits for the data thread, as the handle ends: counted, logged and told.
  void drop_queued_data();
  // Counts a dropped sample message; the application hears of the drops through onErrorCallback, at most
  // once a throttle period and, for the rest, when the stream ends.
  void note_dropped_data();
  void report_dropped_data();
  void report_dropped_data_locked();  // with drop_mutex_ held
  void report_error(std::string message);  // to onErrorCallback, on the callback pool
  // The two halves of set_device_state: the state and its resets, written at once (false when the
  // handle was in that state already), then onStateChanged and, at Ready, the stream's recovery.
  bool enter_state(DeviceStateEx new_state);
  void announce_state(DeviceStateEx new_state);
  // A request ended without an answer because the worker ended.
  bool worker_gone() const { return link_ && link_->worker_gone(); }
  // The text of an operation whose request got no answer: the worker's end when that was why.
  std::string unanswered(std::string_view otherwise) const;
  void on_power_message(const WireRecord& msg);
  void on_device_info_message(const WireRecord& msg);

  asio::awaitable<std::string> feature_command(std::string_view type, WireRecord fields);
  // Each start or stop of the stream (the handle's own, or a synchronised one) takes the next number;
  // an answer is applied only while its operation is still the latest, so a late one never overrides
  // what a later operation decided.
  std::uint64_t next_stream_operation() { return stream_operation_.fetch_add(1) + 1; }
  bool is_latest_stream_operation(std::uint64_t operation) const { return stream_operation_.load() == operation; }
  bool late_stream_answer(std::string_view what) const;  // logged; false
  std::string name() const;
  std::string default_path_prefix() const;
  // What the two log-path keys need of this process: the device's log opened or closed here, "True"
  // turned into a path. The value to send, absent while file output is off; a device log that could not
  // be opened here is described in `log_failure`.
  std::optional<std::string> local_param_value(const std::string& key, const std::string& value,
                                               std::string& log_failure);
  void save_param(const std::string& key, const std::string& value);
  void set_device_info(std::shared_ptr<const DeviceInfo> info);

  void recover_data_stream();
  void finish_recovery();
  void give_up_recovery();
  void schedule_recovery_stuck_check();
  void cancel_recovery_stuck_check();
  void on_recovery_stuck_check(std::uint64_t generation);

  // Its mac is fixed at construction; the other fields change with scans, guarded by identity_mutex_.
  HandleIdentity identity_;
  mutable std::mutex identity_mutex_;
  const std::shared_ptr<WorkerLink> link_;
  const HandleTimings timings_;
  const BoundJournal log_;
  std::weak_ptr<DeviceHandle> handle_;

  std::atomic<int> rssi_;
  std::atomic<DeviceStateEx> state_{DeviceStateEx::Disconnected};
  std::atomic<bool> is_data_transfering_{false};
  std::atomic<int> power_{-1};
  std::atomic<bool> auto_reconnect_{true};
  std::atomic<bool> recovering_{false};
  std::atomic<int> recovery_stuck_count_{0};
  std::atomic<int> recovery_link_drops_{0};
  std::atomic<bool> stuck_timer_armed_{false};
  std::atomic<bool> data_thread_prepared_{false};
  std::atomic<std::uint64_t> stuck_generation_{0};
  std::atomic<std::uint64_t> stream_operation_{0};
  std::atomic<std::uint64_t> connect_operation_{0};  // the latest connect of the handle
  std::atomic<bool> replay_backpressure_{false};
  std::mutex drop_mutex_;                   // guards the two below
  LogThrottle data_drop_throttle_{1, std::chrono::duration<double>(timings_.drop_report).count()};
  std::uint64_t unreported_drops_ = 0;      // dropped sample messages not yet told to onErrorCallback

  mutable std::mutex mutex_;
  std::mutex state_gate_;  // the compare and write of the state and its resets (never across callbacks)
  std::shared_ptr<const DeviceInfo> device_info_;                    // guarded by mutex_
  std::optional<std::pair<int, int>> last_init_args_;               // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> saved_params_;  // guarded by mutex_
  DeviceHandle::AutoReconnectCallback on_auto_reconnect_;           // guarded by mutex_
  NamedThread recovery_thread_;                                     // guarded by mutex_
  bool threads_ended_ = false;                                      // guarded by mutex_: join_threads ran

  std::atomic<std::uint64_t> data_msgs_queued_{0};
  std::atomic<std::uint64_t> data_msgs_done_{0};
  // The waits for arriving and delivered sample messages; the intake and the data thread take the lock
  // only while one waits.
  std::mutex arrival_mutex_;
  std::condition_variable arrival_;
  std::atomic<int> arrival_waiters_{0};
  bool arrival_ended_ = false;  // guarded by arrival_mutex_: destroyed
  // Changed under arrival_mutex_, with the reset of arrived_ that comes with it.
  std::atomic<std::uint64_t> workers_lost_{0};
  std::uint64_t lost_stream_arrivals_ = 0;  // guarded by arrival_mutex_: what the ended stream got from the last worker lost

  // The batches that came while a start waits for its outcome, at most DATA_CALLBACK_QUEUE_MAX, with
  // their stream generations.
  struct HeldBatch {
    std::uint64_t stream_generation;
    std::unique_ptr<FrameTransferBatch> batch;
  };
  std::atomic<std::uint64_t> start_hold_owner_{0};  // the operation of that start; 0: none holds
  std::mutex start_hold_mutex_;
  std::vector<HeldBatch> start_held_;  // guarded by start_hold_mutex_
  // Sample messages the full hold had no room for, by stream generation: a loss of the confirmed
  // stream only when of its generation. Guarded by start_hold_mutex_.
  std::map<std::uint64_t, std::uint64_t> start_hold_overflow_;
  // The stream generation the last confirmed start began (0: not named, or its worker is gone); older
  // batches are stale.
  std::atomic<std::uint64_t> stream_generation_{0};
  // The stream the last confirmed stop that named one ended, and the worker it was of (workers_lost() then):
  // what a stop's wait awaits. One value, so a stop's wait never pairs one stop's generation with another's
  // count.
  struct EndedStream {
    StreamEnd stream;
    std::uint64_t worker = 0;
  };
  mutable std::mutex ended_mutex_;
  EndedStream ended_;  // guarded by ended_mutex_
  EndedStream ended_stream() const;
  void set_ended_stream(StreamEnd ended);  // the stream is the application's: its last batches are delivered
  // The stream generations the application was given, of the worker that numbered them (workers_lost()
  // then). Their batches are delivered whatever ended them; a generation before the confirmed one that is
  // none of these is an attempt the worker abandoned, whose batches were only ever held.
  mutable std::mutex app_streams_mutex_;
  AppStreams app_streams_;  // guarded by app_streams_mutex_
  std::atomic<std::uint64_t> too_old_drops_{0};  // batches of streams too old to tell whose they were
  GenerationTally arrived_;  // sample messages of the latest stream generation that reached the handle
  std::atomic<bool> adopt_stream_generation_{false};  // the next named generation becomes stream_generation_
  std::atomic<const std::function<void()>*> intake_pause_{nullptr};  // see set_intake_pause

  // Copies the data thread is done with, for the intake's next messages: as many as wait in a burst.
  static constexpr std::size_t SPARE_BATCHES = 16;
  std::mutex spare_batches_mutex_;
  std::vector<std::unique_ptr<FrameTransferBatch>> spare_batches_;  // guarded by spare_batches_mutex_
  DeliveredFrames delivered_frames_;  // the data thread's own

  CallbackPool callback_pool_;
  JobPool<DataJob> data_pool_;
};

template <class T, class Start>
std::optional<T> HandleCore::blocking(Duration bound, Start&& start) {
  if (refuses_blocking_here()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto outcome = promise->get_future();
  const Cancel cancel = start([promise](std::exception_ptr e, std::optional<T> value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  // The bound is kept on the kit loop; this wait only covers a loop too busy to report it.
  if (outcome.wait_for(bound + timings_.blocking_grace) != std::future_status::ready) cancel();
  try {
    return outcome.get();
  } catch (...) {
    return std::nullopt;
  }
}

template <class Call>
void HandleCore::submit_callback(CallbackPool& pool, std::string_view error_msg, Call call) {
  std::weak_ptr<DeviceHandle> weak = handle_;
  if (weak.expired()) return;  // nobody left to call back
  auto job = [this, weak, error_msg = std::string(error_msg), call = std::move(call)]() mutable {
    const auto handle = weak.lock();  // while it lives, so does this core
    if (!handle) return;
    try {
      call(*handle);
    } catch (...) {
      if (!error_msg.empty()) log_.e(TAG, fmt::format("{}: {}", error_msg, failure_text(std::current_exception())));
    }
  };
  note_submitted(pool.submit(std::move(job)));
}

// The device hub's way in: it makes handles (with its own bounds if it likes), forwards each worker
// message for a MAC to core(handle).on_worker_message, ends connected handles at shut-down through
// core(handle).destroy(done), sends the replay commands through send_cmd_sync, writes what later scans
// saw through refresh_identity, and around synchronised starts and stops holds is_starting, clears
// resume_pending and applies each device's outcome through apply_start/stop_notification_success.
struct HandleAccess {
  static std::shared_ptr<DeviceHandle> create(DeviceHandle::Origin origin, std::shared_ptr<WorkerLink> link,
                                              HandleTimings timings);
  static HandleCore& core(DeviceHandle& handle) { return *handle.core_; }
};

// The text form of a result value: a text as it is, True/False, None, anything else as JSON.
std::string result_text(const WireRecord& value);
// The stream generation a record names under `key` (a start's answer, a batch's message, a synchronised
// start's per-sensor map); 0 when it names none.
std::uint64_t stream_generation_in(const WireRecord& record, std::string_view key);
// What a stop's answer tells of the stream it ended; of the sensor `mac` for a synchronised stop's.
StreamEnd stream_end_in(const WireRecord& reply);
StreamEnd stream_end_in(const WireRecord& reply, const std::string& mac);

}  // namespace sensor::detail
