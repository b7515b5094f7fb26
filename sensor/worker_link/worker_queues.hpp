#pragma once
// The three queues between the application and the radio worker, seen from either side. The
// application makes them, with their bounds, before the worker exists: commands put meanwhile wait
// in the socket and are the first the worker reads.

#include <array>
#include <cstddef>
#include <utility>

#include "sensor/toolbox/settings.hpp"
#include "sensor/worker_link/record_queue.hpp"
#include "sensor/worker_link/worker_process.hpp"

namespace sensor {

inline constexpr std::size_t CMD_QUEUE_MAXSIZE = 50;

struct QueueSizes {
  std::size_t commands = CMD_QUEUE_MAXSIZE;
  std::size_t results = DUVER_RESULT_QUEUE_MAXSIZE;
  std::size_t data = DUVER_DATA_QUEUE_MAXSIZE;
};

// The application's ends, plus the worker's ends until they are handed to the spawn.
class LinkQueues {
 public:
  explicit LinkQueues(QueueSizes sizes = {}, RecordQueueLimits limits = {});

  RecordWriter& commands() { return commands_; }
  RecordReader& results() { return results_; }
  RecordReader& data() { return data_; }

  // The worker's ends, once; throws std::logic_error on a second call.
  WorkerQueueEnds take_worker_ends();

 private:
  LinkQueues(std::array<std::pair<UniqueFd, UniqueFd>, 3> pairs, QueueSizes sizes, RecordQueueLimits limits);

  WorkerQueueEnds worker_ends_;
  bool worker_ends_taken_ = false;
  RecordWriter commands_;
  RecordReader results_;
  RecordReader data_;
};

// The worker's ends, on the fixed descriptors the spawn put them on.
class WorkerQueues {
 public:
  explicit WorkerQueues(RecordQueueLimits limits = {});
  // On ends handed over directly (a worker run in-process by tests).
  explicit WorkerQueues(WorkerQueueEnds ends, RecordQueueLimits limits = {});

  RecordReader& commands() { return commands_; }
  RecordWriter& results() { return results_; }
  RecordWriter& data() { return data_; }

 private:
  RecordReader commands_;
  RecordWriter results_;
  RecordWriter data_;
};

}  // namespace sensor
