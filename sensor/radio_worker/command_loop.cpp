/*
 * Moves commands from a blocking source onto the main loop and watches that loop for stalls. A
 * Reader thread takes commands off the queue and posts them; each posted call then starts a
 * separate dispatcher task, so a slow command does not hold up the next. Meanwhile run() ticks on
 * the main loop and owns the Reader, which therefore stops when run() ends. The two sides share a
 * small counter that limits how many commands wait on the main loop.
 */
#include "sensor/radio_worker/command_loop.hpp"

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

std::optional<std::string> stall_warning(std::chrono::duration<double> gap, std::chrono::duration<double> threshold) {
  // A gap equal to the threshold is not yet a stall.
  if (gap <= threshold) return std::nullopt;
  return fmt::format("main loop stalled {}s between iterations", fmt_1f(gap.count()));
}

// The thread that takes commands off the queue and posts them to the main loop.
class CommandLoop::Reader {
 public:
  Reader(CommandLoop& owner, EventLoop& main)
      : owner_(owner), main_(main), flow_(std::make_shared<Flow>()), thread_("RadioWorker commands", [this] { read(); }) {}
  // Stops the thread; it ends within one read step, so the bound is never reached in practice.
  ~Reader() {
    {
      // The flag is set under the mutex so that a reader about to wait cannot miss the wake-up.
      std::lock_guard lock(flow_->mutex);
      flow_->stop = true;
    }
    flow_->room.notify_all();
    thread_.timed_join(std::chrono::seconds(2));
  }

 private:
  // Shared with the commands posted to the main loop, which may run after the reader is gone.
  struct Flow {
    std::mutex mutex;
    std::condition_variable room;
    std::size_t in_flight = 0;  // posted and not yet started
    bool stop = false;
  };

  void read() {
    while (wait_for_room()) {
      std::optional<WireRecord> cmd;
      try {
        cmd = owner_.commands_.get_for(owner_.timings_.read_step);
      } catch (const ChannelClosedError&) {
        // Posted so that the callback runs on the main loop and not on this thread.
        main_.post([owner = &owner_] {
          Journal::i(RADIO_WORKER_TAG, "command queue closed, exiting");
          owner->on_source_closed_();
        });
        return;
      } catch (const std::exception& e) {
        Journal::e(RADIO_WORKER_TAG, fmt::format("command queue failed: {}", e.what()));
        continue;
      }
      // The read step passed without a command; going round again is what lets the thread notice a
      // stop.
      if (!cmd) continue;
      {
        std::lock_guard lock(flow_->mutex);
        // Counted before posting: the main loop may run the call at once, and decrementing first
        // would wrap the unsigned count below zero.
        ++flow_->in_flight;
      }
      const bool posted = main_.post([flow = flow_, owner = &owner_, main = &main_, c = std::move(*cmd)]() mutable {
        {
          std::lock_guard lock(flow->mutex);
          --flow->in_flight;
        }
        // Room is released when the command starts, not when it finishes, so long operations do
        // not block the reader.
        flow->room.notify_one();
        owner->start_task(*main, std::move(c));
      });
      if (!posted) return;  // the main loop has ended
    }
  }

  // False once stopped.
  bool wait_for_room() {
    std::unique_lock lock(flow_->mutex);
    // With a limit of 2, the reader waits after two posted commands until one starts; further
    // commands stay in the source.
    flow_->room.wait(lock, [&] { return flow_->stop || flow_->in_flight < owner_.timings_.in_flight; });
    return !flow_->stop;
  }

  CommandLoop& owner_;
  EventLoop& main_;
  std::shared_ptr<Flow> flow_;
  NamedThread thread_;  // last: it uses everything above
};

CommandLoop::CommandLoop(CommandSource& commands, CommandDispatcher& dispatcher, const std::atomic<bool>& should_exit,
                         std::function<void()> on_source_closed, Timings timings)
    : commands_(commands),
      dispatcher_(dispatcher),
      should_exit_(should_exit),
      on_source_closed_(std::move(on_source_closed)),
      timings_(timings) {}

asio::awaitable<void> CommandLoop::run(EventLoop& main) {
  Reader reader(*this, main);
  auto last_tick = std::chrono::steady_clock::now();
  while (!should_exit_.load()) {
    // An exit request is noticed only after this sleep, up to one heartbeat later.
    co_await sleep_for(timings_.heartbeat);
    const auto now = std::chrono::steady_clock::now();
    // The gap includes the heartbeat itself: with a heartbeat of 1 s, a loop blocked for 4 s after
    // the timer was due shows about 5 s.
    if (const auto line = stall_warning(now - last_tick, timings_.stall_threshold)) {
      Journal::w(RADIO_WORKER_TAG, *line);
      Journal::controller(RADIO_WORKER_TAG, *line);
    }
    last_tick = now;
  }
}

void CommandLoop::start_task(EventLoop& main, WireRecord cmd) {
  Journal::d(RADIO_WORKER_TAG, [&] {
    return fmt::format("main loop dequeued cmd: {}, mac={}", value_text(command_field(cmd, "type")),
                       value_text(command_field(cmd, "device_mac")));
  });
  // Built before the command is moved into the dispatcher, as the completion callback needs the
  // name afterwards.
  const std::string task = "command " + value_text(command_field(cmd, "type"));
  main.spawn(dispatcher_.handle(std::move(cmd)), [task](std::exception_ptr e) { report_detached_outcome(task, e); });
}

}  // namespace sensor
