#pragma once
// The application's end of the radio worker. It starts and stops the worker process, puts commands on
// the command queue (without waiting, or correlated by "cmd_id" with a waiter for the answer), and
// takes the worker's messages off the result and data queues on one intake thread, "WorkerLink
// result", which hands them to the owner's callbacks and to the waiting requests.
//
// Every callback runs on the intake thread, one message at a time. A callback may use the sends that
// do not wait; it must not wait for a correlated answer, which only that thread can take in.
//
// The worker's end is an event: once its result queue ends, every waiting request ends empty at once
// and new ones are refused; once its data queue has ended too, the owner is told (on_worker_lost) and
// the link no longer counts as started, so that the next start brings up a new worker.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sensor/toolbox/completion.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/worker_link/batch_record.hpp"
#include "sensor/worker_link/record_queue.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"

namespace sensor {

// One callback, set and replaced from any thread at any time; each call reads it afresh.
template <class... Args>
class CallbackSlot {
 public:
  using Function = std::function<void(Args...)>;

  CallbackSlot& operator=(Function fn) {
    auto held = fn ? std::make_shared<const Function>(std::move(fn)) : nullptr;
    std::lock_guard lock(mutex_);
    fn_ = std::move(held);
    return *this;
  }
  // Null when empty.
  std::shared_ptr<const Function> get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> fn_;
};

// The four callbacks the owner installs.
struct LinkCallbacks {
  CallbackSlot<const WireRecord&> on_scan_once_result;  // each "scan_once_result"
  CallbackSlot<const WireRecord&> on_scan_result;       // each "devices" (a pass of a continuous scan)
  CallbackSlot<const WireRecord&> on_backend_info;      // each "backend_info"
  // A device's message with its "device_mac" (nullopt when the message has none), and the link's own
  // {"type": "chip_type", "chip_type": code} when a connect is answered. The message is the callback's
  // to take from: the intake drops it afterwards.
  CallbackSlot<const std::optional<std::string>&, WireRecord&> on_device_message;
  // A device's "signal_frame" message as read from the data queue, with its "device_mac" (nullopt when
  // it has none); valid only during the call. Without it, those messages go to on_device_message.
  CallbackSlot<const std::optional<std::string_view>&, const BatchRecord&> on_device_batch;
  // The worker ended by itself, with the reason; the intake's last call. Not after stop().
  CallbackSlot<const std::string&> on_worker_lost;
};

// The worker as the link controls it once started: the spawned process, or a stand-in in tests.
class WorkerChild {
 public:
  virtual ~WorkerChild() = default;
  virtual bool alive() const = 0;
  // True when the worker has ended (and is reaped) within `limit`.
  virtual bool join_for(std::chrono::nanoseconds limit) const = 0;
  virtual void terminate() const = 0;  // SIGTERM
  virtual void kill() const = 0;       // SIGKILL
};

// Starts the worker on its queue ends.
using WorkerLauncher = std::function<std::unique_ptr<WorkerChild>(const WorkerSettings&, WorkerQueueEnds)>;

// Spawns the worker executable (`executable`, or the one beside this library when empty).
WorkerLauncher spawn_worker(std::filesystem::path executable = {});

// The outcome of a correlated request: the "command_result" answer, or nullopt (not started, stopped,
// command queue full, no answer in time). The exception is set only for the awaitable form's other
// failures (a queue the worker closed, a record over the size limit, a cancelled wait).
using RequestCompletion = std::function<void(std::exception_ptr, std::optional<WireRecord>)>;

class WorkerLink {
  // First: the public callback references below point into it.
  const std::shared_ptr<LinkCallbacks> callbacks_;

 public:
  struct Timings {
    Duration put_limit = std::chrono::seconds(1);             // a correlated command waits for room
    Duration terminate_put_limit = std::chrono::seconds(2);   // "terminate" waits for room at stop
    Duration worker_exit_limit = std::chrono::seconds(5);     // the worker's own shut-down
    Duration signal_exit_limit = std::chrono::seconds(2);     // after SIGTERM, and after SIGKILL
    Duration thread_join_limit = std::chrono::seconds(2);     // each of the link's two threads
  };
  struct Options {
    QueueSizes sizes;
    RecordQueueLimits limits;
    Timings timings;
    WorkerLauncher launch;  // empty: spawn_worker()
  };

  static constexpr std::string_view TAG = "WorkerLink";
  static constexpr std::string_view WORKER_GONE = sensor::WORKER_GONE;

  // Makes the three queues; starts nothing. Commands sent before start wait on the command queue.
  WorkerLink();
  explicit WorkerLink(Options options);
  // stop(), bounded.
  ~WorkerLink();
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // Starts the worker with the journal's current settings, then the intake thread and the command
  // loop. No effect while started. A link whose worker is gone first ends what is left of it (reaps
  // the worker, ends the threads) and starts afresh on new queues. Throws std::logic_error once
  // stopped or while stopping; when a step fails, what it started is stopped, the link counts as
  // stopped and the failure is rethrown. Safe against concurrent calls.
  void start();
  // Sets the exit flag (intake ends, messages still queued are not delivered), ends every waiting
  // request with nullopt, puts "terminate" (bounded), waits for the worker (then SIGTERM, then SIGKILL,
  // each bounded), stops the threads (not joining the calling one) and closes the queues, joining the
  // command queue's feeder (within its flush limit). No effect unless started; a stop racing another
  // returns at once. Never throws.
  void stop();
  // Started, and its worker not seen gone.
  bool started() const;
  // The current worker ended by itself: from the moment no answer can come (its result or command
  // queue ended) until a new worker starts. A request that ended empty meanwhile ended for this cause.
  bool worker_gone() const;
  // True on the link's intake thread and its command loop, where no correlated answer can be awaited.
  bool on_own_thread() const;

  // ---- sends that wait for nothing; safe from callbacks ----
  // Puts `cmd` as it is. A full command queue drops it, logged "Command queue full"; any other failure
  // of the put (a closed queue) reaches the caller. Throws std::invalid_argument when `cmd` is not a map.
  void send_command(const WireRecord& cmd);
  // {"type": "scan_once" / "start_scan", "period": period}, {"type": "stop_scan"}; a full queue drops
  // them, logged "Command queue full", and scan_once and start_scan then answer false: no pass follows. A
  // scan's `cmd_id`, when not empty, comes back in its result; with `wait`, a single scan carries the
  // moment its sender stops waiting, as a correlated request does.
  bool scan_once(const WireRecord& period, const std::string& cmd_id = {}, std::optional<Duration> wait = {});
  bool start_scan(const WireRecord& period, const std::string& cmd_id = {});
  void stop_scan();

  // ---- correlated requests ----
  // Both forms tag `cmd` with the moment its sender stops waiting ("deadline_ms", milliseconds of the
  // machine's monotonic clock), past which the worker does not carry it out.
  // Tags `cmd` with a fresh "cmd_id" (in place) and blocks for the answer at most `timeout`. Nullopt
  // when the link is not started (cmd left unchanged), the queue stays full for put_limit, no answer
  // comes in time or anything else fails (logged). Refused at once on the link's own threads, which
  // the wait would block. Throws std::invalid_argument when `cmd` is not a map.
  std::optional<WireRecord> send_command_sync(WireRecord& cmd, Duration timeout = TIMEOUT);

  // A correlated request queued and not yet waited for.
  class PendingAnswer {
   public:
    // Blocks for the answer at most the request's timeout: what send_command_sync gives.
    std::optional<WireRecord> get();

   private:
    friend class WorkerLink;
    std::future<std::optional<WireRecord>> answer_;  // none: refused before it was queued
    Duration timeout_{};
  };
  // send_command_sync in two steps: once this returns, `cmd` is ahead of every request made after it, and
  // get() waits for its answer.
  PendingAnswer send_command_queued(WireRecord& cmd, Duration timeout = TIMEOUT);

  // The awaitable form: an Asio initiating function with the signature
  // void(std::exception_ptr, std::optional<WireRecord>) (co_await yields the optional and rethrows a
  // failure). The completion runs once, on the handler's associated executor (inline on the completing
  // thread for a handler without one). `cmd` must live until the operation is initiated. Emitting the handler's cancellation slot ends the wait with
  // asio::error::operation_aborted; the request's entry stays until its answer or time-out.
  template <class Token = asio::use_awaitable_t<>>
  auto send_command_async(WireRecord& cmd, Duration timeout = TIMEOUT, Token&& token = {}) {
    require_map(cmd);
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<WireRecord>)>(
        [this, &cmd, timeout](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = completion_for<std::exception_ptr, std::optional<WireRecord>>(std::move(handler));
          auto cancel = start_request(cmd, timeout, "send_command_async", std::move(done));
          if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
        },
        token);
  }

  // Requests registered and not yet ended or answered.
  std::size_t pending_count() const;

  // The callbacks, installable before start so that no early message ("backend_info") is lost.
  LinkCallbacks& callbacks() { return *callbacks_; }
  CallbackSlot<const WireRecord&>& on_scan_once_result;
  CallbackSlot<const WireRecord&>& on_scan_result;
  CallbackSlot<const WireRecord&>& on_backend_info;
  CallbackSlot<const std::optional<std::string>&, WireRecord&>& on_device_message;
  CallbackSlot<const std::optional<std::string_view>&, const BatchRecord&>& on_device_batch;
  CallbackSlot<const std::string&>& on_worker_lost;

 private:
  struct Core;
  enum class State { constructed, started, stopping, stopped };

  static void require_map(const WireRecord& cmd);

  // Registers the request, tags `cmd` and schedules its put and wait on the command loop; `done` runs
  // exactly once. Returns the cancellation of the wait.
  std::function<void()> start_request(WireRecord& cmd, Duration timeout, std::string_view form,
                                      RequestCompletion done);

  // False, logged, when the command queue is full.
  bool put_now(const WireRecord& record);
  static WireRecord make_terminate();
  void launch();     // the steps of start
  void shut_down();  // the steps of stop, on whatever start made
  void end_worker();
  void stop_threads();
  // The queues, requests and threads' state of the current worker; replaced when a new one starts.
  std::shared_ptr<Core> core() const;

  const Options options_;  // its launcher set
  mutable std::mutex core_mutex_;
  std::shared_ptr<Core> core_;  // guarded by core_mutex_; replaced only under lifecycle_mutex_

  mutable std::mutex lifecycle_mutex_;  // start and the state changes of stop
  State state_ = State::constructed;
  // Touched only by start and stop, which the state keeps apart.
  std::unique_ptr<WorkerChild> child_;
  std::shared_ptr<EventLoop> cmd_loop_;
  NamedThread intake_thread_;
  NamedThread cmd_thread_;
};

}  // namespace sensor
