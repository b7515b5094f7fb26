// A parent that dies without any clean-up: it starts the real worker, reports the worker's pid on
// its own result queue end, and on its first command ends at once with _exit.

#include <unistd.h>

#include <chrono>

#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"

int main() {
  using namespace std::chrono_literals;
  sensor::WorkerQueues own;
  sensor::LinkQueues worker_queues;
  sensor::WorkerProcess worker;
  sensor::WorkerSettings settings;
  settings.file_output_enabled = false;
  worker.start(settings, worker_queues.take_worker_ends());
  if (!worker_queues.results().get_for(30s)) _exit(3);  // the worker's "backend_info"
  own.results().put_for(sensor::WireRecord{{"type", "worker_pid"}, {"pid", worker.pid()}}, 5s);
  try {
    while (!own.commands().get_for(1s)) {
    }
  } catch (const sensor::QueueClosedError&) {
  }
  _exit(0);
}
