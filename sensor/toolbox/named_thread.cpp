/*
 * Runs a body on a std::thread under a name and lets its owner wait for the end with a time limit.
 * std::thread has no timed join, so thread and owner share a Done block: the thread sets its flag
 * after the body returns, wait_for sleeps on it, and timed_join then joins or detaches.
 */
#include "sensor/toolbox/named_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "sensor/toolbox/process_exit.hpp"

namespace sensor {

namespace {
thread_local std::string t_thread_name;
}

struct NamedThread::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
  // Cut at 15 bytes without splitting a UTF-8 sequence.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // Fourteen ASCII letters and a two-byte character make 16 bytes: the cut at 15 lands on a
  // continuation byte and steps back to 14.
  const std::string os_name = name.substr(0, cut);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  // Captures copies and never `this`, so the object may be moved, or destroyed after a detach,
  // while the body runs.
  thread_ = std::thread([name = name_, done = done_, body = std::move(body)] {
    set_current_thread_name(name);
    // A callback that calls exit() ends the process on this thread, which the kit must see.
    watch_exit_on_this_thread();
    body();
    // Must come before the thread's thread-local objects are destroyed, or its exit watch would
    // report a process exit.
    thread_ends_by_itself();
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->cv.notify_all();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the old thread is waited for
    // first, without bound.
    if (thread_.joinable()) thread_.join();
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.join();
}

bool NamedThread::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool NamedThread::timed_join(std::chrono::nanoseconds limit) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // a thread cannot wait for itself; it ends on its own
    return false;
  }
  const bool ended = wait_for(limit);
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

bool NamedThread::wait_for(std::chrono::nanoseconds limit) const {
  if (!done_) return true;
  std::unique_lock lock(done_->mutex);
  return done_->cv.wait_for(lock, limit, [&] { return done_->finished; });
}

void NamedThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace sensor
