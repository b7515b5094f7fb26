#pragma once
// The inside of the DeviceHub: the registry of handles, the worker link and its start, the routing of
// worker messages, the scan waiters, the synchronised stream requests, capture replay and shut-down.
// Not for applications; tests make hubs of their own through HubAccess.
//
// Threads: the public operations run on the application's threads; scan results, backend reports and
// device messages arrive on the link's intake thread "WorkerLink result"; device-found callbacks run
// on the hub's pool; scan time-outs on the hub's timer thread. Every shared field is atomic or guarded.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/device_handle/callback_pool.hpp"
#include "sensor/device_handle/handle_core.hpp"
#include "sensor/device_hub/device_hub.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/toolbox/timer_service.hpp"
#include "sensor/worker_link/worker_link.hpp"

namespace sensor::detail {

using Seconds = DeviceHub::Seconds;
using StreamResults = DeviceHub::StreamResults;
using Handles = DeviceHub::Handles;

// Every bound of the hub; tests shorten them.
struct HubTimings {
  Duration scan_margin = TIMEOUT;                              // a single scan waits this plus its period
  // A single scan sent before the worker announced its back end also waits this: a worker started by
  // the scan may take seconds to come up on a loaded machine.
  Duration worker_start = std::chrono::seconds(30);
  Duration terminate_disconnects = std::chrono::seconds(10);  // all connected sensors together
  Duration terminate_threads = std::chrono::seconds(2);       // each handle's threads, and the hub's callback threads
  Duration replay_control = std::chrono::seconds(10);          // pause, resume, stop of a replay
  Duration replay_data_wait = std::chrono::seconds(30);        // published batches after the answer
  Duration replay_floor = std::chrono::seconds(60);   // a real-time replay waits at least this
  Duration replay_extra = std::chrono::seconds(30);   // beyond the capture's duration
  Duration replay_full_speed = std::chrono::seconds(600);
};

// What the hub needs from outside the process; tests replace it.
struct HubEnvironment {
  std::function<std::shared_ptr<WorkerLink>()> make_link;  // empty: a link spawning the worker executable
  HandleTimings handle_timings;                            // bounds of the handles the hub makes
  // The usable dongles' specs; nullopt when detection failed.
  std::function<std::optional<std::vector<std::string>>()> detect_dongles;
  std::function<std::string()> setup_check;  // the toolbox's check by default
};

class HubCore : public std::enable_shared_from_this<HubCore> {
 public:
  static constexpr std::string_view TAG = DeviceHub::TAG;

  HubCore(HubEnvironment environment, HubTimings timings);
  ~HubCore();
  HubCore(const HubCore&) = delete;
  HubCore& operator=(const HubCore&) = delete;

  const std::shared_ptr<WorkerLink>& link() const { return link_; }
  const HubTimings& timings() const { return timings_; }

  // ---- worker start and routing (the link's intake thread) ----
  // Installs the callbacks, then starts the worker unless it runs (a new one after a worker is lost);
  // serialised. False when it does not run (the kit terminated, the start failed), logged as
  // "<caller> failed: <reason>".
  bool ensure_worker_link(std::string_view caller);
  // The worker ended by itself: scans end empty, every handle learns it.
  void on_worker_lost(const std::string& reason);
  void on_device_message(const std::optional<std::string>& mac, WireRecord& msg);
  void on_device_batch(const std::optional<std::string_view>& mac, const BatchRecord& batch);
  void on_backend_info(const WireRecord& msg);
  std::string backend_name() const { return backend_name_.get(); }
  std::string backend_error() const { return backend_error_.get(); }

  // ---- registry: one handle per sensor, whatever the letter case of its MAC ----
  std::shared_ptr<DeviceHandle> registered(std::string_view mac) const;
  // The registered handle of `mac`, else a new one made from `origin`, which names the same MAC.
  std::shared_ptr<DeviceHandle> require(const DeviceHandle::Origin& origin, std::string_view mac);
  Handles connected_handles() const;

  // ---- scanning ----
  using ScanDone = DeviceHub::Completion<std::vector<BLEDevice>>;
  // Sends one single scan and completes `done` with its answer or, after the period plus the margin,
  // with an empty list; at once with an empty list for a period no scan may ask for. The scan carries
  // its wait as its deadline. Returns the caller's cancellation.
  std::function<void()> scan(int period_ms, ScanDone done);
  // False for a period no scan may ask for, and when the first pass could not be asked for (a full command queue).
  bool start_scan(int period_ms);
  void stop_scan();
  bool is_scanning() const { return is_scanning_.load(); }
  void set_device_found_callback(DeviceHub::DeviceFoundCallback callback);
  bool has_device_found_callback() const;
  void on_scan_once_result(const WireRecord& msg);
  void on_scan_result(const WireRecord& msg);
  // Tests hold a pass's request for the next here: `pause` runs once the pass is found to be of the session
  // on, with the session's lock held, before the request is put. Empty, the kit's, runs none. Set under
  // that lock, so no pause set before runs once this returns.
  void set_next_pass_pause(std::function<void()> pause);

  // ---- synchronised streams ----
  enum class Direction { start, stop };
  struct MultiRequest {
    std::string form;  // the public operation's name, for its log lines
    Direction direction;
    Handles participants;
    std::vector<std::uint64_t> operations;  // each participant's stream operation, in the same order
    StreamResults results;  // the refused handles so far
    WireRecord cmd;
    Duration timeout;
    // A stop's: what each participant's wait for its stream's last batches may wait for, fixed on the
    // calling thread (inside onDataCallback, only their arrival). In the same order.
    std::vector<HandleCore::Awaited> awaited;
  };
  // A blocking request on the link's own thread (inside a state callback) could never receive its answer:
  // refused before anything is marked or sent, every sensor false. nullopt on any other thread.
  std::optional<StreamResults> refused_on_link_thread(std::string_view form, const Handles& sensors) const;
  // Validation and busy marking; logs the call line first. nullopt participants: nothing to send.
  MultiRequest prepare_multi(std::string_view form, Direction direction, const Handles& sensors,
                             const DeviceHub::MultiStartOptions& options, Duration timeout);
  // Clears the marks, applies the reply (nullopt: none came) and gives the results.
  StreamResults finish_multi(MultiRequest& request, const std::optional<WireRecord>& reply);
  // After a synchronised stop: waits for what each stream it ended left, as a single stop does, for all
  // of them at once, so the call waits one bound, not one per sensor. Not on the link's or the kit's threads.
  static void deliver_stream_ends(const MultiRequest& request, const StreamResults& results);
  // The same on one of the hub's callback threads, then `then`; `then` at once after a start.
  void after_stream_ends_delivered(std::shared_ptr<const MultiRequest> request, StreamResults results,
                                   std::function<void(StreamResults)> then);
  // The request ended without a reply (none came, or its waiter failed or was cancelled): a start the
  // worker may still make is taken back, and the marks are released.
  void abandon(const MultiRequest& request);
  // Clears the busy marks of the participants and ends the holds of their starts.
  static void release(const MultiRequest& request);
  // The results of a request never sent (the worker does not run): every participant false.
  static StreamResults unsent(MultiRequest& request);

  // ---- captures ----
  std::shared_ptr<DeviceHandle> replay(const std::string& path, std::shared_ptr<DeviceHandle> sensor, bool realtime,
                                       std::optional<Seconds> timeout);
  // The handle of the device the capture's first configuration names; null, logged, when none does.
  std::shared_ptr<DeviceHandle> capture_sensor(const std::string& path);
  std::string replay_control(std::string_view what, const std::shared_ptr<DeviceHandle>& sensor,
                             const WireRecord& cmd);

  // ---- settings and queries ----
  void sync_log_dir();
  void sync_debug_enabled();
  std::string check_setup_dongle();
  void set_enable_callback(DeviceHub::EnableCallback callback);

  // ---- shut-down ----
  // Once; a concurrent or later call returns when the first has finished (at once on the thread
  // running it).
  void terminate();
  bool terminated() const { return terminated_.load(); }

 private:
  struct ScanWaiter;
  // The back end that serves ("" while none does) and why none does, for the hub and the handles.
  void set_backend(const std::string& name, const std::string& error);
  // Logged; true when `period_ms` is no period a scan may ask for.
  static bool refuses_period(std::string_view caller, int period_ms);
  std::vector<BLEDevice> take_in_scan(const WireRecord& msg, bool continuous);
  // Asks the worker for the next pass when `pass` belongs to the scanning session on.
  void chain_next_pass(const WireRecord& pass);
  void forward_setting(const std::function<WireRecord()>& command, std::string_view failure);
  void finish_scan_waiter(const std::shared_ptr<ScanWaiter>& waiter, std::exception_ptr e, std::vector<BLEDevice> devices);
  void end_scan_waiters();  // each with an empty answer
  void shut_down();  // the steps of terminate
  void disconnect_all_within(Duration limit);
  void join_threads();  // of the hub and of every handle, each within terminate_threads
  std::vector<std::shared_ptr<DeviceHandle>> registered_handles() const;
  std::shared_ptr<DeviceHandle> registered_locked(std::string_view mac) const;  // profiles_lock_ held
  // Applies a worker message to the registered handle of `mac`, if any; its failure is logged.
  template <class Apply>
  void to_registered(std::optional<std::string_view> mac, const Apply& apply);

  const HubEnvironment environment_;
  const HubTimings timings_;
  const std::shared_ptr<WorkerLink> link_;

  std::mutex start_mutex_;  // serialises the worker's start and its stop at shut-down
  std::atomic<bool> terminated_{false};
  std::mutex terminate_mutex_;
  std::condition_variable terminate_done_;
  std::optional<std::thread::id> terminating_thread_;  // guarded by terminate_mutex_
  bool terminate_finished_ = false;                    // guarded by terminate_mutex_
  SharedText backend_name_{"duver"};
  std::atomic<bool> worker_announced_{false};  // the running worker has sent its "backend_info"
  SharedText backend_error_{""};

  mutable std::mutex profiles_lock_;  // the registry
  std::vector<std::pair<std::string, std::shared_ptr<DeviceHandle>>> device_handles_;  // registration order

  mutable std::mutex mutex_;  // scanning and callbacks
  std::list<std::shared_ptr<ScanWaiter>> scan_waiters_;  // oldest first
  std::atomic<std::uint64_t> next_scan_id_{0};
  DeviceHub::DeviceFoundCallback device_callback_;
  DeviceHub::EnableCallback enable_callback_;
  // Continuous scanning. The flag turns on only with its first pass asked for, so startScan answers true
  // only while scanning is on, and off when a next pass cannot be asked for; each pass carries its session's
  // number back, and only a pass of the session on asks for the next one: a stop and a start within a pass
  // leave one chain.
  std::mutex scan_session_mutex_;  // a change of the three below and the command that makes it one step
  std::atomic<bool> is_scanning_{false};  // written under scan_session_mutex_
  std::uint64_t scan_session_ = 0;        // guarded by scan_session_mutex_
  int device_callback_period_ = 0;        // guarded by scan_session_mutex_
  std::function<void()> next_pass_pause_;  // guarded by scan_session_mutex_; see set_next_pass_pause

  CallbackPool callback_executor_{"DeviceHub callback", 2};
  TimerService timers_{"DeviceHub timer"};
};

// Tests make hubs of their own, with their worker and bounds, and reach the inside.
struct HubAccess {
  static std::unique_ptr<DeviceHub> create(HubEnvironment environment, HubTimings timings);
  static HubCore& core(DeviceHub& hub) { return *hub.core_; }
  // Ends DeviceHub::instance() as terminate() does, unless it has ended, and gives it a new core as it had
  // at the process's start: for a test program whose cases share one process, between cases, while no
  // other thread uses the hub. The kit's process-wide flags are the caller's to put back.
  static void renew_instance();
};

}  // namespace sensor::detail
