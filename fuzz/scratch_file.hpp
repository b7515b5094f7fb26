#pragma once
// A file of this fuzz process for targets whose code under test takes a path, in memory where the
// system offers it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string scratch_file(std::string_view name) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir && *tmpdir ? tmpdir : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  return dir + "/" + std::string(name) + "." + std::to_string(::getpid());
}

}  // namespace fuzz
