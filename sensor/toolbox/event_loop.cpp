/*
 * Runs coroutines and posted handlers on one thread and makes sure that closing the loop ends
 * every registered task. spawn() registers a task's state and posts its start; complete() takes it
 * out again and reports the outcome, whether the coroutine finished or run() swept it up after
 * stop(). Other threads go through LoopPresence, whose mutex keeps the loop from closing while
 * they use it.
 */
#include "sensor/toolbox/event_loop.hpp"

#include <system_error>
#include <vector>

#include <asio/error.hpp>

namespace sensor {

namespace {
thread_local EventLoop* t_current_loop = nullptr;

std::exception_ptr cancelled() { return std::make_exception_ptr(std::system_error(asio::error::operation_aborted)); }
}  // namespace

void TaskHandle::cancel() const {
  if (!state_ || done()) return;
  // Posted because the cancellation signal may only be touched on the loop's thread; the captured
  // state keeps it alive until then.
  state_->loop->post([s = state_] { s->request_cancel(); });
}

void LoopPresence::detach() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

TaskHandle LoopPresence::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_done) {
  std::lock_guard lock(mutex_);
  if (!loop_) return {};
  // Still under the lock, so stop() waits in detach() until the task is queued.
  return loop_->spawn(std::move(task), std::move(on_done));
}

bool LoopPresence::closed() const {
  std::lock_guard lock(mutex_);
  return !loop_ || loop_->closed();
}

bool LoopPresence::running() const {
  std::lock_guard lock(mutex_);
  return loop_ && loop_->running();
}

bool LoopPresence::in_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_ && EventLoop::current() == loop_;
}

ResumePoint ResumePoint::here(const asio::any_io_executor& ex) {
  ResumePoint point;
  point.executor_ = ex;
  EventLoop* loop = EventLoop::current();
  // Contexts are compared by address: an executor of another io_context gets no presence, even on
  // a loop's thread.
  if (loop && &asio::query(ex, asio::execution::context) == &loop->context()) point.presence_ = loop->presence();
  return point;
}

EventLoop::EventLoop(std::string name)
    : name_(std::move(name)),
      presence_(new LoopPresence(this, name_)),
      guard_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() { stop(); }

EventLoop* EventLoop::current() { return t_current_loop; }

void EventLoop::run() {
  // Also when closed before it ran: the sweep below still ends what was spawned.
  EventLoop* previous = t_current_loop;
  t_current_loop = this;
  running_.store(true, std::memory_order_release);
  context_.run();
  // Closed: run what is ready (the completions that cancellations have queued); tasks still waiting
  // then will never resume, so they end as cancelled and nobody waits on them for ever.
  context_.restart();
  // Without the restart above, the stopped context would return from poll() at once.
  context_.poll();
  std::vector<std::shared_ptr<TaskHandle::State>> pending;
  {
    std::lock_guard lock(tasks_mutex_);
    // Copied, since complete() locks the same mutex and erases from tasks_.
    pending.assign(tasks_.begin(), tasks_.end());
  }
  for (auto& state : pending) complete(state, cancelled());
  // Their frames and every handler still queued go now, on this thread, while the loop is alive.
  context_.shutdown();
  running_.store(false, std::memory_order_release);
  t_current_loop = previous;
}

void EventLoop::stop() {
  // Done before post_mutex_ is taken: LoopPresence::post() locks its own mutex first and
  // post_mutex_ second, so nesting them the other way round could deadlock.
  presence_->detach();
  {
    // Shared with post(): a handler is either queued before the loop closes or refused.
    std::lock_guard lock(post_mutex_);
    closed_.store(true, std::memory_order_release);
  }
  guard_.reset();
  context_.stop();
}

TaskHandle EventLoop::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_done) {
  auto state = std::make_shared<TaskHandle::State>();
  state->loop = presence_;
  state->on_done = std::move(on_done);
  {
    std::lock_guard lock(tasks_mutex_);
    // Registered before the post, so that run()'s sweep also finds a task whose start never ran.
    tasks_.insert(state);
  }
  const bool posted = post([this, state, task = std::move(task)]() mutable {
    // Cancelled before it started: it never runs.
    if (state->cancel_requested) return complete(state, cancelled());
    asio::co_spawn(context_, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [this, state](std::exception_ptr e) { complete(state, e); }));
  });
  if (!posted) {
    // The loop refused the start: the task is forgotten and on_done is not called.
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(state);
    return {};
  }
  return TaskHandle(std::move(state));
}

void EventLoop::complete(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr e) {
  // The sweep and the coroutine's own completion can both arrive here; the first to set done
  // reports, the other returns.
  if (state->done.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(state);
  }
  // Called with tasks_mutex_ released, so on_done may itself spawn or ask for task_count().
  if (auto on_done = std::move(state->on_done)) on_done(e);
}

bool EventLoop::cancel_all() {
  return post([this] {
    std::vector<std::shared_ptr<TaskHandle::State>> pending;
    {
      std::lock_guard lock(tasks_mutex_);
      // Taken when the handler runs, so tasks spawned between the call and then are cancelled too.
      pending.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& s : pending) s->request_cancel();
  });
}

std::size_t EventLoop::task_count() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

}  // namespace sensor
