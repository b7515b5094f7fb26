#include "sensor/hci_adapter/windows_setup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "sensor/hci_adapter/setup_text.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/hci_adapter/dongle_ids.hpp"

namespace sensor {

namespace {

using nlohmann::json;

std::int64_t to_total(const json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::invalid_argument("total is not a finite number");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string_view text = trim(v.get_ref<const std::string&>());
    std::int64_t n = 0;
    const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
      throw std::invalid_argument("total is not a whole number: " + std::string(text));
    }
    return n;
  }
  throw std::invalid_argument("total is not a number");
}

std::optional<std::string> text_field(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::int64_t> problem_field(const json& entry) {
  const auto it = entry.find("problem");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  try {
    return to_total(*it);
  } catch (const std::invalid_argument&) {
    return -1;  // present but unreadable: still a device error
  }
}

PnpDevice to_device(const json& entry) {
  if (!entry.is_object()) return {};
  return {text_field(entry, "instance_id"), problem_field(entry), text_field(entry, "service")};
}

std::vector<PnpDevice> to_devices(const json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty())) return {};
  if (v.is_object()) return {to_device(v)};
  if (!v.is_array()) throw std::invalid_argument("devices is not a list");
  std::vector<PnpDevice> out;
  for (const json& entry : v) out.push_back(to_device(entry));
  return out;
}

std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

}  // namespace

#ifndef _WIN32
bool _is_windows_admin() { return false; }
#endif

bool PnpDevice::on_winusb() const {
  if (!service) return false;
  std::string lower = *service;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "winusb";
}

PnpStatus parse_pnp_status(std::string_view output) {
  json payload;
  try {
    payload = json::parse(trim(output));
  } catch (const json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  if (!payload.is_object()) throw std::invalid_argument("the output is not a JSON object");
  PnpStatus status;
  status.devices = to_devices(payload.value("devices", json()));
  status.total = to_total(payload.value("total", json()));
  return status;
}

WindowsSetup::WindowsSetup(ProcessRunner& runner, WindowsShell& shell, Paths paths, std::chrono::nanoseconds run_limit)
    : runner_(runner), shell_(shell), paths_(std::move(paths)), run_limit_(run_limit) {}

std::vector<std::string> WindowsSetup::powershell_file(const std::filesystem::path& script) const {
  return {paths_.powershell.string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()};
}

std::string WindowsSetup::seconds_limit() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run_limit_).count());
}

std::optional<PnpStatus> WindowsSetup::_windows_pnp_dongle_status() {
  const std::filesystem::path script = paths_.tools / PNP_STATUS_SCRIPT;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return std::nullopt;
  std::vector<std::string> argv = powershell_file(script);
  argv.push_back("-Json");
  ProcessRunner::Finished finished;
  try {
    finished = runner_.run(argv, run_limit_);
  } catch (const std::exception& e) {
    Journal::w(HCI_ADAPTER_TAG, std::string("PnP dongle status check failed: ") + e.what());
    return std::nullopt;
  }
  if (!finished.exit_code) {
    Journal::w(HCI_ADAPTER_TAG, "PnP dongle status check failed: no answer within " + seconds_limit() + " s");
    return std::nullopt;
  }
  try {
    return parse_pnp_status(finished.out);
  } catch (const std::invalid_argument& e) {
    Journal::w(HCI_ADAPTER_TAG, fmt::format("PnP dongle status check returned no usable data (exit {}): {}",
                                            *finished.exit_code, e.what()));
    return std::nullopt;
  }
}

SetupOutcome WindowsSetup::_recover_dongle_status_windows() {
  const std::filesystem::path script = paths_.tools / PNP_STATUS_SCRIPT;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return {false, "dongle check script not found: " + script.string()};
  const ToolRun run = _run_tool_ps1(script, {"-Recover"});
  if (run.code == 0) return {true, {}};
  std::string detail = fmt::format("dongle status recovery failed (exit {})", run.code);
  if (!run.detail.empty()) detail += ": " + run.detail;
  return {false, detail};
}

SetupOutcome WindowsSetup::_setup_dongle_windows() {
  const std::filesystem::path script = paths_.tools / WINUSB_SETUP_SCRIPT;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return {false, "dongle setup script not found: " + script.string()};
  const ToolRun run = _run_tool_ps1(script);
  if (run.code == 0) return {true, {}};
  if (run.code == 2) return {false, "no USB BLE dongle found by the setup script, plug one in and retry"};
  std::string detail = fmt::format("dongle setup script failed (exit {})", run.code);
  if (!run.detail.empty()) detail += ": " + run.detail;
  return {false, detail};
}

ToolRun WindowsSetup::_run_tool_ps1(const std::filesystem::path& script, const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = powershell_file(script);
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const std::string name = file_name(script);
  if (shell_.is_admin()) {
    try {
      const ProcessRunner::Finished finished = runner_.run(argv, run_limit_);
      if (!finished.exit_code) return {1, name + " did not finish within " + seconds_limit() + " s"};
      return {*finished.exit_code, std::string(trim(finished.out + finished.err))};
    } catch (const std::exception& e) {
      return {1, "failed to launch " + name + ": " + e.what()};
    }
  }
  // Elevated, the script's output cannot be captured: it writes its log where we ask it to.
  const std::filesystem::path log = paths_.temp / ("biolane_" + script.stem().string() + ".log");
  std::error_code ec;
  std::filesystem::remove(log, ec);
  argv.insert(argv.end(), {"-LogFile", log.string()});
  std::optional<int> code;
  try {
    code = shell_.run_elevated(argv, run_limit_);
  } catch (const std::exception& e) {
    return {1, "failed to launch elevated " + name + ": " + e.what()};
  }
  if (!code) return {1, name + " did not finish within " + seconds_limit() + " s"};
  return {*code, _read_setup_log(log)};
}

}  // namespace sensor
