// The "connect" command and its link establishment.

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/device_connections.hpp"
#include "sensor/radio_worker/failure_log.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

bool has_entry(const WireRecord& service_data, std::string_view uuid) {
  if (!service_data.is_object()) return false;
  const auto it = service_data.find(uuid);
  return it != service_data.end() && !it->is_null();
}

void warn_both(const std::string& text, const std::string& mac) {
  Journal::w(RADIO_WORKER_TAG, text, mac);
  Journal::controller(RADIO_WORKER_TAG, text);
}

bool reconnect_command(const WireRecord& cmd) { return command_field(cmd, "_is_reconnect") == true; }

}  // namespace

void DeviceConnections::Attempt::end_capture_unless_entered() noexcept {
  const auto link = kavrin();
  if (entered.load() || !link) return;
  try {
    link->finalize_trace_store();
  } catch (...) {
    Journal::w(RADIO_WORKER_TAG,
               "the capture of an attempt that did not enter could not be ended: " + detail::failure_text(std::current_exception()),
               mac);
  }
}

std::shared_ptr<kavrin::Kavrin> DeviceConnections::Attempt::kavrin() const {
  std::lock_guard lock(mutex_);
  return kavrin_;
}

LinkSlot DeviceConnections::Attempt::slot() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

void DeviceConnections::Attempt::set_link(std::shared_ptr<kavrin::Kavrin> k, LinkSlot s) {
  std::lock_guard lock(mutex_);
  kavrin_ = std::move(k);
  slot_ = std::move(s);
}

void DeviceConnections::Attempt::set_sequence(TaskHandle task) {
  std::lock_guard lock(mutex_);
  sequence_ = std::move(task);
  if (given_up_) sequence_.cancel();
}

void DeviceConnections::Attempt::give_up() {
  std::lock_guard lock(mutex_);
  given_up_ = true;
  sequence_.cancel();
}

bool DeviceConnections::Attempt::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

void DeviceConnections::Attempt::take_over(std::vector<WireRecord> callers) {
  std::lock_guard lock(mutex_);
  callers_.insert(callers_.end(), std::make_move_iterator(callers.begin()), std::make_move_iterator(callers.end()));
}

std::vector<WireRecord> DeviceConnections::Attempt::take_callers() const {
  std::lock_guard lock(mutex_);
  return std::exchange(callers_, {});
}

void DeviceConnections::answer(const Attempt& attempt, bool success, WireRecord result, const WireRecord& extra) {
  const bool own = attempt.claim_answer();
  if (own) answer(attempt.cmd, success, result, extra);
  // The reconnect's command is a copy of the last connect's, often of the very one it took over: that
  // one is answered once.
  for (const auto& caller : attempt.take_callers())
    if (!own || command_field(caller, "cmd_id") != command_field(attempt.cmd, "cmd_id")) answer(caller, success, result, extra);
}

void DeviceConnections::refuse_taken_over(const Attempt& attempt) {
  for (const auto& caller : attempt.take_callers()) answer(caller, false, "Connection failed");
}

// ---- the command, on the main loop ----

asio::awaitable<void> DeviceConnections::connect(WireRecord cmd) {
  const std::string mac = text_field(cmd, "device_mac");
  Journal::register_profile(mac);
  if (const WireRecord path = command_field(cmd, "profile_log_path"); path.is_string() && !path.empty())
    Journal::enable_profile_log(mac, path.get<std::string>());
  if (worker_.devices().connected(mac)) {
    answer(cmd, true, true);
    co_return;
  }
  worker_.loops().ensure_device_loops(mac);
  const auto protocol_loop = worker_.loops().kavrin_loop();
  const auto attempt = std::make_shared<Attempt>(std::move(cmd), mac, next_epoch(mac));
  // The raised epoch has made the device's running connects stale: their callers hear it now, or, when
  // this is an automatic reconnect, as it ends.
  end_running_connects(mac, "overtaken by a newer connect", "Connect overtaken by a newer connect", attempt.get());
  // Known while it runs, so a newer connect or the application's disconnect can answer it at once.
  struct Running {
    DeviceConnections& self;
    std::multimap<std::string, std::weak_ptr<Attempt>>::iterator at;
    ~Running() {
      std::lock_guard lock(self.state_mutex_);
      self.attempts_.erase(at);
    }
  };
  const Running running{*this, [&] {
                          std::lock_guard lock(state_mutex_);
                          return attempts_.emplace(mac, attempt);
                        }()};
  std::exception_ptr failure;
  try {
    auto sequence = co_await dispatch(*protocol_loop, with_timeout(_do_connect_inner(attempt), timings_.connect));
    attempt->set_sequence(sequence.task());
    co_await sequence.wait(reported_bound(timings_.connect));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled from outside (a reconnect attempt given up): the cancellation passes on; the attempt's
  // own link has gone with its sequence, or goes when the raised epoch finds it.
  bool passes_on = false;
  if (failure && is_cancellation(failure))
    passes_on = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  // Given up by what overtook it, which has answered it: the sequence gave back what it held.
  const bool given_up = failure && is_cancellation(failure) && attempt->given_up();
  if (failure && !passes_on && !given_up) co_await connect_failed(*attempt, failure);
  // A reconnect that ended without an answer (its link gone in its settle, forced to fail by its
  // watchdog) reached no link for the connects it took over.
  refuse_taken_over(*attempt);
  if (passes_on) std::rethrow_exception(failure);
}

void DeviceConnections::end_running_connects(const std::string& mac, std::string_view why, std::string_view result,
                                             Attempt* successor) {
  std::vector<std::shared_ptr<Attempt>> running;
  {
    std::lock_guard lock(state_mutex_);
    const auto [from, to] = attempts_.equal_range(mac);
    for (auto it = from; it != to; ++it)
      if (auto a = it->second.lock()) running.push_back(std::move(a));
  }
  const bool reconnect_takes_over = successor && reconnect_command(successor->cmd);
  for (const auto& attempt : running) {
    // An automatic reconnect has no caller of its own waiting for it, only those it took over.
    std::vector<WireRecord> callers = attempt->take_callers();
    if (!reconnect_command(attempt->cmd) && attempt->claim_answer()) {
      callers.push_back(attempt->cmd);
      // Its link attempt would hold the dongle until its own time-out.
      attempt->give_up();
    }
    if (callers.empty()) continue;
    if (reconnect_takes_over) {
      Journal::i(RADIO_WORKER_TAG, "connect taken over by the automatic reconnect: " + mac, mac);
      successor->take_over(std::move(callers));
      continue;
    }
    Journal::i(RADIO_WORKER_TAG, fmt::format("connect {}: {}", why, mac), mac);
    for (const auto& caller : callers) answer(caller, false, std::string(result));
  }
}

asio::awaitable<void> DeviceConnections::connect_failed(const Attempt& attempt, const std::exception_ptr& failure) {
  const std::string& mac = attempt.mac;
  std::string result;
  std::string cleanup_line;
  if (is_timeout(failure)) {
    Journal::e(RADIO_WORKER_TAG, "_do_connect timeout: " + mac, mac);
    Journal::controller(RADIO_WORKER_TAG, fmt::format("connect timeout ({}s): {}", py_float(seconds(timings_.connect)), mac));
    {
      std::lock_guard lock(state_mutex_);
      if (auto& epoch = epochs_[mac]; epoch == attempt.epoch) ++epoch;
    }
    result = "Connect timeout";
    cleanup_line = "cleanup after connect timeout failed: ";
  } else if (is_cancellation(failure)) {
    Journal::w(RADIO_WORKER_TAG, "_do_connect inner cancelled (link lost mid-connect): " + mac, mac);
    Journal::controller(RADIO_WORKER_TAG, "connect cancelled (link lost mid-connect): " + mac);
    result = "Connect cancelled (link lost mid-connect)";
    cleanup_line = "cleanup after connect cancel failed: ";
  } else {
    log_exception("_do_connect failed: " + mac, failure, mac);
    result = detail::failure_text(failure);
    cleanup_line = "cleanup after connect failure failed: ";
  }
  std::exception_ptr teardown_failure;
  try {
    co_await tear_down_attempt(attempt);
  } catch (...) {
    teardown_failure = std::current_exception();
  }
  if (teardown_failure) {
    if (is_cancellation(teardown_failure)) std::rethrow_exception(teardown_failure);
    log_exception(cleanup_line + mac, teardown_failure, mac);
  }
  answer(attempt, false, result);
}

// ---- the sequence, on the protocol loop ----

asio::awaitable<void> DeviceConnections::_do_connect_inner(std::shared_ptr<Attempt> attempt) {
  const WireRecord& cmd = attempt->cmd;
  const std::string& mac = attempt->mac;
  const std::string address = text_field(cmd, "device_address");
  const bool is_reconnect = reconnect_command(cmd);
  if (!reconnect_.note_connect(mac, cmd, is_reconnect)) {
    const std::string line = "reconnect connect dropped, reconnect cancelled: " + mac;
    Journal::i(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
    // The disconnect that ended the reconnect made this connect stale and answers for the device.
    if (current(*attempt)) answer(*attempt, false, "Reconnect cancelled");
    co_return;
  }

  const auto command_loop = worker_.loops().command_loop(mac);
  const auto data_loop = worker_.loops().data_loop(mac);
  if (!command_loop || !data_loop || command_loop->closed() || data_loop->closed()) {
    Journal::w(RADIO_WORKER_TAG, "connect failed fast: event loops not initialized: " + mac, mac);
    answer(*attempt, false, "Event loops not initialized");
    co_return;
  }
  // First: a sensor no scan has seen carries no service data either, and its absence is the reason.
  auto device = worker_.scanned().find(mac, address);
  if (!device) {
    Journal::w(RADIO_WORKER_TAG, "connect failed fast: device not found in scanned devices: " + mac, mac);
    answer(*attempt, false, "Device not found in scanned devices");
    co_return;
  }
  const auto family = family_of(command_field(cmd, "service_data"));
  if (!family) {
    Journal::w(RADIO_WORKER_TAG, "connect failed fast: invalid device service uuid: " + mac, mac);
    answer(*attempt, false, "Invalid device service uuid");
    co_return;
  }
  co_await wait_for_cleanup(mac);
  co_await link_and_enter(attempt, std::move(*device), *family, command_loop, data_loop);
}

asio::awaitable<void> DeviceConnections::link_and_enter(std::shared_ptr<Attempt> attempt, duver::DeviceRecord device,
                                                        const Family& family, std::shared_ptr<EventLoop> command_loop,
                                                        std::shared_ptr<EventLoop> data_loop) {
  const std::string& mac = attempt->mac;
  LinkSlot slot;
  std::exception_ptr no_slot;
  try {
    slot = co_await slots_->acquire(mac);
  } catch (...) {
    no_slot = std::current_exception();
  }
  if (no_slot) {
    if (is_cancellation(no_slot)) std::rethrow_exception(no_slot);
    try {
      std::rethrow_exception(no_slot);
    } catch (const LinkSlotRefused& refused) {
      warn_both(refused.log_line, mac);
    } catch (...) {
      warn_both(fmt::format("connect failed fast: {}: {}", detail::failure_text(no_slot), mac), mac);
    }
    answer(*attempt, false, detail::failure_text(no_slot));
    co_return;
  }

  auto raw_queue = std::make_shared<RawQueue>(DUVER_RESULT_QUEUE_MAXSIZE);
  std::exception_ptr failure;
  bool up = false;
  try {
    kavrin::CaptureOptions capture;
    // A capture that stops recording or cannot be exported is a loss the application must hear of, not
    // only the log.
    const auto tell = [&publisher = worker_.publisher(), mac](const std::string& message) {
      publisher.publish("error", {{"device_mac", mac}, {"message", message}});
    };
    capture.on_write_failure = [tell](const std::string& reason) { tell("Capture stopped: " + reason); };
    capture.on_export_failure = tell;
    attempt->set_link(std::make_shared<kavrin::Kavrin>(worker_.radio(), device, family.cmd_char, family.data_char,
                                                       family.universal_stream, *command_loop, *slot.protocol_loop,
                                                       family.chip_type, slot.client_options, mac, timings_.kavrin,
                                                       std::move(capture)),
                      slot);
    up = co_await bring_link_up(*attempt, raw_queue);
  } catch (...) {
    failure = std::current_exception();
  }
  if (up) {
    // From here on the link is up: whatever ends the attempt early takes it down again.
    try {
      if (co_await enter_device(attempt, raw_queue, command_loop, data_loop)) co_await announce_ready(*attempt, family);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await asio::this_coro::throw_if_cancelled(false);
      try {
        co_await tear_down_attempt(*attempt);
      } catch (...) {
        log_exception("Unexpected error", std::current_exception(), mac);
      }
      co_await asio::this_coro::throw_if_cancelled(true);
    }
  }
  // Whichever way it ended (answered, stale, cancelled, failed), an attempt that did not enter the
  // device keeps neither its dongle nor its capture.
  if (!attempt->entered) {
    slots_->give_back(mac, slot);
    attempt->end_capture_unless_entered();
  }
  if (failure) std::rethrow_exception(failure);
}

std::optional<DeviceConnections::Family> DeviceConnections::family_of(const WireRecord& service_data) {
  if (has_entry(service_data, SERVICE_GUID))
    return Family{BLEChipType::QRV, std::string(QRV_CMD_NOTIFY_CHAR_UUID), std::string(QRV_DATA_NOTIFY_CHAR_UUID), false};
  if (has_entry(service_data, RFSTAR_SERVICE_GUID))
    return Family{BLEChipType::RFSTAR, std::string(RFSTAR_CMD_UUID), std::string(RFSTAR_DATA_UUID), true};
  return std::nullopt;
}

asio::awaitable<void> DeviceConnections::wait_for_cleanup(const std::string& mac) {
  const auto lock = worker_.loops().cleanup_lock(mac);
  if (!lock || !lock->is_locked()) co_return;
  const std::string line = "connect waits for in-flight cleanup: " + mac;
  Journal::i(RADIO_WORKER_TAG, line, mac);
  Journal::controller(RADIO_WORKER_TAG, line);
  const auto deadline = std::chrono::steady_clock::now() + timings_.cleanup_wait;
  while (lock->is_locked()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Journal::w(RADIO_WORKER_TAG, fmt::format("connect cleanup wait timeout ({:g}s), proceeding: {}", seconds(timings_.cleanup_wait), mac),
                 mac);
      co_return;
    }
    co_await sleep_for(timings_.cleanup_poll);
  }
}

asio::awaitable<bool> DeviceConnections::bring_link_up(const Attempt& attempt, std::shared_ptr<RawQueue> raw_queue) {
  const std::string& mac = attempt.mac;
  const auto kavrin = attempt.kavrin();
  const auto started = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    co_await kavrin->connect(handle_disconnect(mac, kavrin), std::move(raw_queue));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    Journal::d(RADIO_WORKER_TAG, fmt::format("kavrin.connect returned: {} ({}ms)", mac, std::llround(elapsed.count())), mac);
    slots_->linked(mac);
    co_return true;
  }
  // A cancelled connect has taken its link down itself.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log_exception("kavrin.connect failed: " + mac, failure, mac);
  // A stale attempt has been answered by whatever overtook it.
  if (current(attempt)) answer(attempt, false, detail::failure_text(failure));
  co_return false;
}

asio::awaitable<bool> DeviceConnections::enter_device(const std::shared_ptr<Attempt>& attempt, std::shared_ptr<RawQueue> raw_queue,
                                                      std::shared_ptr<EventLoop> command_loop,
                                                      std::shared_ptr<EventLoop> data_loop) {
  const std::string& mac = attempt->mac;
  const auto kavrin = attempt->kavrin();
  const auto lock = worker_.loops().cleanup_lock(mac);
  if (!lock) {  // the worker is shutting down the device's loops
    co_await tear_down_attempt(*attempt);
    answer(*attempt, false, "Event loops not initialized");
    co_return false;
  }
  // Entering waits for a clean-up of the device that runs, but not for ever.
  AsyncMutex::Guard guard;
  std::exception_ptr lock_failure;
  try {
    guard = co_await with_timeout(lock->lock(), timings_.cleanup_wait);
  } catch (...) {
    lock_failure = std::current_exception();
  }
  if (lock_failure) {
    if (!is_timeout(lock_failure)) std::rethrow_exception(lock_failure);
    warn_both("connect failed: cleanup still running: " + mac, mac);
    co_await tear_down_attempt(*attempt);
    answer(*attempt, false, "Device cleanup still running");
    co_return false;
  }
  const auto client = kavrin->client();
  if (!client || !client->is_connected()) {
    guard.release();
    if (current(*attempt)) answer(*attempt, false, "Connection failed");
    co_return false;
  }
  if (!current(*attempt)) {
    guard.release();
    Journal::w(RADIO_WORKER_TAG, "Stale connect completed for " + mac + ", tearing down", mac);
    co_await drop_link(kavrin);
    co_return false;
  }
  ConnectedDevice device{.command_loop = std::move(command_loop),
                         .data_loop = std::move(data_loop),
                         .protocol_loop = attempt->slot().protocol_loop,
                         .kavrin = kavrin,
                         .raw_queue = std::move(raw_queue)};
  worker_.devices().enter(mac, device);
  attempt->entered = true;
  set_state(mac, "Connected");
  reconnect_.note_link_up(mac);
  worker_.devices().set_data_ctx(mac, make_data_ctx(mac, device));
  attach_link_param_listener(mac, *kavrin);
  guard.release();

  // The link may have gone, or a newer connect or the application's disconnect may have come, while
  // the device was being entered: this attempt takes down what it entered.
  if (!current(*attempt)) {
    co_await tear_down_attempt(*attempt);
    co_return false;
  }
  if (!holds_live_link(*attempt)) {
    co_await tear_down_attempt(*attempt);
    answer(*attempt, false, "Connection failed");
    co_return false;
  }
  if (StreamHandlers* streams = worker_.streams()) streams->start_data_pump(mac);
  worker_.publisher().publish("state_changed", {{"device_mac", mac}, {"state", "Connected"}});
  co_return true;
}

asio::awaitable<void> DeviceConnections::announce_ready(const Attempt& attempt, const Family& family) {
  const std::string& mac = attempt.mac;
  if (reconnect_command(attempt.cmd)) {
    Journal::d(RADIO_WORKER_TAG, fmt::format("reconnect settle {}s before Ready: {}", py_float(seconds(timings_.reconnect_settle)), mac),
               mac);
    co_await sleep_for(timings_.reconnect_settle);
    if (!current(attempt)) {
      co_await tear_down_attempt(attempt);
      co_return;
    }
    if (!holds_live_link(attempt) || device_state(mac) != "Connected") {
      const std::string line = "reconnect settle aborted, device gone: " + mac;
      Journal::i(RADIO_WORKER_TAG, line, mac);
      Journal::controller(RADIO_WORKER_TAG, line);
      co_return;
    }
  }
  worker_.publisher().publish("state_changed", {{"device_mac", mac}, {"state", "Ready"}});
  Journal::d(RADIO_WORKER_TAG, "connect success, publishing result: " + mac, mac);
  answer(attempt, true, true, {{"chip_type", static_cast<int>(family.chip_type)}});
}

std::shared_ptr<DeviceHandleDataCtx> DeviceConnections::make_data_ctx(const std::string& mac,
                                                                      const ConnectedDevice& device) {
  DataCtxOptions options;
  options.kavrin = device.kavrin;
  options.on_reconnect_request = [this, mac] { reconnect_._schedule_reconnect(mac); };
  // The handle counts the stream off with the worker, and the application hears why.
  options.on_stream_lost = [&publisher = worker_.publisher(), mac](const std::string& reason) {
    publisher.publish("error", {{"device_mac", mac}, {"message", reason}, {"stream_ended", true}});
  };
  options.timings = timings_.data_ctx;
  auto ctx = DeviceHandleDataCtx::create(mac, device.raw_queue, *device.data_loop, std::move(options));
  ctx->on_device_info_changed = [&publisher = worker_.publisher(), mac](const nlohmann::ordered_json& fields) {
    publisher.publish("device_info_update", {{"device_mac", mac}, {"fields", fields}});
  };
  return ctx;
}

// Later changes of the link's parameters reach the application as device information; back ends
// without a host-stack connection never report any.
void DeviceConnections::attach_link_param_listener(const std::string& mac, kavrin::Kavrin& kavrin) {
  const auto client = kavrin.client();
  if (!client) return;
  // The client calls its own listener: the plain pointer cannot outlive it.
  const duver::Client* reporter = client.get();
  client->on_connection_parameters_update(
      [&publisher = worker_.publisher(), mac, reporter](const duver::ConnectionParameters& params) {
        try {
          Journal::i(RADIO_WORKER_TAG,
                     fmt::format("connection parameters updated: interval={}ms, latency={}, timeout={}ms",
                                 py_float(params.interval_ms), params.peripheral_latency, params.supervision_timeout_ms),
                     mac);
          WireRecord fields = {{"ConnectionIntervalMs", params.interval_ms},
                               {"PeripheralLatency", params.peripheral_latency},
                               {"SupervisionTimeoutMs", params.supervision_timeout_ms}};
          int mtu = 0;
          try {
            mtu = reporter->mtu_size();
          } catch (...) {
            mtu = 0;
          }
          if (mtu > 0) fields["MTUSize"] = mtu;
          publisher.publish("device_info_update", {{"device_mac", mac}, {"fields", std::move(fields)}});
        } catch (...) {
          // A report that cannot be made is dropped; the next update reports afresh.
        }
      });
}

// ---- tearing an attempt down ----

bool DeviceConnections::holds_live_link(const Attempt& attempt) const {
  const auto kavrin = attempt.kavrin();
  if (!kavrin || worker_.devices().kavrin(attempt.mac) != kavrin) return false;
  const auto client = kavrin->client();
  return client && client->is_connected();
}

asio::awaitable<void> DeviceConnections::tear_down_attempt(const Attempt& attempt) {
  const auto kavrin = attempt.kavrin();
  if (!kavrin) co_return;
  if (worker_.devices().kavrin(attempt.mac) == kavrin) {
    co_await _cleanup_device(attempt.mac, CleanupKind::failed_connect, kavrin);
    co_return;
  }
  co_await drop_link(kavrin);
  slots_->give_back(attempt.mac, attempt.slot());
}

asio::awaitable<void> DeviceConnections::drop_link(std::shared_ptr<kavrin::Kavrin> kavrin) {
  std::exception_ptr failure;
  if (const auto client = kavrin->client(); client && client->is_connected()) {
    try {
      co_await with_timeout(kavrin->disconnect(), timings_.attempt_disconnect);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // No clean-up ever ends the capture of a link that was not entered: without this its temporary file
  // stayed behind for good.
  kavrin->finalize_trace_store();
  // An attempt's link that will not go down in time is left to the library: nothing is entered for it.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
}

}  // namespace sensor
