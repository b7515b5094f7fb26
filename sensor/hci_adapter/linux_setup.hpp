#pragma once
// Linux: installing the dongles' udev rules with root rights, through the elevation path the login
// offers (already root, sudo on the terminal, sudo in a terminal window, pkexec, plain sudo).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/hci_adapter/process_runner.hpp"
#include "sensor/hci_adapter/setup_outcome.hpp"

namespace sensor {

inline constexpr const char* SUDO_PATH = "/usr/bin/sudo";
inline constexpr const char* SH_PATH = "/bin/sh";
inline constexpr const char* MV_PATH = "/bin/mv";
inline constexpr std::string_view UDEV_SETUP_SCRIPT = "setup_dongle_udev.sh";

// What the elevation choice looks at.
struct LinuxLogin {
  unsigned euid = 0;
  bool controlling_terminal = false;
  std::string display;
  std::string wayland_display;

  static LinuxLogin of_this_process();
};

enum class LinuxElevation { AsRoot, SudoOnTerminal, TerminalWindow, Pkexec, Sudo };

// First match: root; a controlling terminal; a display with a terminal emulator, else with
// pkexec; plain sudo.
LinuxElevation choose_linux_elevation(const LinuxLogin& login, bool terminal_found, bool pkexec_found);

bool _has_controlling_terminal();

// A system program by name, from the system's own directories only (/usr/bin, /bin).
using ProgramFinder = std::function<std::optional<std::filesystem::path>(std::string_view name)>;
std::optional<std::filesystem::path> find_system_program(std::string_view name);

// The set-up script as it runs as root: its path (for its messages) and the content read from the
// file that was checked, so that what runs is what was checked.
struct CheckedScript {
  std::string path;
  std::string content;
};

// Reads the script at `path` (canonical) for a run as root. It must be a regular file owned by root
// or by `owner` and writable by nobody else, and so must every directory above it (one that others
// may write counts only when it is sticky: nobody renames or removes what is not theirs in it).
// Throws std::runtime_error with the reason.
CheckedScript check_setup_script(const std::filesystem::path& path, unsigned owner);

struct TerminalCommand {
  std::vector<std::string> argv;
  bool factory = false;  // hands the window to a running service: its own process ends at once
  friend bool operator==(const TerminalCommand&, const TerminalCommand&) = default;
};

struct LinuxSetupTimings {
  std::chrono::nanoseconds run_limit = std::chrono::minutes(15);  // a direct run, password prompt included
  std::chrono::nanoseconds terminal_poll = std::chrono::milliseconds(300);
  std::chrono::nanoseconds factory_start = std::chrono::seconds(2);  // a failing factory terminal fails in it
  std::chrono::nanoseconds factory_limit = std::chrono::seconds(600);
  std::chrono::nanoseconds window_limit = std::chrono::minutes(15);  // any terminal window
};

class LinuxSetup {
 public:
  using Timings = LinuxSetupTimings;

  LinuxSetup(ProcessRunner& runner, LinuxLogin login, std::filesystem::path script, ProgramFinder find_program,
             std::filesystem::path temp_dir, Timings timings = {});

  // Runs the udev set-up script as root.
  SetupOutcome _setup_dongle_linux();
  // Runs cmd and words its outcome.
  SetupOutcome _run_linux_setup(const std::vector<std::string>& cmd);
  // The first terminal emulator installed, running the script under sudo and writing its exit
  // status into rc_path.
  std::optional<TerminalCommand> _linux_terminal_argv(const CheckedScript& script, const std::string& rc_path);
  SetupOutcome _run_linux_setup_in_terminal(const std::vector<std::string>& argv, const std::filesystem::path& rc_path,
                                            bool factory);

 private:
  SetupOutcome run_in_window(const CheckedScript& script);

  ProcessRunner& runner_;
  LinuxLogin login_;
  std::filesystem::path script_;
  ProgramFinder find_program_;
  std::filesystem::path temp_dir_;
  Timings timings_;
};

// The shell line a terminal window runs: the script under sudo, its status into the rc file (whole
// or not at all), and the window kept open until Enter.
std::string window_command(const CheckedScript& script, std::string_view rc_path);

// The command line that runs the script's content with sh, after `elevation` (sudo, pkexec; none as root).
std::vector<std::string> sh_command(std::vector<std::string> elevation, const CheckedScript& script);

}  // namespace sensor
