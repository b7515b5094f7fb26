// The system's process runner on POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sensor/hci_adapter/process_runner.hpp"
#include "sensor/toolbox/utf8.hpp"

extern char** environ;

namespace sensor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t OUTPUT_KEEP = 1 << 20;                     // bytes kept of each stream (its end)
constexpr std::chrono::milliseconds REAP_STEP{10};
constexpr std::chrono::seconds TERMINATE_GRACE{2};

int status_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

// Children nobody waits for any more (a terminal window the user keeps open), reaped later so
// they do not stay zombies.
struct LeftChildren {
  std::mutex mutex;
  std::vector<pid_t> pids;

  void add(pid_t pid) {
    std::lock_guard lock(mutex);
    pids.push_back(pid);
  }
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }
};

LeftChildren& left_children() {
  static auto* left = new LeftChildren;  // never destroyed: children may end while the process exits
  return *left;
}

// Waits for `pid` until `deadline`; its status code, or nullopt while it runs.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_code(status);
    if (r < 0 && errno != EINTR) return -1;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(REAP_STEP);
  }
}

// Ends a child that overran its limit: SIGTERM, then SIGKILL; one that still stays is reaped later.
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (wait_until(pid, Clock::now() + TERMINATE_GRACE)) return;
  ::kill(pid, SIGKILL);
  if (!wait_until(pid, Clock::now() + TERMINATE_GRACE)) left_children().add(pid);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with default signal handling and nothing blocked, whatever this thread has.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
      throw std::system_error(EINVAL, std::generic_category(), "program path must be absolute");
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child, perhaps elevated, gets the three standard streams and nothing else the application
    // holds open. Last, after the streams are set up from descriptors above them.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, argv.front().c_str(), &actions_, &attr_, args.data(), environ); rc != 0) {
      throw std::system_error(rc, std::generic_category(), argv.front());
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
};

void keep_tail(std::string& text) {
  if (text.size() > OUTPUT_KEEP) text.erase(0, text.size() - OUTPUT_KEEP);
}

// Reads both pipes until both end or the deadline passes; false at the deadline.
bool drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err, Clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  while (out_pipe.read >= 0 || err_pipe.read >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 2> fds{{{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}}};
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    const std::array<std::pair<Pipe*, std::string*>, 2> streams{{{&out_pipe, &out}, {&err_pipe, &err}}};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        streams[i].second->append(buffer.data(), static_cast<std::size_t>(got));
        keep_tail(*streams[i].second);
      } else if (got == 0 || errno != EINTR) {
        streams[i].first->close_read();
      }
    }
  }
  return true;
}

class PosixChild final : public ProcessRunner::Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!status_ && !poll()) left_children().add(pid_);
  }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  std::optional<int> poll() override {
    if (!status_) status_ = wait_until(pid_, Clock::now());
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  Finished run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) override {
    left_children().reap();
    const auto deadline = Clock::now() + limit;
    Pipe out_pipe, err_pipe;
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(setup.actions(), out_pipe.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), err_pipe.write, STDERR_FILENO);
    const pid_t pid = setup.spawn(argv);
    out_pipe.close_write();
    err_pipe.close_write();

    Finished finished;
    std::string out, err;
    if (drain(out_pipe, err_pipe, out, err, deadline)) finished.exit_code = wait_until(pid, deadline);
    if (!finished.exit_code) stop_child(pid);
    finished.out = decode_utf8_lossy(out);
    finished.err = decode_utf8_lossy(err);
    return finished;
  }

  std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) override {
    left_children().reap();
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    return std::make_unique<PosixChild>(setup.spawn(argv));
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<PosixProcessRunner>(); }

}  // namespace sensor

#endif
