#include "sensor/worker_link/worker_queues.hpp"

#include <stdexcept>

namespace sensor {

LinkQueues::LinkQueues(QueueSizes sizes, RecordQueueLimits limits)
    : LinkQueues({make_socket_pair(), make_socket_pair(), make_socket_pair()}, sizes, limits) {}

// Each pair: first the application's end, second the worker's. The application sets every bound:
// it holds the command credits itself and grants the result and data credits to the worker.
LinkQueues::LinkQueues(std::array<std::pair<UniqueFd, UniqueFd>, 3> pairs, QueueSizes sizes, RecordQueueLimits limits)
    : worker_ends_{std::move(pairs[0].second), std::move(pairs[1].second), std::move(pairs[2].second)},
      commands_(std::move(pairs[0].first), sizes.commands, limits),
      results_(std::move(pairs[1].first), sizes.results, limits),
      data_(std::move(pairs[2].first), sizes.data, limits) {}

WorkerQueueEnds LinkQueues::take_worker_ends() {
  if (worker_ends_taken_) throw std::logic_error("the worker's queue ends were already handed over");
  worker_ends_taken_ = true;
  return std::move(worker_ends_);
}

WorkerQueues::WorkerQueues(RecordQueueLimits limits)
    : WorkerQueues(WorkerQueueEnds{UniqueFd(WORKER_CMD_FD), UniqueFd(WORKER_RESULT_FD), UniqueFd(WORKER_DATA_FD)},
                   limits) {}

WorkerQueues::WorkerQueues(WorkerQueueEnds ends, RecordQueueLimits limits)
    : commands_(std::move(ends.commands), 0, limits),
      results_(std::move(ends.results), 0, limits),
      data_(std::move(ends.data), 0, limits) {}

}  // namespace sensor
