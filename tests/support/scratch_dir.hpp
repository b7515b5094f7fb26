#pragma once
// A test's own directory for the files it writes (scenarios, logs, captures), removed with it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sensor::test {

// A fresh directory under the system's temporary one, unique even to suites of two builds running at
// once. Removed with this object unless the test failed: its logs and captures are then kept to read, and
// the test's output says where. Its name stays short: a socket's path in it must fit in 108 bytes.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view kind = "sensor_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(kind) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "kept the failed test's files in " << path_.string() << '\n';
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

  // Writes `bytes` as the file `name` of this directory and returns its path.
  std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    const auto p = file(name);
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace sensor::test
