#pragma once
// Test support: the threads this process runs now, by their kernel ids.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

namespace sensor::test {

inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return ids;
}

}  // namespace sensor::test
