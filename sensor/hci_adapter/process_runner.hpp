#pragma once
// Starting the set-up's programs: always by absolute path with an argument vector, never through a
// shell's parsing or a search of PATH.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sensor {

class ProcessRunner {
 public:
  struct Finished {
    std::optional<int> exit_code;  // nullopt: still running at the limit, then stopped
    std::string out;               // standard output and error as UTF-8, invalid bytes as U+FFFD
    std::string err;
  };

  // A program left running on its own.
  class Child {
   public:
    virtual ~Child() = default;
    // Its exit status once it has ended (without waiting); a negative signal number when a signal ended it.
    virtual std::optional<int> poll() = 0;
  };

  virtual ~ProcessRunner() = default;
  // Runs argv (argv[0] absolute) with standard input inherited and its output captured, and waits
  // at most `limit`. Throws std::system_error when it cannot be started.
  virtual Finished run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) = 0;
  // Starts argv with its output discarded and leaves it running. Throws std::system_error.
  virtual std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) = 0;
};

// The runner of the running system.
std::unique_ptr<ProcessRunner> make_system_process_runner();

}  // namespace sensor
