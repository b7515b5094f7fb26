#pragma once
// Test support: the worker's side of a WorkerLink played by the test itself. The link "starts" it on
// the real queue ends; the test reads the commands and puts the messages, and decides when the
// "process" ends (on SIGTERM, on SIGKILL, or never).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sensor/worker_link/worker_link.hpp"

namespace sensor::test {

class InProcessWorker final : public WorkerChild {
 public:
  enum class EndsOn { sigterm, sigkill, never };

  InProcessWorker(WorkerQueueEnds ends, EndsOn ends_on) : queues(std::move(ends)), ends_on_(ends_on) {}

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }
  bool join_for(std::chrono::nanoseconds limit) const override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  void terminate() const override {
    ++sigterms;
    if (ends_on_ == EndsOn::sigterm) end();
  }
  void kill() const override {
    ++sigkills;
    if (ends_on_ != EndsOn::never) end();
  }
  // The worker exits by itself.
  void end() const {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  WorkerQueues queues;
  mutable std::atomic<int> sigterms{0};
  mutable std::atomic<int> sigkills{0};

 private:
  const EndsOn ends_on_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool ended_ = false;
};

// A launcher that makes an InProcessWorker and lets the test reach it (it lives as long as the link).
inline WorkerLauncher in_process_launcher(InProcessWorker*& made, InProcessWorker::EndsOn ends_on) {
  return [&made, ends_on](const WorkerSettings&, WorkerQueueEnds ends) {
    auto worker = std::make_unique<InProcessWorker>(std::move(ends), ends_on);
    made = worker.get();
    return worker;
  };
}

}  // namespace sensor::test
