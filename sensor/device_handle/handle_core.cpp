#include "sensor/device_handle/handle_core.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <system_error>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor::detail {
namespace {

// One public call's wait: whichever comes first (the coroutine's end, the bridge's bound, the
// caller's cancellation) completes the caller, once.
template <class T>
struct PendingCall {
  PendingCall(Completion<T> d, std::atomic<bool>* b) : done(std::move(d)), busy(b) {}

  bool finish(std::exception_ptr e, std::optional<T> value) {
    if (ended.exchange(true)) return false;
    if (busy) busy->store(false);  // before the caller resumes, so it may start again at once
    done(e, std::move(value));
    return true;
  }

  std::atomic<bool> ended{false};
  Completion<T> done;  // called once, by the finisher
  std::atomic<bool>* const busy;
  std::optional<asio::steady_timer> bound;  // kit loop thread only
};

// A call that needs the worker once the kit has stopped it for good fails at once, as a value.
template <class T>
T failure_after_terminate();
template <>
bool failure_after_terminate<bool>() {
  return false;
}
template <>
int failure_after_terminate<int>() {
  return -1;
}
template <>
std::string failure_after_terminate<std::string>() {
  return "Error: the kit has been terminated";
}

template <class T>
asio::awaitable<void> run_reporting(std::shared_ptr<HandleCore> keep_alive, asio::awaitable<T> op,
                                    std::shared_ptr<PendingCall<T>> call) {
  auto value = co_await std::move(op);
  call->bound->cancel();
  call->finish(nullptr, std::move(value));
  (void)keep_alive;
}

template <class T>
asio::awaitable<void> supervise(std::shared_ptr<HandleCore> keep_alive, asio::awaitable<T> op,
                                std::shared_ptr<PendingCall<T>> call, Duration bound, OnTimeout on_timeout,
                                std::string failure_prefix) {
  EventLoop* loop = EventLoop::current();
  call->bound.emplace(co_await asio::this_coro::executor, bound);
  const TaskHandle task = loop->spawn(run_reporting(std::move(keep_alive), std::move(op), call),
                                      [call, failure_prefix](std::exception_ptr e) {
                                        if (!e) return;
                                        call->bound->cancel();
                                        if (call->finish(nullptr, std::nullopt) && !is_cancellation(e)) {
                                          log_bridge_failure(failure_prefix, e);
                                        }
                                      });
  if (!task) throw LoopClosedError(loop->name());
  std::error_code ec;
  co_await call->bound->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the coroutine ended first
  if (call->finish(nullptr, std::nullopt)) log_bridge_failure(failure_prefix, std::make_exception_ptr(TimeoutError()));
  if (on_timeout == OnTimeout::cancel) task.cancel();
}

}  // namespace

HandleCore::HandleCore(HandleIdentity identity, std::shared_ptr<WorkerLink> link, HandleTimings timings)
    : identity_(std::move(identity)),
      link_(std::move(link)),
      timings_(timings),
      log_(Journal::bind(identity_.mac)),
      rssi_(identity_.rssi),
      callback_pool_(identity_.mac + "_callback", CALLBACK_THREADS),
      data_pool_(identity_.mac + "_data_callback", 1, DATA_CALLBACK_QUEUE_MAX) {}

HandleCore::~HandleCore() {
  // The recovery thread holds the core while it runs: here it has ended, or it is this thread.
  recovery_thread_.timed_join(std::chrono::seconds(2));
}

HandleIdentity HandleCore::identity() const {
  HandleIdentity id;
  {
    std::lock_guard lock(identity_mutex_);
    id = identity_;
  }
  id.rssi = rssi_.load();
  return id;
}

std::string HandleCore::name() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.name;
}

void HandleCore::refresh_identity(const HandleIdentity& seen) {
  {
    std::lock_guard lock(identity_mutex_);
    // What the record lacks stays as an earlier sighting saw it: a connect needs the address and the
    // service data that names the chip family.
    if (!seen.address.empty()) identity_.address = seen.address;
    if (!seen.service_data.empty()) identity_.service_data = seen.service_data;
    if (!seen.name.empty()) identity_.name = seen.name;
  }
  rssi_.store(seen.rssi);
}

std::shared_ptr<const DeviceInfo> HandleCore::device_info() const {
  std::lock_guard lock(mutex_);
  return device_info_;
}

void HandleCore::set_device_info(std::shared_ptr<const DeviceInfo> info) {
  std::lock_guard lock(mutex_);
  device_info_ = std::move(info);
}

std::optional<std::pair<int, int>> HandleCore::last_init_args() const {
  std::lock_guard lock(mutex_);
  return last_init_args_;
}

std::vector<std::pair<std::string, std::string>> HandleCore::saved_params() const {
  std::lock_guard lock(mutex_);
  return saved_params_;
}

void HandleCore::save_param(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  for (auto& [saved_key, saved_value] : saved_params_) {
    if (saved_key == key) {
      saved_value = value;  // keeps the key's place in the replay order
      return;
    }
  }
  saved_params_.emplace_back(key, value);
}

void HandleCore::log(const std::string& message, const std::string& level) const {
  try {
    Journal::log(level, "App", message, identity_.mac);
  } catch (...) {
    // an application's log line never fails towards it
  }
}

DeviceHandle::AutoReconnectCallback HandleCore::auto_reconnect_callback() const {
  std::lock_guard lock(mutex_);
  return on_auto_reconnect_;
}

void HandleCore::set_auto_reconnect_callback(DeviceHandle::AutoReconnectCallback callback) {
  log_.d(TAG, callback ? "onAutoReconnect registered" : "onAutoReconnect cleared");
  std::lock_guard lock(mutex_);
  on_auto_reconnect_ = std::move(callback);
}

void HandleCore::set_auto_reconnect(bool enabled) {
  auto_reconnect_.store(enabled);
  log_.d(TAG, [&] { return fmt::format("autoReconnect set: {} enabled={}", identity_.mac, py_bool(enabled)); });
  if (!enabled) resume_pending.store(false);
}

// ---- worker commands ----

WireRecord HandleCore::command(std::string_view type, const WireRecord& fields) const {
  WireRecord all = WireRecord::object();
  all["device_mac"] = identity_.mac;
  for (const auto& [key, value] : fields.items()) all[key] = value;
  return make_command(type, all);
}

std::optional<WireRecord> HandleCore::send_cmd_sync(WireRecord& cmd, Duration timeout) {
  return queue_cmd(cmd, timeout).get();
}

WorkerLink::PendingAnswer HandleCore::queue_cmd(WireRecord& cmd, Duration timeout) {
  if (!link_) return {};
  cmd["device_mac"] = identity_.mac;
  return link_->send_command_queued(cmd, timeout);
}

asio::awaitable<std::optional<WireRecord>> HandleCore::send_cmd_async(WireRecord cmd, Duration timeout) {
  if (!link_) co_return std::nullopt;
  cmd["device_mac"] = identity_.mac;
  try {
    co_return co_await link_->send_command_async(cmd, timeout, asio::use_awaitable);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the bridge cancelled the operation
    log_.e(TAG, fmt::format("send_command_async failed: {}: {}", record_type(cmd), e.what()));
  } catch (const std::exception& e) {
    log_.e(TAG, fmt::format("send_command_async failed: {}: {}", record_type(cmd), e.what()));
  }
  co_return std::nullopt;
}

void HandleCore::post_command(const WireRecord& cmd) const {
  if (!link_) return;
  try {
    link_->send_command(cmd);
  } catch (const std::exception& e) {
    log_.e(TAG, fmt::format("send_command failed: {}: {}", record_type(cmd), e.what()));
  }
}

// ---- the bridge of the public forms ----

template <class T>
Cancel HandleCore::launch(Bridge bridge, asio::awaitable<T> op, Completion<T> done) {
  auto call = std::make_shared<PendingCall<T>>(std::move(done), bridge.busy);
  const std::string failure_prefix = fmt::format("{} failed: ", bridge.name);
  // While the kit terminates, its own disconnects still reach the worker; after that no call can.
  if (_terminated.load() && !(link_ && link_->started())) {
    log_bridge_failure(failure_prefix, std::make_exception_ptr(std::logic_error("the kit has been terminated")));
    call->finish(nullptr, failure_after_terminate<T>());
    return [] {};
  }
  try {
    const auto loop = usable_kit_loop();
    if (!loop) throw std::logic_error("the kit has been terminated");
    const TaskHandle task = loop->spawn(
        supervise(shared_from_this(), std::move(op), call, bridge.bound, bridge.on_timeout, failure_prefix),
        [call, failure_prefix](std::exception_ptr e) {
          // Only a loop that closes ends the supervisor early; the caller must not wait for ever then.
          if (e && call->finish(nullptr, std::nullopt) && !is_cancellation(e)) log_bridge_failure(failure_prefix, e);
        });
    if (!task) throw LoopClosedError(loop->name());
  } catch (...) {
    if (call->finish(nullptr, std::nullopt)) log_bridge_failure(failure_prefix, std::current_exception());
  }
  return [call] {
    call->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), std::nullopt);
  };
}

std::shared_ptr<LoopPresence> HandleCore::usable_kit_loop() {
  // Once shut down, the kit loop is not made again: it would outlive the kit.
  if (_terminated.load()) {
    auto loop = kit_loop();
    return loop && loop->running() ? loop : nullptr;
  }
  checkRunLoop();
  return kit_loop();
}

HandleCore::Bridge HandleCore::bridge(Form form, Duration bound) const {
  return Bridge{form == Form::blocking ? "sync_call" : "async_call", bound};
}

void HandleCore::log_called(Form form, std::string_view name, std::string_view args) const {
  log_.d(TAG, [&] {
    std::string op(name);
    if (form == Form::awaitable) {
      op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
      op = "async" + op;
    }
    return fmt::format("{} called: {}{}", op, identity_.mac, args);
  });
}

Cancel HandleCore::connect(Form form, Completion<bool> done) {
  log_called(form, "connect");
  resume_pending.store(false);
  return launch<bool>(bridge(form, timings_.connect), connect_op(), std::move(done));
}

Cancel HandleCore::disconnect(Form form, Completion<bool> done) {
  log_called(form, "disconnect");
  return launch<bool>(bridge(form, timings_.command), disconnect_op(), std::move(done));
}

Cancel HandleCore::init(Form form, int package_sample_count, int power_refresh_interval, Completion<bool> done) {
  log_called(form, "init",
             fmt::format(" packageSampleCount={} powerRefreshInterval={}", package_sample_count, power_refresh_interval));
  return launch<bool>(bridge(form, timings_.init), init_op(package_sample_count, power_refresh_interval),
                      std::move(done));
}

Cancel HandleCore::start(Form form, Completion<bool> done) {
  log_called(form, "startDataNotification");
  if (is_starting.exchange(true)) {
    done(nullptr, false);  // another start or stop of this handle is under way
    return [] {};
  }
  Bridge b = bridge(form, timings_.command);
  b.on_timeout = OnTimeout::abandon;  // a late confirmation is still applied by start_op
  b.busy = &is_starting;
  return launch<bool>(b, start_op(), std::move(done));
}

Cancel HandleCore::stop(Form form, Completion<bool> done) {
  log_called(form, "stopDataNotification");
  if (is_starting.exchange(true)) {
    done(nullptr, false);
    return [] {};
  }
  Bridge b = bridge(form, timings_.command);
  b.on_timeout = OnTimeout::abandon;  // a stop made just before the worker's deadline is still applied
  b.busy = &is_starting;
  if (form == Form::blocking) return launch<bool>(b, stop_op(), std::move(done));
  // Completed once what the stream left has been delivered; the caller's cancellation ends its wait at once.
  // Inside onDataCallback, only their arrival: their delivery waits for that callback's return.
  auto call = std::make_shared<PendingCall<bool>>(std::move(done), nullptr);
  const Cancel cancel =
      launch<bool>(b, stop_op(), [this, call, awaited = awaited_here()](std::exception_ptr e, std::optional<bool> stopped) {
        if (e || stopped != true) {
          call->finish(e, stopped);
          return;
        }
        after_stream_end_delivered("asyncStopDataNotification", awaited, [call] { call->finish(nullptr, true); });
      });
  return [cancel, call] {
    cancel();
    call->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), std::nullopt);
  };
}

std::optional<bool> HandleCore::blocking_stop() {
  const auto stopped =
      blocking<bool>(timings_.command, [this](Completion<bool> done) { return stop(Form::blocking, std::move(done)); });
  if (stopped == true) deliver_stream_end("stopDataNotification", awaited_here());
  return stopped;
}

Cancel HandleCore::battery(Completion<int> done) {
  log_called(Form::awaitable, "getBatteryLevel");
  return launch<int>(bridge(Form::awaitable, timings_.command), battery_op(), std::move(done));
}

Cancel HandleCore::get_param(Form form, const std::string& key, Completion<std::string> done) {
  log_called(form, "getParam", " key=" + key);
  return launch<std::string>(bridge(form, timings_.command), get_param_op(key), std::move(done));
}

Cancel HandleCore::set_param(Form form, const std::string& key, const std::string& value,
                             Completion<std::string> done) {
  log_called(form, "setParam", fmt::format(" key={} value={}", key, value));
  if (is_setting_param.exchange(true)) {
    done(nullptr, "Error: Please wait for the previous operation to complete");
    return [] {};
  }
  Bridge b = bridge(form, timings_.command);
  b.busy = &is_setting_param;
  return launch<std::string>(b, set_param_op(key, value), std::move(done));
}

bool HandleCore::refuses_blocking_here() const {
  if (const auto loop = kit_loop(); loop && loop->in_loop_thread()) {
    Journal::e(TOOLBOX_TAG, "sync_call failed: called on the thread of its own target loop");
    return true;
  }
  // A state callback runs on the intake, which alone could take in the answer the call waits for.
  if (link_ && link_->on_own_thread()) {
    log_.e(TAG, "blocking call refused: the worker link's own thread (a state callback) cannot wait for its answer");
    return true;
  }
  return false;
}

// ---- end of work ----

void HandleCore::destroy(Completion<bool> disconnected) {
  bool asked = false;
  try {
    cancel_recovery_stuck_check();
    if (link_ && is_connected_state(state())) {
      disconnect(Form::blocking, disconnected ? disconnected : [](std::exception_ptr, std::optional<bool>) {});
      asked = true;
    }
  } catch (const std::exception& e) {
    log_.e(TAG, fmt::format("Error occurred while destroying DeviceHandle: {}", e.what()));
  }
  if (!asked && disconnected) disconnected(nullptr, std::nullopt);
  is_starting.store(false);
  is_setting_param.store(false);
  end_start_hold("ended with the handle");
  // Shut down first: the data thread takes nothing new while what waits is counted; told before the
  // callback pool closes, so onErrorCallback still hears of it.
  data_pool_.shutdown();
  drop_queued_data();
  callback_pool_.shutdown();
  {
    const std::lock_guard lock(arrival_mutex_);
    arrival_ended_ = true;
  }
  arrival_.notify_all();
}

bool HandleCore::join_threads(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [deadline] {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  };
  NamedThread recovery;
  {
    std::lock_guard lock(mutex_);
    threads_ended_ = true;
    recovery = std::move(recovery_thread_);
  }
  const bool callbacks_ended = callback_pool_.shutdown_and_join(limit);
  const bool data_ended = data_pool_.shutdown_and_join(left());
  return recovery.timed_join(left()) && data_ended && callbacks_ended;
}

}  // namespace sensor::detail
