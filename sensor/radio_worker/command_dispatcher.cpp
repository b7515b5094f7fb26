/*
 * Routes each command through a fixed name table to a coroutine and publishes its outcome.
 * handle() looks up the type; small commands act directly on the plugins, while bound operations
 * pass through run_main_loop_operation or run_device_operation, which turn refusals and exceptions
 * into a "command_result". Scan passes are instead spawned on the scan loop and not awaited.
 * Deadlines are checked where the work starts, so time spent queued counts. The plugin pointers
 * are shared by these paths and may be null, which is checked before use.
 */
#include "sensor/radio_worker/command_dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

// An optional text setting: null when absent, null or empty.
std::string optional_text(const WireRecord& cmd, std::string_view key) {
  // A value that is neither null nor text makes get throw; both callers sit inside a try block
  // that logs the failure.
  const WireRecord value = command_field(cmd, key);
  return value.is_null() ? std::string() : value.get<std::string>();
}

// The two names must match the keys in table(), since answer() picks the layout of the result by
// them.
bool is_multi_device(std::string_view type) {
  return type == "multi_start_notification" || type == "multi_stop_notification";
}

}  // namespace

std::string value_text(const WireRecord& value) {
  if (value.is_null()) return std::string(py_none);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void report_detached_outcome(std::string_view task, const std::exception_ptr& e) {
  // A null pointer means the task ended normally, so there is nothing to log.
  if (!e || is_cancellation(e)) return;
  try {
    // Rethrown so that Journal::exception runs while the failure is the exception being handled.
    std::rethrow_exception(e);
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, fmt::format("{} failed: {}", task, detail::failure_text(e)));
  }
}

CommandDispatcher::CommandDispatcher(MessagePublisher& publisher, WorkerLoops& loops,
                                     std::function<void()> request_exit, Timings timings)
    : publisher_(publisher), loops_(loops), request_exit_(std::move(request_exit)), timings_(timings) {}

// Maps a handler type to its installed pointer. The specialisations must stand before bind() is
// instantiated, because the primary template has no body. ScanHandlers needs none: scans go
// through post_scan() instead.
template <>
ConnectionHandlers* CommandDispatcher::plugin<ConnectionHandlers>() const {
  return plugins_.connections;
}

template <>
StreamHandlers* CommandDispatcher::plugin<StreamHandlers>() const {
  return plugins_.streams;
}

// Turns a member function into a callable tied to the handler set installed at this moment. An
// empty Operation stands for a missing set, and both run_* methods answer it with "Not supported".
// The raw pointer is captured, so the set must outlive the operation.
template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
CommandDispatcher::Operation CommandDispatcher::bind() const {
  Set* set = plugin<Set>();
  if (!set) return {};
  return [set](WireRecord cmd) { return (set->*Op)(std::move(cmd)); };
}

template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
asio::awaitable<void> CommandDispatcher::on_main_loop(WireRecord cmd) {
  co_await run_main_loop_operation(std::move(cmd), bind<Set, Op>());
}

template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
asio::awaitable<void> CommandDispatcher::on_device_loop(WireRecord cmd) {
  co_await run_device_operation(std::move(cmd), bind<Set, Op>());
}

const std::unordered_map<std::string_view, CommandDispatcher::Handler>& CommandDispatcher::table() {
  using D = CommandDispatcher;
  using C = ConnectionHandlers;
  using S = StreamHandlers;
  // Built on the first call and shared afterwards. The keys view string literals, so they stay
  // valid for the life of the program. Plain methods and instantiated templates fit one table
  // because they share the same signature.
  static const std::unordered_map<std::string_view, Handler> routes = {
      {"scan_once", &D::scan_once},
      {"start_scan", &D::start_scan},
      {"stop_scan", &D::stop_scan},
      {"terminate", &D::terminate},
      {"set_log_dir", &D::set_log_dir},
      {"set_debug_enabled", &D::set_debug_enabled},
      {"connect", &D::on_main_loop<C, &C::connect>},
      {"replay_bin", &D::on_main_loop<S, &S::replay_bin>},
      {"multi_start_notification", &D::on_main_loop<S, &S::multi_start_notification>},
      {"multi_stop_notification", &D::on_main_loop<S, &S::multi_stop_notification>},
      {"pause_replay_bin", &D::pause_replay},
      {"stop_replay_bin", &D::stop_replay},
      {"cancel_reconnect", &D::cancel_reconnect},
      {"force_link_drop", &D::force_link_drop},
      {"disconnect", &D::disconnect},
      {"init", &D::on_device_loop<C, &C::init>},
      {"start_notification", &D::on_device_loop<S, &S::start_notification>},
      {"stop_notification", &D::on_device_loop<S, &S::stop_notification>},
      {"get_battery", &D::on_device_loop<S, &S::get_battery>},
      {"get_param", &D::on_device_loop<S, &S::get_param>},
      {"set_tavelo_app_control", &D::on_device_loop<S, &S::set_tavelo_app_control>},
      {"set_tavelo_mode", &D::on_device_loop<S, &S::set_tavelo_mode>},
      {"set_param", &D::on_device_loop<S, &S::set_param>},
  };
  return routes;
}

asio::awaitable<void> CommandDispatcher::handle(WireRecord cmd) {
  const std::string_view type = record_type(cmd);
  // The lookup is finished before the command is moved on, since the type is only a view and may
  // point into the command.
  const auto route = table().find(type);
  if (route == table().end()) {
    // An unknown type is only logged; no "command_result" is published for it.
    Journal::w(RADIO_WORKER_TAG, fmt::format("ignored command of unknown type: {}", value_text(command_field(cmd, "type"))));
    co_return;
  }
  co_await (this->*(route->second))(std::move(cmd));
}

// Reads the type and the other fields from the command, so callers must still hold it intact: they
// pass copies to the operation and keep the original for this call.
void CommandDispatcher::answer(const WireRecord& cmd, bool success, WireRecord result) {
  if (is_multi_device(record_type(cmd))) {
    publisher_.publish("command_result", multi_device_result_fields(cmd, success, std::move(result)));
  } else {
    publisher_.publish("command_result", command_result_fields(cmd, success, std::move(result)));
  }
}

void CommandDispatcher::post_scan(std::string_view type, const WireRecord& cmd) {
  const WireRecord id_field = command_field(cmd, "cmd_id");
  const std::string id = id_field.is_string() ? id_field.get<std::string>() : std::string();
  const WireRecord period = command_field(cmd, "period");
  // Must come before the conversion below, which relies on a period that reads as a number.
  if (const auto refusal = scan_period_refusal(period)) {
    refuse_scan(type, id, *refusal);
    return;
  }
  // The cast drops any fraction, so 1500.9 becomes 1500.
  const auto period_ms = static_cast<std::int64_t>(period.get<double>());
  Journal::controller(RADIO_WORKER_TAG, fmt::format("{}: period={}", type, period_ms));
  if (!plugins_.scan) {
    refuse_scan(type, id, "no scanner in this worker");
    return;
  }
  // An owned copy, because the pass and its completion callback can outlive the text that the view
  // points to.
  const std::string task(type);
  const TaskHandle pass_task =
      loops_.scan_loop()->spawn(run_scan_pass(*plugins_.scan, task, id, period_ms, command_field(cmd, "deadline_ms")),
                                [task](std::exception_ptr e) { report_detached_outcome(task, e); });
  // An empty handle means the pass was not taken in, so the refusal is sent from here; otherwise
  // the sender would wait for a pass that never starts.
  if (!pass_task) refuse_scan(type, id, "the scan loop is closed");
}

void CommandDispatcher::refuse_scan(std::string_view type, const std::string& id, const std::string& reason) {
  Journal::w(RADIO_WORKER_TAG, fmt::format("{} refused: {}", type, reason));
  publish_scan_refusal(publisher_, type, id, reason);
}

// On the scan loop, which may take the pass in long after it was sent (a worker that stalled): a pass
// whose result would come after its sender stopped waiting is not run.
asio::awaitable<void> CommandDispatcher::run_scan_pass(ScanHandlers& scan, std::string type, std::string id,
                                                       std::int64_t period_ms, WireRecord deadline) {
  // The whole period must fit before the deadline. With a deadline of 10000 and a period of 3000,
  // a pass starting at 7000 runs and one starting at 7001 is refused. Without an integer deadline
  // the pass runs however late it is.
  if (deadline.is_number_integer() &&
      steady_ms(std::chrono::steady_clock::now()) + period_ms > deadline.get<std::int64_t>()) {
    refuse_scan(type, id, "its sender's deadline has passed");
    co_return;
  }
  if (type == "scan_once") {
    co_await scan.scan_once(period_ms, std::move(id));
  } else {
    co_await scan.start_scan(period_ms, std::move(id));
  }
}

asio::awaitable<void> CommandDispatcher::scan_once(WireRecord cmd) {
  post_scan("scan_once", cmd);
  co_return;
}

asio::awaitable<void> CommandDispatcher::start_scan(WireRecord cmd) {
  post_scan("start_scan", cmd);
  co_return;
}

asio::awaitable<void> CommandDispatcher::stop_scan(WireRecord) {
  // Called directly from the main loop rather than queued on the scan loop, so it does not wait
  // behind a running pass.
  if (plugins_.scan) plugins_.scan->stop_scan();
  Journal::controller(RADIO_WORKER_TAG, "stop_scan");
  co_return;
}

// Publishes no result. The co_return, here and in the other handlers that await nothing, is what
// makes the function a coroutine.
asio::awaitable<void> CommandDispatcher::terminate(WireRecord) {
  request_exit_();
  co_return;
}

asio::awaitable<void> CommandDispatcher::set_log_dir(WireRecord cmd) {
  try {
    // A missing "enabled" reads as null, on which get<bool> throws. The failure ends in the log
    // only, as this command publishes no result.
    Journal::set_log_dir(optional_text(cmd, "dir"), command_field(cmd, "enabled").get<bool>(),
                         optional_text(cmd, "controller_log_path"));
  } catch (const std::exception& e) {
    Journal::exception(RADIO_WORKER_TAG, fmt::format("set_log_dir failed: {}", e.what()));
  }
  co_return;
}

asio::awaitable<void> CommandDispatcher::set_debug_enabled(WireRecord cmd) {
  try {
    Journal::set_debug_enabled(command_field(cmd, "enabled").get<bool>(), optional_text(cmd, "controller_log_path"));
  } catch (const std::exception& e) {
    Journal::exception(RADIO_WORKER_TAG, fmt::format("set_debug_enabled failed: {}", e.what()));
  }
  co_return;
}

asio::awaitable<void> CommandDispatcher::pause_replay(WireRecord cmd) {
  const WireRecord paused = command_field(cmd, "paused");
  if (!paused.is_boolean()) {
    answer(cmd, false, "Error: paused must be true or false");
    co_return;
  }
  // Missing stream handlers count the same as no running replay, so both give the same error.
  const bool running = plugins_.streams && plugins_.streams->pause_replay(command_mac(cmd), paused.get<bool>());
  answer(cmd, running, running ? "OK" : "Error: no replay running");
}

asio::awaitable<void> CommandDispatcher::stop_replay(WireRecord cmd) {
  const bool running = plugins_.streams && plugins_.streams->stop_replay(command_mac(cmd));
  answer(cmd, running, running ? "OK" : "Error: no replay running");
  co_return;
}

asio::awaitable<void> CommandDispatcher::cancel_reconnect(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const std::string line = "cancel_reconnect (user disconnect intent): " + mac;
  Journal::i(RADIO_WORKER_TAG, line, mac);
  Journal::controller(RADIO_WORKER_TAG, line);
  if (plugins_.connections) plugins_.connections->record_disconnect_intent(mac);
  // Answered with success whether or not connection handlers are installed.
  answer(cmd, true, true);
  co_return;
}

asio::awaitable<void> CommandDispatcher::force_link_drop(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const bool posted = plugins_.connections && plugins_.connections->force_link_drop(mac);
  if (posted) {
    const std::string line = "force_link_drop (recovery stuck): " + mac;
    Journal::w(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
  }
  // Success stays true even when nothing was posted; the result value carries that difference.
  // Without connection handlers the answer is success with a result of false.
  answer(cmd, true, posted);
  co_return;
}

asio::awaitable<void> CommandDispatcher::disconnect(WireRecord cmd) {
  // The intent counts even for a device without loops: a pending reconnect must not bring it back.
  if (plugins_.connections) plugins_.connections->record_disconnect_intent(command_mac(cmd));
  // With no open command loop this answers "Device not connected", yet the intent recorded above
  // remains.
  co_await on_device_loop<ConnectionHandlers, &ConnectionHandlers::disconnect>(std::move(cmd));
}

// Runs as a coroutine on the loop that carries out the operation, so the deadline is judged when
// the turn comes and not when the command was sent. A dropped command returns normally, already
// answered, so the caller must not answer again.
asio::awaitable<void> CommandDispatcher::unless_late(WireRecord cmd, Operation op) {
  if (drop_if_late(cmd)) co_return;
  co_await op(std::move(cmd));
}

bool CommandDispatcher::drop_if_late(const WireRecord& cmd) {
  // A disconnect is the application's intent, carried out whenever it comes.
  if (record_type(cmd) == "disconnect") return false;
  const WireRecord deadline = command_field(cmd, "deadline_ms");
  // The deadline itself is already late: with a deadline of 10000, a command runs at 9999 and is
  // dropped at 10000. A missing or non-integer deadline never makes a command late.
  if (!deadline.is_number_integer() || steady_ms(std::chrono::steady_clock::now()) < deadline.get<std::int64_t>()) {
    return false;
  }
  // Carried out now, it would change what its sender has already been told (a stop that timed out).
  const std::string mac = command_mac(cmd);
  Journal::w(RADIO_WORKER_TAG, fmt::format("{} dropped: its sender's deadline has passed: {}", record_type(cmd), mac), mac);
  answer(cmd, false, "Error: Deadline passed");
  return true;
}

asio::awaitable<void> CommandDispatcher::run_main_loop_operation(WireRecord cmd, Operation op) {
  const std::string type(record_type(cmd));
  if (!op) {
    answer(cmd, false, "Not supported");
    co_return;
  }
  try {
    // Awaited with no time bound, unlike device operations. The command is copied so that the
    // catch block can still answer from the original.
    co_await unless_late(cmd, op);
  } catch (...) {
    const auto failure = std::current_exception();
    // A cancellation must travel on to end the task; answering it would report a failure that did
    // not happen.
    if (is_cancellation(failure)) throw;
    Journal::exception(RADIO_WORKER_TAG, "_handle_command failed: " + type, command_mac(cmd));
    answer(cmd, false, detail::failure_text(failure));
  }
}

asio::awaitable<void> CommandDispatcher::run_device_operation(WireRecord cmd, Operation op) {
  const std::string type(record_type(cmd));
  const std::string mac = command_mac(cmd);
  const auto loop = loops_.command_loop(mac);
  // Checked before the operation itself, so an unsupported command for an unconnected device is
  // answered "Device not connected".
  if (!loop || loop->closed()) {
    answer(cmd, false, "Device not connected");
    co_return;
  }
  if (!op) {
    answer(cmd, false, "Not supported");
    co_return;
  }
  Journal::d(RADIO_WORKER_TAG, [&] { return fmt::format("cmd {} dispatched to device loop: {}", type, mac); }, mac);
  try {
    // On timeout the operation is cancelled rather than left running, since its sender is about to
    // be told it failed.
    co_await run_on(*loop, unless_late(cmd, op), timings_.device_command, OnTimeout::cancel);
  } catch (const TimeoutError&) {
    const std::string line = fmt::format("_handle_command timeout: {}: {}", type, mac);
    Journal::e(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
    answer(cmd, false, "Timeout");
  } catch (const LoopClosedError&) {
    answer(cmd, false, "Device not connected");
  } catch (...) {
    const auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    Journal::exception(RADIO_WORKER_TAG, "_handle_command failed: " + type, mac);
    answer(cmd, false, detail::failure_text(failure));
  }
}

}  // namespace sensor
