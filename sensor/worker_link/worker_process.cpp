/*
 * Runs the radio worker as a child process and follows it from spawn to reaping. start() turns the
 * settings into arguments and an environment, copies the queue descriptors and hands everything to
 * a supervisor thread, which spawns the child, waits for its exit and reaps it. That thread and
 * the caller share one State under its mutex, and its condition variable announces first the
 * spawn's outcome, then the reaping. Queries and signals read that State, so they do nothing
 * harmful before start() or after the exit. In the worker, parse_worker_arguments reads back what
 * worker_arguments wrote.
 */
#include "sensor/worker_link/worker_process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"

extern char** environ;

namespace sensor {
namespace {

constexpr std::string_view OPT_LOG_DIR = "--log-dir";
constexpr std::string_view OPT_FILE_OUTPUT = "--file-output";
constexpr std::string_view OPT_DEBUG = "--debug";
constexpr std::string_view OPT_CONTROLLER_LOG = "--controller-log-path";
constexpr std::string_view OPT_PARENT_PID = "--parent-pid";

// Strict on purpose: "true" or an empty value throws instead of silently counting as off.
bool parse_switch(std::string_view option, const std::string& value) {
  if (value == "1") return true;
  if (value == "0") return false;
  throw std::invalid_argument(std::string(option) + " takes 0 or 1, not '" + value + "'");
}

pid_t parse_pid(const std::string& value) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // check refuses it. Overflow and an empty value arrive as ec.
  if (ec != std::errc() || end != value.data() + value.size() || pid <= 0) {
    throw std::invalid_argument(std::string(OPT_PARENT_PID) + " takes a process id, not '" + value + "'");
  }
  return pid;
}

// The environment of this process with the DATA switch set.
std::vector<std::string> worker_environment(bool data_log_enabled) {
  const std::string prefix = std::string(Journal::DATA_LOG_ENV) + "=";
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    // An inherited entry is dropped so that the one appended below is the only one. The prefix
    // includes "=", which spares variables whose names merely begin alike.
    if (std::string_view(*entry).starts_with(prefix)) continue;
    env.emplace_back(*entry);
  }
  env.push_back(prefix + (data_log_enabled ? "1" : "0"));
  return env;
}

// The pointers lead into `items`, which must stay alive and unchanged until the spawn returns. The
// closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A copy of `fd` numbered above the worker's fixed descriptors, so no dup2 of the spawn overwrites
// another source.
UniqueFd above_worker_fds(const UniqueFd& fd) {
  // Close-on-exec keeps the copy out of any other child spawned meanwhile; the dup2 in the
  // worker's spawn makes a descriptor without that flag.
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
  if (!copy) throw std::system_error(errno, std::generic_category(), "fcntl(F_DUPFD_CLOEXEC)");
  return copy;
}

// Shared with the supervisor thread, so it stays valid even when start() gives up waiting.
struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::array<UniqueFd, 3> fds;  // become WORKER_CMD_FD, WORKER_RESULT_FD, WORKER_DATA_FD
};

int spawn(SpawnRequest& request, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, request.fds[i].get(), WORKER_CMD_FD + i);
  // File actions run in the order added: placed before the dup2 calls, this would close their
  // sources, which are numbered 10 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, WORKER_DATA_FD + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so the mask is emptied and the dispositions reset;
  // otherwise the worker could inherit a blocked SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = c_strings(request.argv);
  auto envp = c_strings(request.env);
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int rc = ::posix_spawn(&pid, request.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Closed on success and failure alike. A copy left open here would keep the worker's queue ends
  // open after the worker has exited.
  for (auto& fd : request.fds) fd.reset();
  return rc;
}

}  // namespace

// Held by both the WorkerProcess and the supervisor thread, so either may end first.
struct WorkerProcess::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool spawn_done = false;
  int spawn_error = 0;
  pid_t pid = 0;
  bool reaped = false;
  int exit_code = 0;
};

// data_log_enabled is absent because it travels in the environment.
std::vector<std::string> worker_arguments(const WorkerSettings& s) {
  return {std::string(OPT_LOG_DIR),        s.log_dir,
          std::string(OPT_FILE_OUTPUT),    s.file_output_enabled ? "1" : "0",
          std::string(OPT_DEBUG),          s.debug_enabled ? "1" : "0",
          std::string(OPT_CONTROLLER_LOG), s.controller_log_path,
          std::string(OPT_PARENT_PID),     std::to_string(s.parent_pid)};
}

// Expects the arguments without the program path: five pairs make 10 strings, and the path would
// make 11, which is refused as odd. A repeated option takes its last value, and an omitted one
// keeps the default.
WorkerSettings parse_worker_arguments(const std::vector<std::string>& args) {
  if (args.size() % 2 != 0) throw std::invalid_argument("worker arguments come in option/value pairs");
  WorkerSettings s;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view option = args[i];
    const std::string& value = args[i + 1];
    if (option == OPT_LOG_DIR) {
      s.log_dir = value;
    } else if (option == OPT_FILE_OUTPUT) {
      s.file_output_enabled = parse_switch(option, value);
    } else if (option == OPT_DEBUG) {
      s.debug_enabled = parse_switch(option, value);
    } else if (option == OPT_CONTROLLER_LOG) {
      s.controller_log_path = value;
    } else if (option == OPT_PARENT_PID) {
      s.parent_pid = parse_pid(value);
    } else {
      throw std::invalid_argument("unknown worker option '" + std::string(option) + "'");
    }
  }
  return s;
}

std::filesystem::path WorkerProcess::default_executable() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&WorkerProcess::default_executable), &info) == 0 || !info.dli_fname) {
    throw std::runtime_error("cannot locate the worker_link library");
  }
  // Symbolic links are resolved first, so the worker is looked for beside the real library file,
  // not beside a link to it.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(info.dli_fname)).parent_path() /
         WORKER_EXECUTABLE_NAME;
}

void WorkerProcess::start(const WorkerSettings& settings, WorkerQueueEnds ends, const std::filesystem::path& executable) {
  if (state_) throw std::logic_error("worker process already started");
  const auto path = executable.empty() ? default_executable() : executable;
  if (!path.is_absolute()) throw std::invalid_argument("worker executable must be an absolute path: " + path.string());

  WorkerSettings child_settings = settings;
  // Overrides whatever the caller set, since the parent is the process doing the spawn.
  child_settings.parent_pid = ::getpid();
  auto request = std::make_shared<SpawnRequest>();
  request->path = path.string();
  request->argv.push_back(request->path);
  for (auto& arg : worker_arguments(child_settings)) request->argv.push_back(std::move(arg));
  request->env = worker_environment(settings.data_log_enabled);
  // Copied before the thread exists, so a failure here throws with nothing spawned and state_
  // still empty.
  request->fds = {above_worker_fds(ends.commands), above_worker_fds(ends.results), above_worker_fds(ends.data)};

  auto state = std::make_shared<State>();
  // The child gets PR_SET_PDEATHSIG against the thread that spawned it: this thread lives until the
  // child is reaped, so the child outlives no parent and dies with none of the caller's threads.
  supervisor_ = NamedThread("WorkerLink child", [state, request] {
    State& st = *state;
    pid_t pid = 0;
    const int rc = spawn(*request, pid);
    {
      std::lock_guard lock(st.mutex);
      st.spawn_done = true;
      st.spawn_error = rc;
      st.pid = pid;
      // A failed spawn counts as reaped: there is no child to wait for or to signal.
      st.reaped = rc != 0;
    }
    st.cv.notify_all();
    if (rc != 0) return;
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child unreaped, so its pid stays reserved. The long
    // wait can thus run without the lock, leaving only the brief reaping under it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
      // Reaping under the lock: a signal sent under the same lock never reaches a recycled pid.
      std::lock_guard lock(st.mutex);
      ::waitpid(pid, &status, 0);
      st.reaped = true;
      // A signal's number is stored negated: SIGKILL gives -9, while exit(3) gives 3.
      st.exit_code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    }
    st.cv.notify_all();
  });
  state_ = state;

  std::unique_lock lock(state->mutex);
  // On a time-out state_ stays set, because the spawn may still succeed; alive() and the signals
  // then see the late child.
  if (!state->cv.wait_for(lock, timings_.spawn_limit, [&] { return state->spawn_done; })) {
    throw std::system_error(ETIMEDOUT, std::generic_category(), "posix_spawn of " + request->path);
  }
  if (state->spawn_error != 0) {
    const int rc = state->spawn_error;
    lock.unlock();
    supervisor_.timed_join(timings_.reap_limit);
    // With state_ empty again, start() may be called once more.
    state_.reset();
    throw std::system_error(rc, std::generic_category(), "posix_spawn of " + request->path);
  }
}

WorkerProcess::~WorkerProcess() {
  if (!state_) return;
  // Goes straight to SIGKILL, so a worker that should shut down by itself needs terminate() and
  // join_for() beforehand. Each wait is bounded by reap_limit.
  if (alive()) {
    kill();
    join_for(timings_.reap_limit);
  }
  // The supervisor ends once the child is reaped; a child that outlives SIGKILL leaves it detached,
  // holding only its own state.
  supervisor_.timed_join(timings_.reap_limit);
}

pid_t WorkerProcess::pid() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  // Still returns the old number after the reaping, when the system may have given it to another
  // process; alive() tells whether it is still the child's.
  return state_->pid;
}

bool WorkerProcess::alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->pid != 0 && !state_->reaped;
}

// True at once when nothing was started. Joining the supervisor can add up to reap_limit to
// `limit`.
bool WorkerProcess::join_for(std::chrono::nanoseconds limit) const {
  if (!state_) return true;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->reaped; })) return false;
  }
  // Reaped: the supervisor is only returning.
  std::lock_guard lock(supervisor_mutex_);
  // Several threads may see the reaping together; under supervisor_mutex_ the first joins and the
  // others find nothing left to join.
  if (supervisor_.joinable()) supervisor_.timed_join(timings_.reap_limit);
  return true;
}

void WorkerProcess::terminate() const { signal(SIGTERM); }
void WorkerProcess::kill() const { signal(SIGKILL); }

void WorkerProcess::signal(int signo) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // The check and the kill share one lock with the reaping, so the pid cannot be freed in between.
  if (state_->pid != 0 && !state_->reaped) ::kill(state_->pid, signo);
}

// Empty until the child is reaped, which tells a running worker from one that exited with 0.
std::optional<int> WorkerProcess::exit_code() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->pid == 0 || !state_->reaped) return std::nullopt;
  return state_->exit_code;
}

}  // namespace sensor
