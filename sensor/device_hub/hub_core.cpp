#include "sensor/device_hub/hub_core.hpp"

#include <fmt/format.h>

#include <future>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/bridges.hpp"

namespace sensor::detail {
namespace {

constexpr std::string_view TERMINATED = "the kit has been terminated";

}  // namespace

HubCore::HubCore(HubEnvironment environment, HubTimings timings)
    : environment_(std::move(environment)),
      timings_(timings),
      link_(environment_.make_link ? environment_.make_link() : std::make_shared<WorkerLink>()) {}

HubCore::~HubCore() {
  timers_.stop();
  callback_executor_.shutdown();
}

// ---- worker start and routing ----

bool HubCore::ensure_worker_link(std::string_view caller) {
  if (link_->started()) return true;
  std::lock_guard lock(start_mutex_);
  if (link_->started()) return true;
  if (terminated_.load()) {
    Journal::e(TAG, fmt::format("{} failed: {}", caller, TERMINATED));
    return false;
  }
  // Installed before the start: the worker announces its backend before it reads any command.
  std::weak_ptr<HubCore> weak = weak_from_this();
  link_->on_scan_once_result = [weak](const WireRecord& msg) {
    if (auto self = weak.lock()) self->on_scan_once_result(msg);
  };
  link_->on_scan_result = [weak](const WireRecord& msg) {
    if (auto self = weak.lock()) self->on_scan_result(msg);
  };
  link_->on_device_message = [weak](const std::optional<std::string>& mac, WireRecord& msg) {
    if (auto self = weak.lock()) self->on_device_message(mac, msg);
  };
  link_->on_device_batch = [weak](const std::optional<std::string_view>& mac, const BatchRecord& batch) {
    if (auto self = weak.lock()) self->on_device_batch(mac, batch);
  };
  link_->on_backend_info = [weak](const WireRecord& msg) {
    if (auto self = weak.lock()) self->on_backend_info(msg);
  };
  link_->on_worker_lost = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->on_worker_lost(reason);
  };
  worker_announced_.store(false);
  try {
    link_->start();
  } catch (...) {
    const std::string reason = "the radio worker did not start: " + failure_text(std::current_exception());
    Journal::e(TAG, fmt::format("{} failed: {}", caller, reason));
    set_backend("", reason);
    return false;
  }
  return true;
}

void HubCore::set_backend(const std::string& name, const std::string& error) {
  backend_name_.set(name);
  backend_error_.set(error);
  _ble_backend_name.set(name);
  _ble_backend_error.set(error);
}

// What waited for the worker ends now, and every sensor it held is disconnected for the application.
void HubCore::on_worker_lost(const std::string& reason) {
  Journal::e(TAG, fmt::format("{}: its sensors are disconnected; the next call that needs a worker starts one", reason));
  set_backend("", reason);  // until a new worker announces its own
  {
    std::lock_guard lock(scan_session_mutex_);
    is_scanning_.store(false);  // no pass can answer
  }
  end_scan_waiters();
  for (const auto& handle : registered_handles()) {
    try {
      HandleAccess::core(*handle).on_worker_lost(reason);
    } catch (...) {
      Journal::exception(TAG, "Error handling the worker's loss for " + handle->BLEDevice().Address);
    }
  }
}

template <class Apply>
void HubCore::to_registered(std::optional<std::string_view> mac, const Apply& apply) {
  if (!mac) return;
  const auto handle = registered(*mac);
  if (!handle) return;
  try {
    apply(HandleAccess::core(*handle));
  } catch (...) {
    Journal::exception(TAG, fmt::format("Error handling device message for {}", *mac));
  }
}

void HubCore::on_device_message(const std::optional<std::string>& mac, WireRecord& msg) {
  to_registered(mac, [&](HandleCore& core) { core.on_worker_message(std::move(msg)); });
}

void HubCore::on_device_batch(const std::optional<std::string_view>& mac, const BatchRecord& batch) {
  to_registered(mac, [&](HandleCore& core) { core.on_worker_batch(batch.batches, batch.stream_generation); });
}

void HubCore::on_backend_info(const WireRecord& msg) {
  const auto text_of = [&](const char* key, std::string_view fallback) {
    const auto it = msg.find(key);
    if (it == msg.end()) return std::string(fallback);
    return result_text(*it);
  };
  const std::string backend = text_of("backend", "duver");
  const std::string transport = text_of("transport", "");
  const std::string error = text_of("error", "");
  set_backend(backend, error);
  worker_announced_.store(true);
  if (!backend.empty()) Journal::controller(TAG, fmt::format("BLE backend: {} {}", backend, transport));
  if (!error.empty()) Journal::e(TAG, error);
}

// ---- registry ----

// Keyed by the canonical MAC, which is also every handle's own.
std::shared_ptr<DeviceHandle> HubCore::registered(std::string_view mac) const {
  std::lock_guard lock(profiles_lock_);
  return registered_locked(mac);
}

std::shared_ptr<DeviceHandle> HubCore::registered_locked(std::string_view mac) const {
  for (const auto& [key, handle] : device_handles_) {
    if (is_canonical_form_of(key, mac)) return handle;
  }
  return nullptr;
}

std::shared_ptr<DeviceHandle> HubCore::require(const DeviceHandle::Origin& origin, std::string_view mac) {
  const std::string key = canonical_mac(mac);
  std::lock_guard lock(profiles_lock_);
  if (auto handle = registered_locked(key)) return handle;
  auto handle = HandleAccess::create(origin, link_, environment_.handle_timings);
  device_handles_.emplace_back(key, handle);
  return handle;
}

Handles HubCore::connected_handles() const {
  Handles connected;
  std::lock_guard lock(profiles_lock_);
  for (const auto& [key, handle] : device_handles_) {
    if (is_connected_state(handle->deviceState())) connected.push_back(handle);
  }
  return connected;
}

// ---- settings and queries ----

namespace {

WireRecord controller_log_path() {
  const auto path = Journal::get_controller_log_path();
  return path ? WireRecord(*path) : WireRecord();
}

}  // namespace

// The journal's values after the change, read now; a worker started later gets them at its start.
void HubCore::forward_setting(const std::function<WireRecord()>& command, std::string_view failure) {
  if (!link_->started()) return;
  try {
    link_->send_command(command());
  } catch (...) {
    Journal::exception(TAG, failure);
  }
}

void HubCore::sync_log_dir() {
  forward_setting(
      [] {
        return WireRecord{{"type", "set_log_dir"},
                          {"dir", Journal::get_log_dir()},
                          {"enabled", Journal::is_file_output_enabled()},
                          {"controller_log_path", controller_log_path()}};
      },
      "sync log dir to subprocess failed");
}

void HubCore::sync_debug_enabled() {
  forward_setting(
      [] {
        return WireRecord{{"type", "set_debug_enabled"},
                          {"enabled", Journal::is_debug_enabled()},
                          {"controller_log_path", controller_log_path()}};
      },
      "sync debug enabled to subprocess failed");
}

std::string HubCore::check_setup_dongle() {
  Journal::controller(TAG, "getConnectedSensors called");
  if (connected_handles().empty()) return environment_.setup_check ? environment_.setup_check() : checkSetupDongle();
  // The connected sensors' dongles are in use: count them, install nothing.
  if (!environment_.detect_dongles) throw std::runtime_error("no dongle detection");
  const auto specs = environment_.detect_dongles();
  if (!specs) throw std::runtime_error("USB dongle detection failed");
  return specs->empty() ? std::string("OK") : fmt::format("OK: {}", specs->size());
}

void HubCore::set_enable_callback(DeviceHub::EnableCallback callback) {
  std::lock_guard lock(mutex_);
  enable_callback_ = std::move(callback);
}

// ---- shut-down ----

void HubCore::terminate() {
  {
    std::unique_lock lock(terminate_mutex_);
    if (terminating_thread_) {
      // Re-entered from the shut-down's own steps (a callback it runs): waiting would never end.
      if (*terminating_thread_ == std::this_thread::get_id()) return;
      terminate_done_.wait(lock, [this] { return terminate_finished_; });
      return;
    }
    terminating_thread_ = std::this_thread::get_id();
  }
  shut_down();
  {
    std::lock_guard lock(terminate_mutex_);
    terminate_finished_ = true;
  }
  terminate_done_.notify_all();
}

void HubCore::shut_down() {
  terminated_.store(true);
  Journal::controller(TAG, "terminate called");
  _terminated.store(true);
  disconnect_all_within(timings_.terminate_disconnects);
  callback_executor_.shutdown();
  end_scan_waiters();  // their time-outs stop with the timer thread
  timers_.stop();
  {
    // Under the start's lock: a start racing this one either ran before or sees the kit terminated.
    std::lock_guard lock(start_mutex_);
    link_->stop();
  }
  set_backend("", std::string(TERMINATED));  // after the link's stop: no later announcement overrides it
  join_threads();
  Terminate();
  Journal::stop();
}

std::vector<std::shared_ptr<DeviceHandle>> HubCore::registered_handles() const {
  std::vector<std::shared_ptr<DeviceHandle>> handles;
  std::lock_guard lock(profiles_lock_);
  for (const auto& entry : device_handles_) handles.push_back(entry.second);
  return handles;
}

// No callback is submitted any more: the hub keeps none of its callback threads, and every handle none
// of its callback and recovery threads. One that called terminate is left to end by itself.
void HubCore::join_threads() {
  if (!callback_executor_.shutdown_and_join(timings_.terminate_threads)) {
    Journal::w(TAG, "a callback thread of the hub did not end in time");
  }
  for (const auto& handle : registered_handles()) {
    if (!HandleAccess::core(*handle).join_threads(timings_.terminate_threads)) {
      Journal::w(TAG, fmt::format("a thread of {} did not end in time", handle->BLEDevice().Address));
    }
  }
}

// Every handle ends its work (its threads end too); every connected sensor is asked to disconnect at
// once and the wait for all of them shares one deadline. On the link's own threads or the kit loop no
// answer could arrive while waiting, so the requests go out unwaited.
void HubCore::disconnect_all_within(Duration limit) {
  const auto handles = registered_handles();
  std::vector<std::future<void>> pending;
  for (const auto& handle : handles) {
    auto done = std::make_shared<std::promise<void>>();
    pending.push_back(done->get_future());
    HandleAccess::core(*handle).destroy([done](std::exception_ptr, std::optional<bool>) { done->set_value(); });
  }
  const auto loop = kit_loop();
  if (link_->on_own_thread() || (loop && loop->in_loop_thread())) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& f : pending) f.wait_until(deadline);
}

}  // namespace sensor::detail
