#pragma once
// Windows: asking Plug and Play for the dongles' state, reviving disabled or faulty ones and
// binding them to WinUSB, through the PowerShell scripts of the tools directory, elevated through
// the user account control prompt when the process lacks administrator rights.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/hci_adapter/process_runner.hpp"
#include "sensor/hci_adapter/setup_outcome.hpp"

namespace sensor {

inline constexpr std::string_view PNP_STATUS_SCRIPT = "check_dongle_status.ps1";
inline constexpr std::string_view WINUSB_SETUP_SCRIPT = "setup_dongle_winusb.ps1";

struct PnpDevice {
  std::optional<std::string> instance_id;
  std::optional<std::int64_t> problem;
  std::optional<std::string> service;

  bool has_problem() const { return problem && *problem != 0; }
  bool on_winusb() const;
};

struct PnpStatus {
  std::int64_t total = 0;  // known dongles Plug and Play sees, disabled and faulty ones included
  std::vector<PnpDevice> devices;
};

// The status script's output; throws std::invalid_argument with the reason when it is no usable record.
PnpStatus parse_pnp_status(std::string_view output);

// What elevation needs of Windows.
class WindowsShell {
 public:
  virtual ~WindowsShell() = default;
  virtual bool is_admin() = 0;
  // Runs argv with administrator rights through the elevation prompt, waiting at most `limit`; its
  // exit code, nullopt when it still ran. Throws std::system_error when it could not be started
  // (the user declining included).
  virtual std::optional<int> run_elevated(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) = 0;
};

// True when the process runs with administrator rights; false on every other system.
bool _is_windows_admin();

#ifdef _WIN32
std::unique_ptr<WindowsShell> make_system_windows_shell();
// PowerShell of the system directory, never one found through PATH.
std::filesystem::path system_powershell();
#endif

struct ToolRun {
  int code = 1;
  std::string detail;
  friend bool operator==(const ToolRun&, const ToolRun&) = default;
};

class WindowsSetup {
 public:
  struct Paths {
    std::filesystem::path powershell;  // the System32 one
    std::filesystem::path tools;
    std::filesystem::path temp;        // where elevated runs leave their logs
  };

  WindowsSetup(ProcessRunner& runner, WindowsShell& shell, Paths paths,
               std::chrono::nanoseconds run_limit = std::chrono::minutes(15));

  std::optional<PnpStatus> _windows_pnp_dongle_status();
  SetupOutcome _recover_dongle_status_windows();
  SetupOutcome _setup_dongle_windows();
  // Runs a script of the tools directory, elevated unless the process is already.
  ToolRun _run_tool_ps1(const std::filesystem::path& script, const std::vector<std::string>& extra_args = {});

 private:
  std::vector<std::string> powershell_file(const std::filesystem::path& script) const;
  std::string seconds_limit() const;

  ProcessRunner& runner_;
  WindowsShell& shell_;
  Paths paths_;
  std::chrono::nanoseconds run_limit_;
};

}  // namespace sensor
