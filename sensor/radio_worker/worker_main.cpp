// The radio worker process: started by the application with its queue ends on fixed descriptors
// and the logger's settings as arguments. Runs the RadioWorker until "terminate" or until the
// application is gone, whose captures it then keeps whole.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "duver/bluez/bluez_backend.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/hci_adapter/backend_choice.hpp"
#include "sensor/radio_worker/device_connections.hpp"
#include "sensor/radio_worker/dongle_link_slots.hpp"
#include "sensor/radio_worker/queue_channels.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/scan_rounds.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "sim/scenario.hpp"

namespace {

using namespace sensor;

RadioWorker::Options options_of(const WorkerSettings& settings) {
  RadioWorker::Options options;
  options.log_dir = settings.log_dir;
  options.file_output_enabled = settings.file_output_enabled;
  options.debug_enabled = settings.debug_enabled;
  options.controller_log_path = settings.controller_log_path;
  return options;
}

// The operating system's stack, when BlueZ is on the system bus; else none, and why.
std::shared_ptr<duver::Backend> bluez_if_present(std::string& why_not) {
  if (!duver::bluez::bluez_present()) {
    why_not = "no system Bluetooth stack (BlueZ) on the system bus";
    return nullptr;
  }
  try {
    return std::make_shared<duver::bluez::BluezBackend>();
  } catch (const std::exception& e) {
    why_not = fmt::format("BlueZ back end not opened: {}", e.what());
    Journal::w(RADIO_WORKER_TAG, why_not);
    return nullptr;
  }
}

WorkerDongleHooks dongle_hooks(RadioWorker& worker, ScanRounds& scans, DeviceConnections& connections) {
  WorkerDongleHooks h;
  h.publish = [&worker](std::string_view type, WireRecord fields) { worker.publisher().publish(type, fields); };
  h.main_loop = [&worker] { return worker.main_loop(); };
  h.command_loop = [&worker](const std::string& mac) { return worker.loops().command_loop(mac); };
  h.cleanup_and_reconnect = [&connections](std::string mac) { return connections.cleanup_and_reconnect(std::move(mac)); };
  h.retry_pending_reconnects = [&connections] { connections.reconnect()._retry_pending_reconnects(); };
  h.retry_pending_scan = [&scans] { scans._retry_pending_scan(); };
  return h;
}

// Tells the worker of the application's end when SIGTERM comes (as the parent ends, from a link that gave up
// on the worker's own exit, from a kill or a service manager) or SIGHUP (a terminal's hang-up, sent to its
// whole foreground process group). The handler only hands the news to the worker's main loop, so the thread
// ends within its join's bound, on every way out of main, before the signal set and the worker go.
class ApplicationEndSignal {
 public:
  explicit ApplicationEndSignal(RadioWorker& worker) : ends_(thread_.loop().context(), SIGTERM, SIGHUP) {
    ends_.async_wait([&worker](const std::error_code& ec, int) {
      if (!ec) worker.application_gone();
    });
  }
  ~ApplicationEndSignal() { thread_.stop(); }
  ApplicationEndSignal(const ApplicationEndSignal&) = delete;
  ApplicationEndSignal& operator=(const ApplicationEndSignal&) = delete;

 private:
  LoopThread thread_{"RadioWorker signals"};
  asio::signal_set ends_;
};

}  // namespace

int main(int argc, char** argv) {
  // Told when the application ends, by a signal it can take to keep its captures whole (below); the check
  // after it catches a parent that died before. Until the signal is taken, it ends the worker at once:
  // nothing is recorded before the first command.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A terminal's Ctrl-C reaches the application's whole process group: the application decides, and
  // ends the worker through its queues after stopping the streams and closing the captures.
  ::signal(SIGINT, SIG_IGN);
  WorkerSettings settings;
  try {
    settings = parse_worker_arguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sensor_radio_worker: %s\n", e.what());
    return 2;
  }
  if (settings.parent_pid != 0 && ::getppid() != settings.parent_pid) return 1;

  bool clean = false;
  {
    std::optional<WorkerQueues> queues(std::in_place);
    QueueCommandSource commands(queues->commands());
    QueueMessageSink results(queues->results());
    QueueMessageSink data(queues->data());
    // Simulated sensors stand for the whole radio; otherwise the USB dongles serve when they are
    // found, else the operating system's stack. A setting that cannot be honoured is refused: nothing
    // serves, and the application learns why from "backend_info".
    std::shared_ptr<duver::Backend> native;
    bool simulated_sensors = false;
    std::string refused;
    try {
      native = sim::backend_from_environment();
      simulated_sensors = native != nullptr;
    } catch (const std::exception& e) {
      simulated_sensors = true;
      refused = fmt::format("{} cannot be used: {}", sim::kScenarioEnv, e.what());
    }
    const BackendEnvironment environment = worker_backend_environment();
    auto dongles = std::make_shared<WorkerDongles>(environment);
    std::string no_native;
    if (simulated_sensors && refused.empty()) {
      // A setting that names no back end is refused beside simulated sensors as it is without them.
      refused = backend_setting_refusal(environment);
      if (!refused.empty()) native.reset();
    }
    if (!simulated_sensors) {
      BackendChoice choice = resolve_bumble_backend(environment);
      refused = choice.refused;
      dongles->adopt(std::move(choice));
      if (refused.empty()) native = bluez_if_present(no_native);
    }
    auto options = options_of(settings);
    std::string no_backend;
    if (native || dongles->pool()) {
      options.backend_info = dongles->backend_info();
    } else {
      no_backend = fmt::format("no BLE back end: {}",
                               refused.empty() ? "no USB Bluetooth dongle found, " + no_native : refused);
      options.backend_info = {{"backend", ""}, {"transport", ""}, {"error", no_backend}};
    }
    // A dongle plugged in later may still serve, unless the setting that chose none is refused.
    if (!simulated_sensors && refused.empty())
      options.on_main_loop = [&dongles, &environment] { dongles->start_monitor(environment.bus); };
    RadioWorker worker(options, {commands, results, data}, std::make_shared<WorkerRadio>(native, dongles, no_backend));
    auto scans = std::make_unique<ScanRounds>(worker.radio(), worker.publisher(), worker.scanned(), ScanTimings{},
                                              ScanDongles{dongles, &worker.loops()});
    auto connections = std::make_unique<DeviceConnections>(worker, ConnectionTimings{},
                                                           std::make_unique<DongleLinkSlots>(dongles, worker.loops()));
    dongles->set_hooks(dongle_hooks(worker, *scans, *connections));
    worker.install(std::move(scans));
    worker.install(std::move(connections));
    worker.install(std::make_unique<WorkerStreams>(worker));
    // While the worker runs, SIGTERM or SIGHUP ends its captures where they are, whole, and the worker exits
    // as when the application closes its queues.
    std::optional<ApplicationEndSignal> application_end(std::in_place, worker);
    try {
      clean = worker.run();
    } catch (const std::exception& e) {
      Journal::exception(RADIO_WORKER_TAG, "worker failed");
      std::fprintf(stderr, "sensor_radio_worker: %s\n", e.what());
      return 1;  // the worker's destructor ends its threads (bounded)
    }
    application_end.reset();  // the worker has run: the news has nothing left to end
    // Every device loop has stopped: the dongles are given back in order, not by the process end.
    dongles->close_transports();
    dongles->set_hooks({});  // the handlers go with the worker
    if (!clean) {
      // A thread that overran its bound still uses the worker: end without destructors.
      Journal::stop();
      std::_Exit(0);
    }
    if (dongles->pool() || dongles->monitoring()) {
      // The dongles' loops and the monitor end with the process; only the queues are owed their
      // last messages.
      queues.reset();
      Journal::stop();
      std::_Exit(0);
    }
  }  // the result and data queues send what is left before they close
  Journal::stop();
  return 0;
}
