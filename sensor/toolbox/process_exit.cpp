#include "sensor/toolbox/process_exit.hpp"

#include <atomic>

namespace sensor {
namespace {

std::atomic<bool> exit_begun{false};

struct ExitWatch {
  bool ends_by_itself = false;
  ~ExitWatch() {
    if (!ends_by_itself) exit_begun.store(true);
  }
};

// The calling thread's watch, made on the first call there: a thread-local object of a function is made
// only when the function runs, never by another thread-local object of the same file coming into use.
ExitWatch& this_threads_watch() {
  thread_local ExitWatch watch;
  return watch;
}

// The thread that loads the kit (an application's main thread) is watched from the start.
[[maybe_unused]] const bool loading_thread_watched = (watch_exit_on_this_thread(), true);

}  // namespace

bool process_exiting() { return exit_begun.load(); }

void watch_exit_on_this_thread() { this_threads_watch().ends_by_itself = false; }

void thread_ends_by_itself() { this_threads_watch().ends_by_itself = true; }

}  // namespace sensor
