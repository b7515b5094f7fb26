#include "sensor/worker_link/worker_link.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/uuid4.hpp"

namespace sensor {
namespace {

constexpr std::string_view TAG = WorkerLink::TAG;
constexpr std::string_view DEVICE_MESSAGE_TYPES[] = {"state_changed", "power_changed", "signal_frame", "error",
                                                     "device_info_update"};

class SpawnedWorker final : public WorkerChild {
 public:
  SpawnedWorker(const WorkerSettings& settings, WorkerQueueEnds ends, const std::filesystem::path& executable) {
    process_.start(settings, std::move(ends), executable);
  }
  bool alive() const override { return process_.alive(); }
  bool join_for(std::chrono::nanoseconds limit) const override { return process_.join_for(limit); }
  void terminate() const override { process_.terminate(); }
  void kill() const override { process_.kill(); }

 private:
  WorkerProcess process_;
};

// The text under `key` when it is one; nullopt when absent, null or of another kind.
std::optional<std::string> text_field(const WireRecord& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A value as the log shows it: a text as it is, null as None, anything else in its JSON form.
std::string log_text(const WireRecord& value) {
  if (value.is_null()) return std::string(py_none);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Gives a command the moment its sender stops waiting, `wait` from now ("deadline_ms" on the machine's
// monotonic clock), so the worker does not carry it out past it; a wait too long for the clock gives none.
void carry_deadline(WireRecord& cmd, Duration wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait < std::chrono::steady_clock::time_point::max() - now) cmd["deadline_ms"] = steady_ms(now + wait);
}

// The intake thread's link, so a blocking request made from a callback is refused at once.
thread_local const void* t_intake_owner = nullptr;

}  // namespace

WorkerLauncher spawn_worker(std::filesystem::path executable) {
  return [executable = std::move(executable)](const WorkerSettings& settings, WorkerQueueEnds ends) {
    return std::make_unique<SpawnedWorker>(settings, std::move(ends), executable);
  };
}

// ---------------------------------------------------------------------------------------------
// Correlated requests

namespace {

struct Request {
  Request(std::string_view form_name, std::string type_text, RequestCompletion done)
      : form(form_name), type(std::move(type_text)), completion(std::move(done)) {}

  // Ends the request for its caller; only the first call counts.
  void finish(std::exception_ptr e, std::optional<WireRecord> answer) {
    if (finished.exchange(true, std::memory_order_acq_rel)) return;
    auto done = std::move(completion);
    done(e, std::move(answer));
  }
  // Ends its wait on its own loop; a wait not begun yet finds the entry gone.
  static void end_wait(const std::shared_ptr<Request>& request) {
    if (const auto wait_loop = request->loop.lock()) {
      wait_loop->post([request] {
        if (request->wait_timer) request->wait_timer->cancel();
      });
    }
  }

  const std::string_view form;  // "send_command_sync" / "send_command_async", for its log lines
  const std::string type;
  std::string id;
  // The command loop the request waits on; weak, since that loop's own tasks hold the request.
  std::weak_ptr<EventLoop> loop;
  RequestCompletion completion;
  std::atomic<bool> finished{false};
  asio::steady_timer* wait_timer = nullptr;  // command thread only: the wait in progress
};

// The requests waiting for an answer, by "cmd_id", and the command loop they run on while the link
// takes requests.
class PendingTable {
 public:
  void open(std::shared_ptr<EventLoop> loop) {
    std::lock_guard lock(mutex_);
    loop_ = std::move(loop);
  }
  // Null once closed or before open.
  std::shared_ptr<EventLoop> loop() const {
    std::lock_guard lock(mutex_);
    return loop_;
  }
  // The loop to run the request on; null when the table takes no requests.
  std::shared_ptr<EventLoop> add(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    if (!loop_) return nullptr;
    request->loop = loop_;
    entries_.emplace(request->id, request);
    return loop_;
  }
  std::shared_ptr<Request> take(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto request = std::move(it->second);
    entries_.erase(it);
    return request;
  }
  bool contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return entries_.find(id) != entries_.end();
  }
  // Takes no further requests and hands back those waiting.
  std::vector<std::shared_ptr<Request>> close() {
    std::lock_guard lock(mutex_);
    loop_.reset();
    std::vector<std::shared_ptr<Request>> waiting;
    for (auto& [id, request] : entries_) waiting.push_back(std::move(request));
    entries_.clear();
    return waiting;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EventLoop> loop_;
  std::map<std::string, std::shared_ptr<Request>, std::less<>> entries_;
};

}  // namespace

// What the link's threads and requests share; it outlives a thread left running by a bounded join.
struct WorkerLink::Core {
  Core(const Options& options, std::shared_ptr<LinkCallbacks> cbs)
      : timings(options.timings),
        queues(options.sizes, options.limits),
        callbacks(std::move(cbs)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  void run_intake();
  // No answer can come any more: every waiting request ends empty now, new ones are refused.
  void end_requests();
  // A queue of the worker's ended under the link; not when the link's own stop ended it.
  void note_gone();
  void on_worker_gone();
  // Delivers the next message there is, results before data, without waiting; false when none was there.
  bool deliver_next(std::array<bool, 2>& open);
  void wait_for_input(const std::array<bool, 2>& open);
  void dispatch(WireRecord msg);
  void route(WireRecord msg);
  void handle_command_result(WireRecord msg);
  void forward_chip_type(const std::string& device_mac, const WireRecord& chip_type);
  void request_exit();
  static asio::awaitable<void> send_and_wait(std::shared_ptr<Core> core, std::shared_ptr<Request> request,
                                             WireRecord record, Duration timeout);

  const Timings timings;
  LinkQueues queues;
  const std::shared_ptr<LinkCallbacks> callbacks;
  PendingTable pending;
  std::atomic<bool> should_exit{false};
  std::atomic<bool> gone{false};  // no answer can come: the worker ended without a stop
  std::atomic<bool> lost{false};  // the worker's queues ended without a stop
  const UniqueFd wake;  // eventfd: the exit flag was set

  // The data queue's records: a sample message goes to on_device_batch as it is read, anything else (or
  // every record while that callback is not set) is decoded and routed as a result is.
  struct DataIntake final : RecordVisitor {
    explicit DataIntake(Core& owner) : core(owner) {}
    void visit(RecordBytes record) override;
    Core& core;
    BatchRecord batch;  // kept: its lists keep their room for the next record
  } data_intake{*this};
};

void WorkerLink::Core::DataIntake::visit(RecordBytes record) {
  if (const auto fn = core.callbacks->on_device_batch.get(); fn && read_batch_record(record, batch)) {
    try {
      (*fn)(batch.device_mac, batch);
    } catch (...) {
      Journal::exception(TAG, "Unexpected error");
    }
    return;
  }
  core.dispatch(record_wire::decode_record(record.map, record.tail));
}

void WorkerLink::Core::request_exit() {
  should_exit.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

void WorkerLink::Core::run_intake() {
  t_intake_owner = callbacks.get();
  std::array<bool, 2> open{true, true};  // results, data
  while (!should_exit.load(std::memory_order_acquire)) {
    if (deliver_next(open)) continue;
    if (!open[0] && !open[1]) return on_worker_gone();
    wait_for_input(open);
  }
}

void WorkerLink::Core::note_gone() {
  if (!should_exit.load(std::memory_order_acquire)) gone.store(true);
}

void WorkerLink::Core::end_requests() {
  for (const auto& request : pending.close()) {
    request->finish(nullptr, std::nullopt);
    Request::end_wait(request);
  }
}

// Every message the worker sent has been delivered; what comes next is the owner's to decide.
void WorkerLink::Core::on_worker_gone() {
  if (should_exit.load(std::memory_order_acquire)) return;  // a stop, not a loss
  lost.store(true);
  Journal::e(TAG, fmt::format("{}: the link takes no requests until a new worker starts", WORKER_GONE));
  if (const auto fn = callbacks->on_worker_lost.get()) {
    try {
      (*fn)(std::string(WORKER_GONE));
    } catch (...) {
      Journal::exception(TAG, "Unexpected error");
    }
  }
}

bool WorkerLink::Core::deliver_next(std::array<bool, 2>& open) {
  constexpr std::string_view NAMES[2] = {"result", "data"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!open[i]) continue;
    try {
      if (i == 1) {
        if (queues.data().try_visit(data_intake)) return true;
      } else if (auto msg = queues.results().try_get()) {
        dispatch(std::move(*msg));
        return true;
      }
    } catch (const QueueClosedError&) {
      open[i] = false;
      Journal::w(TAG, fmt::format("{} queue closed: the worker is gone", NAMES[i]));
      if (i == 0) {
        note_gone();  // before the requests end, so that each learns why
        end_requests();  // their answers would come on it
      }
    }
  }
  return false;
}

// Sleeps until a queue has bytes (or ends) or the exit flag is set.
void WorkerLink::Core::wait_for_input(const std::array<bool, 2>& open) {
  std::array<pollfd, 3> fds{};
  nfds_t count = 0;
  fds[count++] = {wake.get(), POLLIN, 0};
  if (open[0]) fds[count++] = {queues.results().native_handle(), queues.results().poll_events(), 0};
  if (open[1]) fds[count++] = {queues.data().native_handle(), queues.data().poll_events(), 0};
  if (::poll(fds.data(), count, -1) < 0) return;  // EINTR: look again
  if (fds[0].revents & POLLIN) {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(wake.get(), &value, sizeof value);
  }
}

// A failure anywhere in the routing is logged and the intake goes on with the next message.
void WorkerLink::Core::dispatch(WireRecord msg) {
  try {
    route(std::move(msg));
  } catch (...) {
    Journal::exception(TAG, "Unexpected error");
  }
}

void WorkerLink::Core::route(WireRecord msg) {
  const std::string type = text_field(msg, "type").value_or("");
  const auto call = [&msg](const CallbackSlot<const WireRecord&>& slot) {
    if (const auto fn = slot.get()) (*fn)(msg);
  };
  if (type == "scan_once_result") return call(callbacks->on_scan_once_result);
  if (type == "devices") return call(callbacks->on_scan_result);
  if (type == "backend_info") return call(callbacks->on_backend_info);
  if (type == "command_result") return handle_command_result(std::move(msg));
  if (std::ranges::find(DEVICE_MESSAGE_TYPES, type) == std::end(DEVICE_MESSAGE_TYPES)) return;
  const auto device_mac = text_field(msg, "device_mac");
  if (type == "error" && !device_mac) {
    const auto it = msg.find("message");
    Journal::controller(TAG, "error: " + (it == msg.end() ? std::string() : log_text(*it)));
    return;
  }
  if (const auto fn = callbacks->on_device_message.get()) (*fn)(device_mac, msg);
}

void WorkerLink::Core::handle_command_result(WireRecord msg) {
  const auto id = text_field(msg, "cmd_id");
  if (!id) return;
  const auto request = pending.take(*id);
  if (!request) return;  // late, duplicate or never asked for
  std::optional<WireRecord> chip_type;
  if (const auto it = msg.find("chip_type"); it != msg.end() && !it->is_null()) chip_type = *it;
  const auto device_mac = text_field(msg, "device_mac");
  request->finish(nullptr, std::move(msg));
  Request::end_wait(request);
  if (chip_type && device_mac) forward_chip_type(*device_mac, *chip_type);
}

// The handle learns its chip family from the answer to its connect.
void WorkerLink::Core::forward_chip_type(const std::string& device_mac, const WireRecord& chip_type) {
  const auto fn = callbacks->on_device_message.get();
  if (!fn) return;
  try {
    WireRecord message{{"type", "chip_type"}};
    message["chip_type"] = chip_type;
    (*fn)(device_mac, message);
  } catch (...) {
    Journal::exception(TAG, "Error forwarding chip_type");
  }
}

// On the command loop: the put (bounded: it stalls the loop while the queue is full), then the wait
// for the answer, which the intake ends by cancelling the timer.
asio::awaitable<void> WorkerLink::Core::send_and_wait(std::shared_ptr<Core> core, std::shared_ptr<Request> request,
                                                      WireRecord record, Duration timeout) {
  bool queued = false;
  try {
    queued = core->queues.commands().put_for(record, core->timings.put_limit);
  } catch (const QueueClosedError&) {
    // The worker went while the request was on its way: the empty result, as for a stopped link.
    Journal::w(TAG, fmt::format("{} not sent, the worker is gone: {}", request->form, request->type));
    core->note_gone();
    core->pending.take(request->id);
    request->finish(nullptr, std::nullopt);
    co_return;
  } catch (...) {
    core->pending.take(request->id);  // never sent: no answer will come
    throw;
  }
  if (!queued) {
    Journal::e(TAG, fmt::format("{} queue full: {}", request->form, request->type));
    core->pending.take(request->id);
    request->finish(nullptr, std::nullopt);
    co_return;
  }
  if (!core->pending.contains(request->id)) co_return;  // answered while the put returned
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  request->wait_timer = &timer;
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  request->wait_timer = nullptr;
  if (core->pending.take(request->id)) {
    Journal::e(TAG, fmt::format("{} timeout: {}", request->form, request->type));
    request->finish(nullptr, std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// WorkerLink

WorkerLink::WorkerLink() : WorkerLink(Options{}) {}

namespace {

WorkerLink::Options with_launcher(WorkerLink::Options options) {
  if (!options.launch) options.launch = spawn_worker();
  return options;
}

}  // namespace

WorkerLink::WorkerLink(Options options)
    : callbacks_(std::make_shared<LinkCallbacks>()),
      on_scan_once_result(callbacks_->on_scan_once_result),
      on_scan_result(callbacks_->on_scan_result),
      on_backend_info(callbacks_->on_backend_info),
      on_device_message(callbacks_->on_device_message),
      on_device_batch(callbacks_->on_device_batch),
      on_worker_lost(callbacks_->on_worker_lost),
      options_(with_launcher(std::move(options))),
      core_(std::make_shared<Core>(options_, callbacks_)) {}

WorkerLink::~WorkerLink() { stop(); }

std::shared_ptr<WorkerLink::Core> WorkerLink::core() const {
  std::lock_guard lock(core_mutex_);
  return core_;
}

bool WorkerLink::started() const {
  std::lock_guard lock(lifecycle_mutex_);
  return state_ == State::started && !core()->lost.load();
}

bool WorkerLink::worker_gone() const { return core()->gone.load(); }

void WorkerLink::start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (state_ == State::started) {
    if (!core()->lost.load()) return;
    Journal::w(TAG, "starting a new radio worker: the last one is gone");
    shut_down();
    std::lock_guard core_lock(core_mutex_);
    core_ = std::make_shared<Core>(options_, callbacks_);
  } else if (state_ != State::constructed) {
    throw std::logic_error("the worker link was stopped and cannot start again");
  }
  try {
    launch();
    state_ = State::started;
  } catch (...) {
    shut_down();
    state_ = State::stopped;
    throw;
  }
}

void WorkerLink::launch() {
  const auto core = this->core();
  WorkerSettings settings;
  settings.log_dir = Journal::get_log_dir();
  settings.file_output_enabled = Journal::is_file_output_enabled();
  settings.debug_enabled = Journal::is_debug_enabled();
  // The worker's lines go into this run's one controller log, also before this process opens it.
  settings.controller_log_path = Journal::controller_log_for_worker().value_or("");
  settings.data_log_enabled = Journal::is_data_log_enabled();
  child_ = options_.launch(settings, core->queues.take_worker_ends());
  cmd_loop_ = std::make_shared<EventLoop>("WorkerLink cmd");
  cmd_thread_ = NamedThread("WorkerLink cmd", [loop = cmd_loop_] { start_loop(*loop); });
  intake_thread_ = NamedThread("WorkerLink result", [core] { core->run_intake(); });
  core->pending.open(cmd_loop_);
}

void WorkerLink::stop() {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (state_ != State::started) return;
    state_ = State::stopping;
  }
  shut_down();
  std::lock_guard lock(lifecycle_mutex_);
  state_ = State::stopped;
}

void WorkerLink::shut_down() {
  const auto core = this->core();
  core->request_exit();
  // Their answers can no longer come in: the intake has ended or is ending.
  core->end_requests();
  if (child_) {
    try {
      if (!core->queues.commands().put_for(make_terminate(), core->timings.terminate_put_limit)) {
        Journal::e(TAG, "terminate not sent: command queue full");
      }
    } catch (const QueueClosedError&) {
      Journal::w(TAG, "terminate not sent: the worker is gone");
    } catch (...) {
      Journal::exception(TAG, "Unexpected error");
    }
    end_worker();
  }
  stop_threads();
  // Joined here, not when the link is destroyed: a link that lives on (the hub's) leaves no thread.
  core->queues.commands().close_and_join();
  core->queues.results().close();
  core->queues.data().close();
}

WireRecord WorkerLink::make_terminate() { return WireRecord{{"type", "terminate"}}; }

// The worker's own shut-down first; then SIGTERM, then SIGKILL, each with a bounded wait.
void WorkerLink::end_worker() {
  const auto& t = options_.timings;
  if (child_->join_for(t.worker_exit_limit)) return;
  Journal::w(TAG, "worker still running after terminate, sending SIGTERM");
  child_->terminate();
  if (child_->join_for(t.signal_exit_limit)) return;
  Journal::w(TAG, "worker still running after SIGTERM, sending SIGKILL");
  child_->kill();
  if (!child_->join_for(t.signal_exit_limit)) Journal::e(TAG, "Error closing radio worker");
}

// A thread that is the caller, or that does not end in time, is left to end by itself.
void WorkerLink::stop_threads() {
  const auto limit = options_.timings.thread_join_limit;
  const auto join = [limit](NamedThread& thread) {
    if (!thread.joinable()) return;
    const bool own = thread.id() == std::this_thread::get_id();
    if (!thread.timed_join(limit) && !own) {
      Journal::w(TAG, fmt::format("thread {} did not end in time, left running", thread.name()));
    }
  };
  join(intake_thread_);
  if (cmd_loop_) cmd_loop_->stop();
  join(cmd_thread_);
}

void WorkerLink::require_map(const WireRecord& cmd) {
  if (!cmd.is_object()) throw std::invalid_argument("a worker command is a map, not " + std::string(cmd.type_name()));
}

bool WorkerLink::put_now(const WireRecord& record) {
  const bool put = core()->queues.commands().try_put(record);
  if (!put) Journal::e(TAG, "Command queue full");
  return put;
}

void WorkerLink::send_command(const WireRecord& cmd) {
  require_map(cmd);
  put_now(cmd);
}

bool WorkerLink::scan_once(const WireRecord& period, const std::string& cmd_id, std::optional<Duration> wait) {
  WireRecord cmd{{"type", "scan_once"}, {"period", period}};
  if (!cmd_id.empty()) cmd["cmd_id"] = cmd_id;
  if (wait) carry_deadline(cmd, *wait);
  return put_now(cmd);
}

bool WorkerLink::start_scan(const WireRecord& period, const std::string& cmd_id) {
  WireRecord cmd{{"type", "start_scan"}, {"period", period}};
  if (!cmd_id.empty()) cmd["cmd_id"] = cmd_id;
  return put_now(cmd);
}

void WorkerLink::stop_scan() { put_now(WireRecord{{"type", "stop_scan"}}); }

std::function<void()> WorkerLink::start_request(WireRecord& cmd, Duration timeout, std::string_view form,
                                                RequestCompletion done) {
  auto request = std::make_shared<Request>(form, log_text(cmd.contains("type") ? cmd["type"] : WireRecord()),
                                           std::move(done));
  const auto core = this->core();
  const auto refuse = [&] {
    if (core->gone.load()) Journal::e(TAG, fmt::format("{} refused: {}: {}", form, WORKER_GONE, request->type));
    request->finish(nullptr, std::nullopt);  // not started, stopped, or the worker gone
  };
  if (!core->pending.loop()) {
    refuse();
    return [] {};
  }
  request->id = random_uuid4();
  cmd["cmd_id"] = request->id;
  carry_deadline(cmd, timeout);
  const auto loop = core->pending.add(request);
  if (!loop) {
    refuse();
    return [] {};
  }
  const TaskHandle task = loop->spawn(Core::send_and_wait(core, request, cmd, timeout),
                                      [request](std::exception_ptr e) {
                                        if (e) request->finish(is_cancellation(e) ? nullptr : e, std::nullopt);
                                      });
  if (!task) {
    core->pending.take(request->id);
    request->finish(nullptr, std::nullopt);
  }
  return [request] {
    request->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), std::nullopt);
  };
}

bool WorkerLink::on_own_thread() const {
  const auto loop = core()->pending.loop();
  return t_intake_owner == callbacks_.get() || (loop && loop->in_loop_thread());
}

std::optional<WireRecord> WorkerLink::send_command_sync(WireRecord& cmd, Duration timeout) {
  return send_command_queued(cmd, timeout).get();
}

WorkerLink::PendingAnswer WorkerLink::send_command_queued(WireRecord& cmd, Duration timeout) {
  require_map(cmd);
  PendingAnswer pending;
  if (on_own_thread()) {
    Journal::e(TAG, "send_command_sync refused: the link's own thread cannot wait for its answer");
    return pending;
  }
  auto promise = std::make_shared<std::promise<std::optional<WireRecord>>>();
  pending.answer_ = promise->get_future();
  pending.timeout_ = timeout;
  start_request(cmd, timeout, "send_command_sync", [promise](std::exception_ptr e, std::optional<WireRecord> v) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(v));
    }
  });
  return pending;
}

std::optional<WireRecord> WorkerLink::PendingAnswer::get() {
  if (!answer_.valid()) return std::nullopt;
  try {
    if (answer_.wait_for(timeout_) != std::future_status::ready) throw TimeoutError();
    return answer_.get();
  } catch (...) {
    Journal::exception(TAG, "send_command_sync future failed");
    return std::nullopt;
  }
}

std::size_t WorkerLink::pending_count() const { return core()->pending.size(); }

}  // namespace sensor
