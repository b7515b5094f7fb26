#pragma once
// The worker's dispatcher: one task per command, routed by the command's "type" through a fixed
// table to where it runs:
// - inline on the main loop: scan stop, exit, log settings, replay pause and stop, reconnect
//   cancel, forced link drop;
// - awaited on the main loop: connect, replay, synchronised start and stop of several devices;
// - posted to the scan loop without waiting: single and continuous scan passes;
// - posted to the command loop of the device named by "device_mac" and awaited there for at most
//   the device-command bound (25 s): every other device operation.
// Every command that expects an answer gets one, failures included.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"
#include "sensor/radio_worker/worker_loops.hpp"

namespace sensor {

// A command's value in a log line: a text as it is, the empty value as None, others as JSON.
std::string value_text(const WireRecord& value);

// The handler every detached task of the worker completes through: logs a failure (a
// cancellation is the task's ordinary end when its loop closes, and is not logged).
void report_detached_outcome(std::string_view task, const std::exception_ptr& e);

struct WorkerPlugins {
  ScanHandlers* scan = nullptr;
  ConnectionHandlers* connections = nullptr;
  StreamHandlers* streams = nullptr;
};

struct DispatchTimings {
  std::chrono::milliseconds device_command{25000};  // a device operation's bound
};

class CommandDispatcher {
 public:
  using Timings = DispatchTimings;

  CommandDispatcher(MessagePublisher& publisher, WorkerLoops& loops, std::function<void()> request_exit,
                    Timings timings = {});

  // Handlers installed later serve the commands dispatched from then on. Main loop only.
  void install(WorkerPlugins plugins) { plugins_ = plugins; }

  // Carries out one command; on the main loop. Never throws but a cancellation.
  asio::awaitable<void> handle(WireRecord cmd);

 private:
  using Handler = asio::awaitable<void> (CommandDispatcher::*)(WireRecord);
  using Operation = std::function<asio::awaitable<void>(WireRecord)>;
  static const std::unordered_map<std::string_view, Handler>& table();

  template <class Set>
  Set* plugin() const;
  template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
  Operation bind() const;
  template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
  asio::awaitable<void> on_main_loop(WireRecord cmd);
  template <class Set, asio::awaitable<void> (Set::*Op)(WireRecord)>
  asio::awaitable<void> on_device_loop(WireRecord cmd);

  asio::awaitable<void> scan_once(WireRecord cmd);
  asio::awaitable<void> start_scan(WireRecord cmd);
  asio::awaitable<void> stop_scan(WireRecord cmd);
  asio::awaitable<void> terminate(WireRecord cmd);
  asio::awaitable<void> set_log_dir(WireRecord cmd);
  asio::awaitable<void> set_debug_enabled(WireRecord cmd);
  asio::awaitable<void> pause_replay(WireRecord cmd);
  asio::awaitable<void> stop_replay(WireRecord cmd);
  asio::awaitable<void> cancel_reconnect(WireRecord cmd);
  asio::awaitable<void> force_link_drop(WireRecord cmd);
  asio::awaitable<void> disconnect(WireRecord cmd);

  // Posts the scan pass of a "scan_once" or "start_scan" to the scan loop without waiting for it; a
  // pass that will not run is answered at once.
  void post_scan(std::string_view type, const WireRecord& cmd);
  asio::awaitable<void> run_scan_pass(ScanHandlers& scan, std::string type, std::string id, std::int64_t period_ms,
                                      WireRecord deadline);
  void refuse_scan(std::string_view type, const std::string& id, const std::string& reason);
  asio::awaitable<void> run_main_loop_operation(WireRecord cmd, Operation op);
  asio::awaitable<void> run_device_operation(WireRecord cmd, Operation op);
  // The operation, unless its sender's deadline has passed when its turn comes.
  asio::awaitable<void> unless_late(WireRecord cmd, Operation op);
  // True, logged and answered, when the sender stopped waiting for `cmd` before it could be carried out.
  bool drop_if_late(const WireRecord& cmd);
  // Publishes the "command_result" of `cmd` (without "device_mac" for the multi-device commands).
  void answer(const WireRecord& cmd, bool success, WireRecord result);

  MessagePublisher& publisher_;
  WorkerLoops& loops_;
  std::function<void()> request_exit_;
  const Timings timings_;
  WorkerPlugins plugins_;
};

}  // namespace sensor
