#pragma once
// The radio worker child process: spawned from an absolute path (beside this library unless the
// caller names another), its queue ends on fixed descriptors, its settings as argv, an explicit
// environment, a clean signal state. It dies with the thread that spawned it, so spawning happens on a
// supervisor thread that lives exactly as long as the child and reaps it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/unique_fd.hpp"

namespace sensor {

// Descriptors of the queue ends in the worker.
inline constexpr int WORKER_CMD_FD = 3;
inline constexpr int WORKER_RESULT_FD = 4;
inline constexpr int WORKER_DATA_FD = 5;

inline constexpr std::string_view WORKER_EXECUTABLE_NAME = "sensor_radio_worker";

// What the worker needs at start: the logger's settings of the application process.
struct WorkerSettings {
  std::string log_dir;  // empty: the journal's default directory
  bool file_output_enabled = true;
  bool debug_enabled = true;
  std::string controller_log_path;  // empty: none to share
  pid_t parent_pid = 0;             // the worker ends at once when its parent is no longer this process
  // The journal's DATA switch; travels in the worker's environment (Journal::DATA_LOG_ENV), not in argv.
  bool data_log_enabled = false;

  friend bool operator==(const WorkerSettings&, const WorkerSettings&) = default;
};

// argv of the worker after the program name, and back (all but data_log_enabled). parse throws
// std::invalid_argument.
std::vector<std::string> worker_arguments(const WorkerSettings& settings);
WorkerSettings parse_worker_arguments(const std::vector<std::string>& args);

// The worker's ends of its three queues, handed over at spawn.
struct WorkerQueueEnds {
  UniqueFd commands;
  UniqueFd results;
  UniqueFd data;
};

class WorkerProcess {
 public:
  struct Timings {
    std::chrono::milliseconds spawn_limit{5000};  // posix_spawn itself returns within it
    std::chrono::milliseconds reap_limit{2000};   // the destructor's wait for a child it killed
  };

  WorkerProcess() = default;
  explicit WorkerProcess(Timings timings) : timings_(timings) {}
  // Kills a child that still runs and waits for it (bounded).
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // sensor_radio_worker in the folder of the library that holds this code.
  static std::filesystem::path default_executable();

  // Spawns `executable` (absolute; empty: default_executable()) and closes this process's copies of
  // `ends`. The environment is this process's, with Journal::DATA_LOG_ENV set from the settings. Throws
  // std::invalid_argument for a relative path, std::system_error when the spawn fails,
  // std::logic_error when a child was already started.
  void start(const WorkerSettings& settings, WorkerQueueEnds ends, const std::filesystem::path& executable = {});

  bool started() const { return state_ != nullptr; }
  pid_t pid() const;
  bool alive() const;
  // Waits for the child to end for at most `limit`; true when it has ended (or never started). Once it
  // has, the thread that reaped it is joined too, so an owner that lives on keeps no thread.
  bool join_for(std::chrono::nanoseconds limit) const;
  // SIGTERM / SIGKILL to a child that has not been reaped yet; no effect otherwise.
  void terminate() const;
  void kill() const;
  // Exit code of a child that exited, the negated signal number of one a signal ended; nullopt
  // while it runs.
  std::optional<int> exit_code() const;

 private:
  struct State;
  void signal(int signo) const;

  Timings timings_;
  std::shared_ptr<State> state_;
  mutable std::mutex supervisor_mutex_;  // one joiner at a time
  mutable NamedThread supervisor_;  // spawns, then reaps; shares only state_ with this object
};

}  // namespace sensor
