#pragma once
// Test support: the processes this one started, such as the radio worker, and holding one stopped.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/waiting.hpp"

namespace sensor::test {

// A process's or thread's state letter ('R', 'S', 'T', ...) and parent from its /proc stat file (`stat`);
// false when it cannot be read (it has ended).
inline bool read_stat(const std::filesystem::path& stat, char& state, long& ppid) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses: the fields that follow start after its last ')'.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && std::sscanf(line.c_str() + end_of_name + 1, " %c %ld", &state, &ppid) == 2;
}

inline bool all_digits(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The processes this one started and has not reaped.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    char state = 0;
    long ppid = 0;
    if (all_digits(name) && read_stat(entry.path() / "stat", state, ppid) && ppid == ::getpid()) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// The radio worker the kit started: this process's only child; -1 (and a failure) when it has none or several.
inline pid_t the_worker() {
  const auto found = child_processes();
  EXPECT_EQ(found.size(), 1u) << "the worker is this process's only child";
  return found.size() == 1 ? found.front() : -1;
}

// Every thread of `pid` is stopped.
inline bool every_thread_stopped(pid_t pid) {
  std::error_code error;
  std::size_t stopped = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    char state = 0;
    long ppid = 0;
    if (!read_stat(entry.path() / "stat", state, ppid)) continue;  // a thread that has ended
    if (state != 'T') return false;
    ++stopped;
  }
  return !error && stopped > 0;
}

// Stops `pid` (SIGSTOP) and returns once every thread of it has stopped, so that nothing sent to it from
// here on is answered until it goes on (SIGCONT) or dies: kill() returns before every thread has stopped,
// and one still running could answer meanwhile. False for no process (never signalling every process of
// the user, as kill(-1) would) or when it did not stop in time.
inline bool stop_every_thread(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGSTOP) == 0 && eventually([pid] { return every_thread_stopped(pid); });
}

}  // namespace sensor::test
