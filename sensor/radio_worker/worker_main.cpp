// The radio worker process: started by the application with its queue ends on fixed descriptors
// and the logger's settings as arguments. It announces its backend, then serves the command queue
// until "terminate" or until the application is gone.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"

namespace {

using namespace sensor;
using namespace std::chrono_literals;

constexpr std::string_view TAG = "RadioWorker";
constexpr auto COMMAND_POLL = 50ms;      // idle wait of the command loop
constexpr auto ANNOUNCE_LIMIT = 1000ms;  // room for "backend_info" on the result queue

std::string text_of(const WireRecord& value) {
  if (value.is_null()) return std::string(py_none);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The application's logger settings: same directory, same controller log file.
void configure_journal(const WorkerSettings& settings) {
  Journal::_debug_enabled = settings.debug_enabled;  // before set_log_dir, which opens the log only when on
  Journal::set_log_dir(settings.log_dir, settings.file_output_enabled, settings.controller_log_path);
  const char* data_log = std::getenv(Journal::DATA_LOG_ENV);
  Journal::set_data_log_enabled(data_log && std::string_view(data_log) == "1");
}

void serve_commands(WorkerQueues& queues) {
  for (;;) {
    std::optional<WireRecord> cmd;
    try {
      cmd = queues.commands().get_for(COMMAND_POLL);
    } catch (const QueueClosedError&) {
      Journal::i(TAG, "command queue closed, exiting");
      return;
    }
    if (!cmd) continue;
    Journal::d(TAG, [&] {
      return fmt::format("main loop dequeued cmd: {}, mac={}", text_of(command_field(*cmd, "type")),
                         text_of(command_field(*cmd, "device_mac")));
    });
    if (record_type(*cmd) == "terminate") return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Dies with the application; the check after it catches a parent that died before.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  WorkerSettings settings;
  try {
    settings = parse_worker_arguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sensor_radio_worker: %s\n", e.what());
    return 2;
  }
  if (settings.parent_pid != 0 && ::getppid() != settings.parent_pid) return 1;

  configure_journal(settings);
  {
    WorkerQueues queues;
    Journal::i(TAG, "BLE backend: duver (native)");
    try {
      if (queues.results().put_for(make_message("backend_info", {{"backend", "duver"}, {"transport", ""}}),
                                   ANNOUNCE_LIMIT)) {
        serve_commands(queues);
      } else {
        Journal::e(TAG, "result queue full, backend_info not sent");
      }
    } catch (const QueueClosedError&) {
      Journal::i(TAG, "result queue closed, exiting");
    }
  }  // the result and data queues send what is left before they close
  Journal::stop();
  return 0;
}
