#include "sensor/toolbox/bridges.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sensor/toolbox/named_thread.hpp"

namespace sensor {

std::atomic<bool> _terminated{false};
SharedText& _ble_backend_name = *new SharedText("duver");
SharedText& _ble_backend_error = *new SharedText("");
TaskRegistry& running_tasks = *new TaskRegistry;

void TaskRegistry::insert(const std::shared_ptr<void>& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}
void TaskRegistry::erase(const std::shared_ptr<void>& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}
std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

namespace {

// The kit loop and, when the kit made it, the loop itself and the thread that runs it. Never destroyed:
// a thread left running after Terminate's bounded join keeps using its loop.
struct KitLoop {
  std::mutex mutex;
  std::shared_ptr<LoopPresence> loop;  // own or adopted
  std::shared_ptr<EventLoop> own;      // the kit loop when the kit made it
  std::unique_ptr<NamedThread> thread;
  // Own loops replaced after they stopped, and their threads, kept until the process ends.
  std::vector<std::shared_ptr<EventLoop>> retired_loops;
  std::vector<std::unique_ptr<NamedThread>> retired_threads;

  void retire_own() {
    if (own) retired_loops.push_back(std::move(own));
    if (thread) {
      thread->timed_join(std::chrono::milliseconds(0));
      retired_threads.push_back(std::move(thread));
    }
  }
};

// Bound of the wait for a new kit loop to start running.
constexpr std::chrono::seconds LOOP_START_WAIT{5};

KitLoop& kit() {
  static auto* k = new KitLoop;
  return *k;
}

std::mutex g_dongle_mutex;
std::function<std::string()> g_dongle_check;

}  // namespace

void checkRunLoop() {
  auto& k = kit();
  std::lock_guard lock(k.mutex);
  // An adopted loop that its application ended (and perhaps destroyed) is not running.
  if (k.loop && k.loop->running()) return;
  k.retire_own();
  if (EventLoop* current = EventLoop::current(); current && current->running()) {
    k.loop = current->presence();
    return;
  }
  auto loop = std::make_shared<EventLoop>("DeviceHub event");
  k.own = loop;
  k.loop = loop->presence();
  // Runs as soon as the loop does. Callers wait under the lock until then: a loop that has not started
  // yet on a busy machine must not look absent and get a second one made beside it.
  auto started = std::make_shared<std::promise<void>>();
  loop->post([started] { started->set_value(); });
  k.thread = std::make_unique<NamedThread>("DeviceHub event", [loop] { start_loop(*loop); });
  started->get_future().wait_for(LOOP_START_WAIT);
}

std::shared_ptr<LoopPresence> kit_loop() {
  auto& k = kit();
  std::lock_guard lock(k.mutex);
  return k.loop;
}

void start_loop(EventLoop& loop) { loop.run(); }

void Terminate() {
  _terminated.store(true);
  auto& k = kit();
  std::shared_ptr<EventLoop> loop;
  NamedThread* thread = nullptr;
  {
    std::lock_guard lock(k.mutex);
    // An adopted loop is its application's to stop.
    if (!k.own) return;
    loop = k.own;
    thread = k.thread.get();
  }
  try {
    if (loop->running()) {
      loop->cancel_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      loop->post([loop] { loop->stop(); });
    }
    if (loop->in_loop_thread()) throw std::runtime_error("cannot wait for the kit loop's thread on itself");
    // A thread still busy after the bound is left to end by itself.
    if (thread) thread->timed_join(std::chrono::seconds(3));
  } catch (...) {
    Journal::exception(TOOLBOX_TAG, "Error during terminate");
  }
}

std::string checkSetupDongle() {
  std::function<std::string()> check;
  {
    std::lock_guard lock(g_dongle_mutex);
    check = g_dongle_check;
  }
  if (!check) throw std::runtime_error("the USB dongle module is not available");
  return check();
}

void register_setup_dongle_check(std::function<std::string()> check) {
  std::lock_guard lock(g_dongle_mutex);
  g_dongle_check = std::move(check);
}

void async_exec(asio::awaitable<void> op, EventLoop* runloop) {
  checkRunLoop();
  try {
    const auto target = detail::bridge_target(runloop);
    auto entry = std::make_shared<detail::RunningEntry>();
    if (!target->spawn(std::move(op), [entry](std::exception_ptr) {})) throw LoopClosedError(target->name());
  } catch (...) {
    detail::log_bridge_failure("async_exec failed: ", std::current_exception());
  }
}

namespace detail {

std::shared_ptr<LoopPresence> bridge_target(EventLoop* runloop) {
  if (runloop) return runloop->presence();
  auto loop = kit_loop();
  if (!loop) throw std::runtime_error("no kit loop");
  return loop;
}

std::string failure_text(const std::exception_ptr& e) {
  if (is_cancellation(e)) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown failure";
  }
}

void log_bridge_failure(std::string_view prefix, const std::exception_ptr& e) {
  Journal::e(TOOLBOX_TAG, std::string(prefix) + failure_text(e));
}

}  // namespace detail
}  // namespace sensor
