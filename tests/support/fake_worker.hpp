#pragma once
// Test support: a WorkerLink whose worker is the test itself. A serving thread takes the commands off
// the queue, records them and answers each by the rule set for its type (none: silence). The link is
// started at once with the worker's messages forwarded to the handle it serves, as the device hub forwards them,
// or left to the device hub under test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/worker_link/worker_link.hpp"
#include "tests/support/in_process_worker.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

class FakeWorker {
 public:
  // Reacts to one command: answers it, publishes messages, or stays silent.
  using Rule = std::function<void(const WireRecord& cmd, FakeWorker& worker)>;

  // started: the link runs at once and the worker's messages go to the handle made by serve.
  // by_owner: the link is left to its owner (the device hub), which starts it and routes the messages.
  enum class Start { started, by_owner };

  explicit FakeWorker(Start start = Start::started) {
    WorkerLink::Options options;
    options.launch = [this](const WorkerSettings&, WorkerQueueEnds ends) -> std::unique_ptr<WorkerChild> {
      if (launching) launching();
      auto worker = std::make_shared<InProcessWorker>(std::move(ends), InProcessWorker::EndsOn::sigterm);
      ++launches;
      if (greeting) worker->queues.results().put_for(*greeting, std::chrono::seconds(5));
      {
        std::lock_guard lock(mutex_);
        workers_.push_back(worker);  // kept: the serving thread may still hold one the link has let go
        worker_.store(worker.get());
      }
      launched_.notify_all();
      return std::make_unique<SharedChild>(worker);
    };
    options.timings.worker_exit_limit = std::chrono::milliseconds(100);
    link = std::make_shared<WorkerLink>(std::move(options));
    if (start == Start::started) {
      link->on_device_message = [this](const std::optional<std::string>&, const WireRecord& msg) {
        if (const auto target = served()) detail::HandleAccess::core(*target).on_worker_message(msg);
      };
      link->on_device_batch = [this](const std::optional<std::string_view>&, const BatchRecord& batch) {
        if (const auto target = served()) {
          detail::HandleAccess::core(*target).on_worker_batch(batch.batches, batch.stream_generation);
        }
      };
      link->start();
    }
    server_ = NamedThread("fake worker", [this] { serve(); });
  }

  ~FakeWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    launched_.notify_all();
    server_.timed_join(std::chrono::seconds(5));
    link->stop();
  }

  // A handle of `origin` on this worker's link; the worker's messages from here on go to it, as the hub
  // forwards them.
  std::shared_ptr<DeviceHandle> serve(DeviceHandle::Origin origin, detail::HandleTimings timings = {}) {
    auto handle = detail::HandleAccess::create(std::move(origin), link, timings);
    std::lock_guard lock(mutex_);
    handle_ = handle;
    return handle;
  }

  // The handle made by serve, while it lives.
  std::shared_ptr<DeviceHandle> served() const {
    std::lock_guard lock(mutex_);
    return handle_.lock();
  }

  void on(const std::string& type, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_[type] = std::move(rule);
  }
  // Answers every command of `type` with these fields.
  void answer_all(const std::string& type, const WireRecord& fields) {
    on(type, [fields](const WireRecord& cmd, FakeWorker& w) { w.answer(cmd, fields); });
  }

  void answer(const WireRecord& cmd, const WireRecord& fields) {
    WireRecord result{{"type", "command_result"}, {"cmd_id", cmd.value("cmd_id", WireRecord())},
                      {"device_mac", cmd.value("device_mac", WireRecord())}};
    for (const auto& [key, value] : fields.items()) result[key] = value;
    publish(result);
  }
  void publish(const WireRecord& msg) {
    auto& queue = msg.value("type", std::string()) == "signal_frame" ? worker()->queues.data() : worker()->queues.results();
    queue.put_for(msg, std::chrono::seconds(5));
  }
  void state(const std::string& mac, const std::string& name) {
    publish({{"type", "state_changed"}, {"device_mac", mac}, {"state", name}});
  }

  // The worker dies as a killed process does: every queue end of its side closes at once.
  void crash() {
    InProcessWorker* const w = worker();
    w->queues.results().close();
    w->queues.data().close();
    w->queues.commands().close();
    w->end();
  }

  // Returns once every message published before has been applied to `handle` in full: a sample
  // message (counted even while not streaming) behind them on each queue. Each queue keeps its order,
  // the two together do not: a result still waiting in its writer can come after a later sample.
  void sync(DeviceHandle& handle) {
    auto& core = detail::HandleAccess::core(handle);
    const auto seen = core.received_signal_frame_msgs.load();
    const WireRecord marker{{"type", "signal_frame"}, {"device_mac", core.mac()}, {"data", WireRecord::array()}};
    worker()->queues.results().put_for(marker, std::chrono::seconds(5));
    worker()->queues.data().put_for(marker, std::chrono::seconds(5));
    eventually([&] { return core.received_signal_frame_msgs.load() >= seen + 2; });
  }

  // Leaves the commands on the queue until release_commands(): a test fills the queue so. Held before the
  // link starts, no command is taken.
  void hold_commands() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_commands() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    launched_.notify_all();
  }

  std::vector<WireRecord> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::string> command_types() const {
    std::vector<std::string> types;
    for (const auto& cmd : commands()) types.push_back(cmd.value("type", std::string()));
    return types;
  }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& t : command_types()) n += t == type;
    return n;
  }
  bool wait_for(const std::string& type, std::size_t n = 1) const {
    return eventually([&] { return count(type) >= n; });
  }

  std::shared_ptr<WorkerLink> link;
  // Published as the worker starts, before the link reads anything (as the real one announces its backend).
  std::optional<WireRecord> greeting;
  // Runs as the link starts the worker, before it does: a test holds the start here. Set it before then.
  std::function<void()> launching;
  std::atomic<int> launches{0};
  // The worker's side, once the link has started it.
  InProcessWorker* worker() const { return worker_.load(); }

 private:
  void serve() {
    InProcessWorker* gone = nullptr;
    while (InProcessWorker* const w = next_worker(gone)) {
      try {
        serve_one(*w);
      } catch (const QueueClosedError&) {
        gone = w;  // stopped or crashed: the next one, if any, is served once it starts
      }
    }
  }
  // The current worker once it is not `gone` (nullptr: none started yet) and its commands are not held;
  // nullptr once stopping.
  InProcessWorker* next_worker(InProcessWorker* gone) {
    std::unique_lock lock(mutex_);
    launched_.wait(lock, [&] { return stopping_ || (worker_.load() != gone && !holding_); });
    return stopping_ ? nullptr : worker_.load();
  }

  // The link's handle on a worker that the fake worker keeps alive as well.
  class SharedChild final : public WorkerChild {
   public:
    explicit SharedChild(std::shared_ptr<InProcessWorker> worker) : worker_(std::move(worker)) {}
    bool alive() const override { return worker_->alive(); }
    bool join_for(std::chrono::nanoseconds limit) const override { return worker_->join_for(limit); }
    void terminate() const override { worker_->terminate(); }
    void kill() const override { worker_->kill(); }

   private:
    std::shared_ptr<InProcessWorker> worker_;
  };
  void serve_one(InProcessWorker& w) {
    auto cmd = w.queues.commands().get_for(std::chrono::milliseconds(20));
    if (!cmd) return;
    Rule rule;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(*cmd);
      const auto it = rules_.find(cmd->value("type", std::string()));
      if (it != rules_.end()) rule = it->second;
    }
    if (rule) rule(*cmd, *this);
  }

  std::atomic<InProcessWorker*> worker_{nullptr};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<InProcessWorker>> workers_;  // every one started, the last current
  std::map<std::string, Rule> rules_;
  std::vector<WireRecord> commands_;
  std::weak_ptr<DeviceHandle> handle_;
  std::condition_variable launched_;  // a worker started, its commands were released, or the fake worker stops
  bool holding_ = false;              // guarded by mutex_
  std::atomic<bool> stopping_{false};
  NamedThread server_;  // last: started once everything it uses exists
};

}  // namespace sensor::test
