/*
 * Answers a dongle check with text, "OK: n" for n usable dongles or "Error: " and a reason, and
 * installs what is lacking on the way. The decisions use only the DongleSetupSteps interface,
 * which SystemSetupSteps ties to the real detection and set-up of the host. Detection comes first,
 * and after a set-up that succeeded it is repeated, because its result and not the set-up's
 * decides the answer. The version without arguments lets one check run at a time and is what the
 * toolbox calls through the function registered at load time.
 */
#include "sensor/hci_adapter/setup_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/linux_setup.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/bridges.hpp"

namespace sensor {

namespace {

// Longer than any one set-up takes, prompts included.
constexpr std::chrono::minutes CHECK_WAIT{40};

// Logs the reason itself, so callers only return the text.
std::string error(std::string_view reason) {
  Journal::w(HCI_ADAPTER_TAG, reason);
  return "Error: " + std::string(reason);
}

std::string ok(std::size_t n) { return "OK: " + std::to_string(n); }

std::string known_ids_text() {
  std::vector<std::string> ids;
  // Padding to four hex digits, as in 0x0a12 to "0a12", also makes the text sort equal to sorting
  // by number.
  for (const auto& [vid, pid] : KNOWN_DONGLE_IDS) ids.push_back(fmt::format("{:04x}:{:04x}", vid, pid));
  std::ranges::sort(ids);
  return fmt::format("{}", fmt::join(ids, ", "));
}

std::string check_linux(DongleSetupSteps& steps) {
  // Asked before the set-up, so nobody gets a password prompt without a dongle to set up.
  if (!steps.known_dongle_plugged()) return error("no known USB BLE dongle plugged in (" + known_ids_text() + ")");
  const SetupOutcome setup = steps.setup_linux();
  if (!setup.ok) return error(setup.detail);
  if (const auto specs = steps.detect(); !specs.empty()) return ok(specs.size());
  return error("udev rules installed but the dongle is still not accessible; replug the dongle and check again");
}

// The unusable dongles of the second line, one item per device with a problem or without WinUSB.
std::vector<std::string> unusable_items(const PnpStatus& pnp) {
  std::vector<std::string> items;
  for (const PnpDevice& d : pnp.devices) {
    const std::string id = d.instance_id.value_or("None");
    // Tested first, so a device that has a problem and also lacks WinUSB is listed once, with its
    // code. Reading the code relies on has_problem() being true only when one is set.
    if (d.has_problem()) {
      items.push_back(fmt::format("{} (device error, problem code {})", id, *d.problem));
    } else if (!d.on_winusb()) {
      items.push_back(fmt::format("{} (driver not switched to WinUSB)", id));
    }
  }
  return items;
}

class SystemSetupSteps final : public DongleSetupSteps {
 public:
  HostOs os() const override { return HOST_OS; }
  std::string os_name() const override { return host_os_name(); }
  std::vector<TransportSpec> detect() override {
    // A detection without a result becomes an empty list, which callers treat like no dongle
    // found.
    auto found = detect_usb_dongle_specs();
    return found ? std::move(found->specs) : std::vector<TransportSpec>{};
  }
  bool known_dongle_plugged() override { return _known_dongle_plugged(); }
  SetupOutcome setup_linux() override {
    LinuxSetup setup(*runner_, LinuxLogin::of_this_process(), tools_dir() / UDEV_SETUP_SCRIPT, find_system_program,
                     std::filesystem::temp_directory_path());
    return setup._setup_dongle_linux();
  }
  std::optional<PnpStatus> windows_pnp_status() override { return windows()._windows_pnp_dongle_status(); }
  SetupOutcome recover_windows() override { return windows()._recover_dongle_status_windows(); }
  SetupOutcome setup_windows() override { return windows()._setup_dongle_windows(); }

 private:
  // The set-up object is made anew for each step, while the shell is created on first use and kept
  // for later ones.
  WindowsSetup windows() {
#ifdef _WIN32
    if (!shell_) shell_ = make_system_windows_shell();
    return WindowsSetup(*runner_, *shell_, {system_powershell(), tools_dir(), std::filesystem::temp_directory_path()});
#else
    throw std::logic_error("the Windows set-up runs on Windows only");
#endif
  }

  std::unique_ptr<ProcessRunner> runner_ = make_system_process_runner();
  std::unique_ptr<WindowsShell> shell_;
};

}  // namespace

std::string check_setup_dongle(DongleSetupSteps& steps) {
  // Windows goes its own way before the shortcut below: one usable dongle there does not rule out
  // a second that still needs its driver.
  if (steps.os() == HostOs::Windows) return _check_setup_dongle_windows(steps);
  if (const auto specs = steps.detect(); !specs.empty()) return ok(specs.size());
  switch (steps.os()) {
    case HostOs::MacOS:
      return error(
          "no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not claimed "
          "by macOS)");
    case HostOs::Linux:
      return check_linux(steps);
    default:
      return error("check_setup_dongle not supported on " + steps.os_name());
  }
}

std::string _check_setup_dongle_windows(DongleSetupSteps& steps) {
  auto specs = steps.detect();
  auto pnp = steps.windows_pnp_status();
  // True when Windows lists more dongles than can be used, such as a total of 3 with 1 detected;
  // false when the status is unknown. It reads the current values, so it can be asked again after
  // a refresh.
  const auto sees_more = [&] { return pnp && pnp->total > static_cast<std::int64_t>(specs.size()); };
  const auto refresh = [&] {
    specs = steps.detect();
    // A status query that fails keeps the earlier status instead of losing it.
    if (auto again = steps.windows_pnp_status()) pnp = std::move(again);
  };
  if (sees_more()) {
    if (std::ranges::any_of(pnp->devices, &PnpDevice::has_problem)) {
      steps.recover_windows();  // its effect shows in the detection that follows
      refresh();
    }
    // Judged on the refreshed list, so a dongle that recovery brought back with WinUSB causes no
    // driver set-up.
    if (!std::ranges::all_of(pnp->devices, &PnpDevice::on_winusb)) {
      const SetupOutcome setup = steps.setup_windows();
      // With at least one usable dongle a failed set-up is no error; those left over are named in
      // the second line of the result.
      if (!setup.ok && specs.empty()) return error(setup.detail);
      refresh();
    }
  } else if (specs.empty()) {
    const SetupOutcome setup = steps.setup_windows();
    if (!setup.ok) return error(setup.detail);
    specs = steps.detect();
    // Unlike in refresh, an unknown status replaces the old one, and the result then has no second
    // line.
    pnp = steps.windows_pnp_status();
  }
  if (specs.empty()) {
    return error("driver installed but the dongle is still not accessible; replug the dongle and check again");
  }
  if (sees_more()) {
    if (const auto items = unusable_items(*pnp); !items.empty()) {
      // With 1 usable of 3 listed, the first line is "OK: 1" and the second starts with "2 of 3".
      const std::string result =
          fmt::format("{}\n{} of {} USB BLE dongle(s) unusable and could not be recovered: {}", ok(specs.size()),
                      pnp->total - static_cast<std::int64_t>(specs.size()), pnp->total, fmt::join(items, "; "));
      Journal::w(HCI_ADAPTER_TAG, result);
      return result;
    }
  }
  return ok(specs.size());
}

std::string check_setup_dongle() {
  // Set-ups of two calls would install the same rules or drivers over each other.
  static std::mutex mutex;
  static std::condition_variable done;
  static bool running = false;
  {
    std::unique_lock lock(mutex);
    // Waiting gives the mutex free. On a timeout the flag stays set, as it belongs to the call
    // still running.
    if (!done.wait_for(lock, CHECK_WAIT, [] { return !running; })) {
      return error("another dongle set-up check did not finish in time");
    }
    // A flag marks the running check instead of a held mutex, so the others can give up after
    // CHECK_WAIT.
    running = true;
  }
  // Clears the flag on every way out, exceptions included. It is declared before steps and so
  // destroyed after it: the next check starts only when this one's runner and shell are gone.
  struct Release {
    ~Release() {
      {
        std::lock_guard lock(mutex);
        running = false;
      }
      done.notify_one();
    }
  } release;
  SystemSetupSteps steps;
  return check_setup_dongle(steps);
}

namespace {

// The toolbox's checkSetupDongle answers through this module once it is loaded.
const bool registered = [] {
  // Runs while this module's static objects are initialised; the constant exists only for that
  // effect. The lambda picks the overload without arguments.
  register_setup_dongle_check([] { return check_setup_dongle(); });
  return true;
}();

}  // namespace

}  // namespace sensor
