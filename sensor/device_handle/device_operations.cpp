// The coroutines behind the public operations, run on the kit loop: each sends one worker command
// (or two) and turns the answer into the operation's result.

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/hex_text.hpp"
#include "sensor/toolbox/path_text.hpp"

namespace sensor::detail {
namespace {

// Command fields, built outside coroutines (see init_op).
WireRecord init_fields(int package_sample_count, int power_refresh_interval) {
  return {{"package_sample_count", package_sample_count}, {"power_refresh_interval", power_refresh_interval}};
}
WireRecord connect_fields(const HandleIdentity& id) {
  WireRecord service_data = WireRecord::object();
  for (const auto& [uuid, bytes] : id.service_data) service_data[uuid] = hex_lower(bytes);
  return {{"device_address", id.address}, {"name", id.name}, {"service_data", service_data}};
}
WireRecord single_field(const char* key, const std::string& value) { return {{key, value}}; }
WireRecord param_fields(const std::string& key, const std::string& value) { return {{"key", key}, {"value", value}}; }

bool succeeded(const std::optional<WireRecord>& reply) {
  if (!reply) return false;
  const auto it = reply->find("success");
  return it != reply->end() && it->is_boolean() && it->get<bool>();
}

// The reply's "result" in its text form, `absent` when it has none.
std::string reply_text(const WireRecord& reply, std::string_view absent) {
  const auto it = reply.find("result");
  return it == reply.end() ? std::string(absent) : result_text(*it);
}

// The answer refusing the value of a path key that cannot name a path, in that key's own failure text;
// nothing for any other key or value.
std::optional<std::string> path_param_refusal(const std::string& key, const std::string& value) {
  const auto why = path_text_refusal(value);
  if (!why) return std::nullopt;
  if (key == "DEBUG_LOG_PATH") return fmt::format("Error: cannot create profile log file {}: {}", printable_text(value), *why);
  if (key == "DEBUG_BLE_DATA_PATH") return fmt::format("Error: cannot export captures to {}: {}", printable_text(value), *why);
  return std::nullopt;
}

}  // namespace

std::string HandleCore::default_path_prefix() const {
  // The name comes over the air: the journal reduces it to a plain file name part, and the MAC keeps
  // two sensors with the same name (or none) apart. The name is cut so that the MAC always fits.
  constexpr std::size_t NAME_BYTES = 40;
  const std::string prefix = name().substr(0, NAME_BYTES);
  return prefix.empty() ? identity_.mac : prefix + "_" + identity_.mac;
}

asio::awaitable<bool> HandleCore::connect_op() {
  if (_terminated.load()) co_return false;
  if (is_connected_state(state())) co_return true;
  if (link_ && !link_->started()) {
    // Only a scan starts the worker, and only its scans make a sensor connectable.
    fail_connect("no radio worker runs yet: scan first");
    co_return false;
  }
  set_device_state(DeviceStateEx::Connecting);
  const std::uint64_t operation = connect_operation_.fetch_add(1) + 1;

  WireRecord fields = connect_fields(identity());
  if (Journal::is_debug_enabled() && Journal::is_file_output_enabled()) {
    auto path = Journal::get_profile_log_path(identity_.mac);
    if (!path) path = Journal::get_default_profile_log_path(default_path_prefix());
    // The connect goes on without the device's log; the application hears which one and why.
    std::string failure;
    if (const auto opened = Journal::enable_profile_log(identity_.mac, *path, &failure))
      fields["profile_log_path"] = *opened;
    else
      report_error("Device log not opened: " + failure);
  }
  const auto reply = co_await send_cmd_async(command("connect", fields), reply_wait(timings_.connect));
  const bool connected = succeeded(reply);
  // A connect overtaken by a newer one of this handle leaves the state, and the telling, to that one.
  if (connected || connect_operation_.load() != operation) co_return connected;
  try {
    if (!reply && worker_gone()) {
      // Told as every sensor the worker held is, and once: the intake may be telling it too.
      on_worker_lost(std::string(WorkerLink::WORKER_GONE));
    } else if (state() == DeviceStateEx::Connecting) {
      // Refused, or never asked: the worker publishes nothing more for this connect.
      set_device_state(DeviceStateEx::Disconnected);
    }
  } catch (const std::exception&) {
    // the failing state callback is logged; the connect's answer stands
  }
  // A refusal's reason is the application's to hear, not only the log's; a worker without a back end
  // refuses every connect, and why it has none says more.
  if (reply) {
    const std::string no_backend = _ble_backend_error.get();
    fail_connect(no_backend.empty() ? reply_text(*reply, "refused without a reason") : no_backend);
  }
  co_return false;
}

std::string HandleCore::unanswered(std::string_view otherwise) const {
  return worker_gone() ? fmt::format("Error: {}", WorkerLink::WORKER_GONE) : std::string(otherwise);
}

void HandleCore::fail_connect(const std::string& reason) {
  log_.e(TAG, fmt::format("connect failed: {}: {}", reason, identity_.mac));
  report_error(reason);
}

asio::awaitable<bool> HandleCore::disconnect_op() {
  resume_pending.store(false);
  // First, so that a link that dies during the steps below is not reconnected by the worker.
  post_command(command("cancel_reconnect"));
  const DeviceStateEx s = state();
  if (!is_connected_state(s)) {
    log_.i(TAG, fmt::format("disconnect: already {}, forwarding intent only: {}", to_string(s), identity_.mac));
    post_command(command("disconnect"));
    co_return true;
  }
  if (is_data_transfering()) co_await stop_op();
  co_await send_cmd_async(command("disconnect"), reply_wait(timings_.command));
  has_inited.store(false);
  set_data_transfering(false);
  co_return true;
}

void HandleCore::refuse(std::string_view operation, std::string_view reason) {
  log_.e(TAG, fmt::format("{} refused: {}: {}", operation, reason, identity_.mac));
  report_error(fmt::format("{} refused: {}", operation, reason));
}

asio::awaitable<bool> HandleCore::init_op(int package_sample_count, int power_refresh_interval) {
  if (!is_ready()) {
    refuse("init", "Please connect first");
    co_return false;
  }
  // Built apart from the co_await: g++ 12 miscompiles braced lists inside an awaited expression.
  WireRecord cmd = command("init", init_fields(package_sample_count, power_refresh_interval));
  const auto reply = co_await send_cmd_async(std::move(cmd), reply_wait(timings_.init));
  if (!succeeded(reply)) {
    // A recovery's init is the recovery's to tell, when it gives up.
    if (resume_pending.load()) {
      force_recovery_link_drop("init failed during recovery");
    } else if (reply) {
      refuse("init", reply_text(*reply, "refused without a reason"));
    }
    co_return false;
  }
  std::shared_ptr<const DeviceInfo> info;
  if (const auto it = reply->find("device_info"); it != reply->end()) {
    try {
      if (auto record = device_info_from_wire(*it)) info = std::make_shared<const DeviceInfo>(std::move(*record));
    } catch (const std::invalid_argument& e) {
      log_.w(TAG, fmt::format("init: device information refused: {} {}", identity_.mac, e.what()));
    }
  }
  has_inited.store(true);
  {
    std::lock_guard lock(mutex_);
    device_info_ = std::move(info);
    last_init_args_ = std::pair{package_sample_count, power_refresh_interval};
  }
  co_return true;
}

asio::awaitable<bool> HandleCore::start_op() {
  if (!is_ready() || !has_inited.load()) {
    refuse("startDataNotification", is_ready() ? "Not initialized" : "Please connect first");
    co_return false;
  }
  const auto operation = begin_stream_start();
  // Whatever ends this start, the hold it may still have ends with it.
  std::string_view outcome = "abandoned";
  struct EndHold {
    HandleCore& core;
    const std::uint64_t operation;
    const std::string_view& outcome;
    ~EndHold() { core.end_start_hold(outcome, operation); }
  } const end_hold{*this, operation, outcome};
  const auto sent = std::chrono::steady_clock::now();
  // Awaited as long as the worker may take, even after the caller's bound: a late confirmation is
  // applied, or the handle would drop every batch of a stream that runs.
  const auto reply = co_await send_cmd_async(command("start_notification"), timings_.start_reply);
  if (succeeded(reply)) {
    outcome = "not applied";
    co_return confirm_stream_start(operation, stream_generation_in(*reply, "stream_generation"));
  }
  outcome = reply ? "refused" : "unanswered";
  // A worker silent past the caller's bound did not refuse: the stuck check covers that case.
  const bool silent = !reply && std::chrono::steady_clock::now() - sent >= timings_.command;
  if (resume_pending.load()) {
    if (!silent) force_recovery_link_drop("startDataNotification failed during recovery");
  } else if (reply) {
    refuse("startDataNotification", reply_text(*reply, "refused without a reason"));
  }
  co_return false;
}

asio::awaitable<bool> HandleCore::stop_op() {
  resume_pending.store(false);  // a stop always ends a pending recovery, even a refused one
  if (!is_ready() || !has_inited.load()) co_return false;
  const auto operation = begin_stream_stop();
  // Awaited to the end of the reply wait, even after the caller's bound: a stop the worker made just
  // before its deadline is applied.
  const auto reply = co_await send_cmd_async(command("stop_notification"), reply_wait(timings_.command));
  co_return succeeded(reply) && confirm_stream_stop(operation, stream_end_in(*reply));
}

std::uint64_t HandleCore::begin_stream_start() {
  ready_data_thread();
  const auto operation = next_stream_operation();
  std::lock_guard lock(start_hold_mutex_);
  // What an earlier start still holds stays: its stream may be the one this start's answer names.
  start_hold_owner_.store(operation);
  return operation;
}

std::uint64_t HandleCore::begin_stream_stop() {
  const auto operation = next_stream_operation();
  end_start_hold("overtaken by a stop");
  return operation;
}

bool HandleCore::confirm_stream_start(std::uint64_t operation, std::uint64_t stream_generation) {
  if (!is_latest_stream_operation(operation)) return late_stream_answer("start");
  apply_start_notification_success(stream_generation);
  return true;
}

bool HandleCore::confirm_stream_stop(std::uint64_t operation, StreamEnd ended) {
  if (!is_latest_stream_operation(operation)) return late_stream_answer("stop");
  apply_stop_notification_success(ended);
  return true;
}

bool HandleCore::late_stream_answer(std::string_view what) const {
  log_.w(TAG, fmt::format("{} confirmed after a later start or stop, not applied: {}", what, identity_.mac));
  return false;
}

void HandleCore::apply_start_notification_success(std::uint64_t stream_generation) {
  std::uint64_t abandoned = 0;
  std::uint64_t lost = 0;  // of the application's streams, for want of room in the hold
  {
    // Batches of the new stream that came before this answer go first; later ones wait for the lock.
    std::lock_guard lock(start_hold_mutex_);
    set_data_transfering(true);
    stream_generation_.store(stream_generation);
    note_app_stream(stream_generation);
    for (auto& held : start_held_) {
      if (is_abandoned(held.stream_generation)) {
        ++abandoned;
        give_back_batch(std::move(held.batch));
      } else {
        submit_data(std::move(held.batch), held.stream_generation);
      }
    }
    for (const auto& [generation, count] : std::exchange(start_hold_overflow_, {})) {
      (is_abandoned(generation) ? abandoned : lost) += count;
    }
    start_held_.clear();
    start_hold_owner_.store(0);
  }
  if (abandoned > 0) {
    log_.w(TAG, fmt::format("start of {} confirmed: {} sample message(s) of abandoned start attempts dropped",
                            identity_.mac, abandoned));
  }
  if (lost > 0) {
    const std::string text =
        fmt::format("stream start answered late: {} sample message(s) dropped while the start awaited its answer", lost);
    log_.w(TAG, fmt::format("{}: {}", identity_.mac, text));
    report_error(text);
  }
  resume_pending.store(false);
  recovery_link_drops_.store(0);
}

void HandleCore::apply_stop_notification_success(StreamEnd ended) {
  end_start_hold("overtaken by a stop");
  // Before the streaming flag goes: the intake takes the stream's last batches from then on. A stop of a
  // sensor that was not streaming names none, and leaves an earlier stop's last batches deliverable.
  if (ended.generation != 0) set_ended_stream(ended);
  set_data_transfering(false);
}

asio::awaitable<int> HandleCore::battery_op() {
  if (!is_ready() || !has_inited.load()) co_return -1;
  const auto reply = co_await send_cmd_async(command("get_battery"), reply_wait(timings_.command));
  if (!succeeded(reply)) co_return -1;
  // The cached level follows through the "power_changed" the worker publishes for this reading.
  const auto it = reply->find("result");
  if (it == reply->end() || !it->is_number_integer()) co_return -1;
  const auto level = it->get<long long>();
  co_return level < std::numeric_limits<int>::min() || level > std::numeric_limits<int>::max() ? -1
                                                                                                : static_cast<int>(level);
}

asio::awaitable<std::string> HandleCore::get_param_op(std::string key) {
  if (!is_ready()) co_return "Error: Please connect first";
  // The device's log is this process's own: answered here, whatever the worker knows.
  if (key == "DEBUG_LOG_PATH") co_return Journal::get_profile_log_path(identity_.mac).value_or("");
  WireRecord cmd = command("get_param", single_field("key", key));
  const auto reply = co_await send_cmd_async(std::move(cmd), reply_wait(timings_.command));
  if (!reply) co_return unanswered("Error: Timeout");
  co_return reply_text(*reply, "Error: Unknown error");
}

std::optional<std::string> HandleCore::local_param_value(const std::string& key, const std::string& value,
                                                         std::string& log_failure) {
  if (key == "DEBUG_LOG_PATH") {
    if (value == "False" || value.empty()) {
      Journal::disable_profile_log(identity_.mac);
      return value;
    }
    if (value != "True") {
      Journal::enable_profile_log(identity_.mac, value, &log_failure);
      return value;
    }
    if (!Journal::is_file_output_enabled()) return std::nullopt;
    const std::string path =
        Journal::get_profile_log_path(identity_.mac).value_or(Journal::get_default_profile_log_path(default_path_prefix()));
    Journal::enable_profile_log(identity_.mac, path, &log_failure);
    return path;
  }
  if (key == "DEBUG_BLE_DATA_PATH" && value == "True") {
    if (!Journal::is_file_output_enabled()) return std::nullopt;
    return Journal::get_default_bin_path(default_path_prefix());
  }
  return value;
}

asio::awaitable<std::string> HandleCore::set_param_op(std::string key, std::string value) {
  if (!is_ready()) co_return "Error: Please connect first";
  // Refused here, before the device's log or the worker sees it.
  if (auto refused = path_param_refusal(key, value)) co_return std::move(*refused);
  std::string log_failure;
  const auto sent_value = local_param_value(key, value, log_failure);
  if (!sent_value) co_return "Error: SDK file output disabled";
  WireRecord cmd = command("set_param", param_fields(key, *sent_value));
  const auto reply = co_await send_cmd_async(std::move(cmd), reply_wait(timings_.command));
  // The device's log in this process is the one getParam names: not open here, the setting failed.
  if (!log_failure.empty()) co_return "Error: cannot create profile log file " + log_failure;
  if (!reply) co_return unanswered("Error: Timeout");
  const std::string result = reply_text(*reply, "Error: Unknown error");
  // The worker's own test: a device-side failure ("ERROR: ...") still changed the setting.
  if (!result.starts_with("Error")) save_param(key, *sent_value);
  co_return result;
}

asio::awaitable<std::string> HandleCore::feature_command(std::string_view type, WireRecord fields) {
  if (!is_ready()) co_return "Error: Please connect first";
  if (!has_inited.load()) co_return "Error: Not initialized";
  const auto reply = co_await send_cmd_async(command(type, fields), reply_wait(timings_.command));
  if (!reply) co_return "Error: Unknown error";
  co_return reply_text(*reply, succeeded(reply) ? "OK" : "Error: Unknown error");
}

asio::awaitable<std::string> HandleCore::set_tavelo_app_control(bool open, bool close, bool stop) {
  return feature_command("set_tavelo_app_control", {{"open", open}, {"close", close}, {"stop", stop}});
}

asio::awaitable<std::string> HandleCore::set_tavelo_mode(int mode) {
  return feature_command("set_tavelo_mode", {{"mode", mode}});
}

}  // namespace sensor::detail
