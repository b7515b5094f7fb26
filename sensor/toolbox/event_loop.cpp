#include "sensor/toolbox/event_loop.hpp"

#include <vector>

namespace sensor {

namespace {
thread_local EventLoop* t_current_loop = nullptr;
}

void TaskHandle::cancel() const {
  if (!state_ || done()) return;
  state_->loop->post([s = state_] {
    if (!s->done.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::terminal);
  });
}

EventLoop::EventLoop(std::string name) : name_(std::move(name)), guard_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() { stop(); }

EventLoop* EventLoop::current() { return t_current_loop; }

void EventLoop::run() {
  if (closed()) return;
  EventLoop* previous = t_current_loop;
  t_current_loop = this;
  running_.store(true, std::memory_order_release);
  context_.run();
  running_.store(false, std::memory_order_release);
  t_current_loop = previous;
}

void EventLoop::stop() {
  {
    std::lock_guard lock(post_mutex_);
    closed_.store(true, std::memory_order_release);
  }
  guard_.reset();
  context_.stop();
}

TaskHandle EventLoop::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_done) {
  auto state = std::make_shared<TaskHandle::State>();
  state->loop = this;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.insert(state);
  }
  auto finish = [this, state, on_done = std::move(on_done)](std::exception_ptr e) {
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.erase(state);
    }
    state->done.store(true, std::memory_order_release);
    if (on_done) on_done(e);
  };
  const bool posted = post([this, state, task = std::move(task), finish = std::move(finish)]() mutable {
    asio::co_spawn(context_, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  });
  if (!posted) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(state);
    return {};
  }
  return TaskHandle(std::move(state));
}

bool EventLoop::cancel_all() {
  return post([this] {
    std::vector<std::shared_ptr<TaskHandle::State>> pending;
    {
      std::lock_guard lock(tasks_mutex_);
      pending.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& s : pending)
      if (!s->done.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::terminal);
  });
}

std::size_t EventLoop::task_count() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

}  // namespace sensor
