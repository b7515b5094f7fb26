/*
 * Puts the hub's public calls onto one shared HubCore, which holds the registry, the worker link
 * and the threads. Blocking forms wait on the calling thread for an answer that another thread
 * delivers, so scan and the synchronised stream calls first turn away the link's own thread. The
 * launch forms return a cancel function instead, which the header's initiating functions tie to
 * the caller's cancellation slot. A synchronised start or stop goes through one path: the core
 * prepares a request, the worker link is brought up, the command is sent, and the reply becomes
 * one result per sensor. Reading capture information and exporting tables bypass the core.
 */
#include "sensor/device_hub/device_hub.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <system_error>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/table_export/table_export.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/trace_store/capture_info.hpp"

namespace sensor {
namespace {

using detail::HubCore;
using Direction = HubCore::Direction;

// Supplies the dongle detector. Where make_link or setup_check is empty, HubCore falls back to a
// plain WorkerLink and to checkSetupDongle().
detail::HubEnvironment default_environment() {
  detail::HubEnvironment environment;
  environment.detect_dongles = []() -> std::optional<std::vector<std::string>> {
    auto found = detect_usb_dongle_specs();
    // Failure must stay distinct from finding nothing: HubCore::check_setup_dongle throws on
    // nullopt but answers "OK" for an empty list.
    if (!found) return std::nullopt;
    return std::vector<std::string>(found->specs.begin(), found->specs.end());
  };
  return environment;
}

// The core of DeviceHub::instance().
std::shared_ptr<HubCore> default_core() {
  return std::make_shared<HubCore>(default_environment(), detail::HubTimings{});
}

// Turns a completion-style call into a blocking one. `start` must call its completion exactly
// once: a second call would throw std::future_error, and one that is kept but never called would
// block here for ever. The promise is shared because std::function needs a copyable callable. The
// cancel function `start` returns is dropped, as nobody could call it while this thread waits.
template <class T>
T wait_blocking(const std::function<std::function<void()>(DeviceHub::Completion<T>)>& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto outcome = promise->get_future();
  start([promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  // Rethrows here, on the waiting thread, whatever exception the completion was given.
  return outcome.get();
}

// Six pairs of hexadecimal digits joined by ':', the form the worker's scans report.
bool is_mac_address(const std::string& text) {
  // Six pairs and five separators: 6 * 2 + 5 = 17. With the length fixed, the loop needs no
  // further bounds checks.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Separators stand at indexes 2, 5, 8, 11 and 14. In "C0:11:22:33:44:55", index 2 gives 2 % 3
    // == 2 and must be ':', while index 3 gives 0 and must be the digit '1'.
    const bool separator = i % 3 == 2;
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Why a capture gives no information: the path names no file, or no regular one, or the file holds no
// configuration record that decodes.
std::string no_capture_info_reason(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports through `ec` instead of throwing. `ec` is not read, because a
  // status that could not be determined has type none, which exists() counts as absent.
  const auto status = std::filesystem::status(path, ec);
  if (path.empty() || !std::filesystem::exists(status)) return "file not found: " + path;
  if (!std::filesystem::is_regular_file(status)) return "not a regular file: " + path;
  return "no config record in " + path;
}

}  // namespace

// The constructor is private, so std::make_unique cannot reach it. The hub made here has its own
// core and is independent of instance().
std::unique_ptr<DeviceHub> detail::HubAccess::create(HubEnvironment environment, HubTimings timings) {
  return std::unique_ptr<DeviceHub>(new DeviceHub(std::make_shared<HubCore>(std::move(environment), timings)));
}

// A terminated core refuses to start its worker link, so a usable hub needs a new core.
// terminate() comes first so that the old core has stopped its link and timers before it is let
// go. core_ is replaced without a lock, so no other thread may be using the hub meanwhile.
void detail::HubAccess::renew_instance() {
  DeviceHub& hub = DeviceHub::instance();
  hub.terminate();
  hub.core_ = default_core();
}

DeviceHub& DeviceHub::instance() {
  // Never destroyed: the kit's threads may still reach it while the process exits.
  static DeviceHub* const hub = new DeviceHub(default_core());
  return *hub;
}

DeviceHub::DeviceHub(std::shared_ptr<detail::HubCore> core) : core_(std::move(core)) {}

// ---- scanning ----

std::vector<BLEDevice> DeviceHub::scan(int periodMs) {
  Journal::controller(TAG, fmt::format("scan called: period={}", periodMs));
  if (core_->link()->on_own_thread()) {
    Journal::e(TAG, "scan refused: the worker link's own thread cannot wait for its answer");
    return {};
  }
  // Capturing by reference is enough, since wait_blocking calls this lambda before it returns.
  return wait_blocking<std::vector<BLEDevice>>([&](Completion<std::vector<BLEDevice>> done) {
    return core_->scan(periodMs, std::move(done));
  });
}

// Needs no check for the link's own thread, because nothing waits here. The returned function ends
// the caller's wait.
DeviceHub::Cancel DeviceHub::launch_scan(int periodMs, Completion<std::vector<BLEDevice>> done) {
  Journal::controller(TAG, fmt::format("asyncScan called: period={}", periodMs));
  return core_->scan(periodMs, std::move(done));
}

bool DeviceHub::startScan(int periodInMs) { return core_->start_scan(periodInMs); }
void DeviceHub::stopScan() { core_->stop_scan(); }
bool DeviceHub::isScanning() const { return core_->is_scanning(); }
void DeviceHub::onDeviceFoundCallback(DeviceFoundCallback callback) {
  core_->set_device_found_callback(std::move(callback));
}
bool DeviceHub::hasDeviceFoundCallback() const { return core_->has_device_found_callback(); }

// ---- registry ----

std::shared_ptr<DeviceHandle> DeviceHub::requireSensor(const BLEDevice& device) {
  Journal::controller(TAG, "requireSensor called: " + device.Address);
  if (!is_mac_address(device.Address)) {
    // Refused before a handle or its device log exists: neither could ever reach a sensor.
    Journal::e(TAG, "requireSensor refused: not a MAC address (six hexadecimal pairs joined by ':'): \"" +
                        device.Address + "\"");
    return nullptr;
  }
  // `device` counts only when the handle is created. For a MAC already registered, in either
  // letter case, the existing handle comes back and the record passed here is ignored.
  return core_->require({.device = device}, device.Address);
}

std::shared_ptr<DeviceHandle> DeviceHub::getSensor(const std::string& deviceMac) const {
  Journal::controller(TAG, "getSensor called: " + deviceMac);
  return core_->registered(deviceMac);
}

DeviceHub::Handles DeviceHub::getConnectedSensors() const {
  Journal::controller(TAG, "getConnectedSensors called");
  return core_->connected_handles();
}

std::vector<BLEDevice> DeviceHub::getConnectedDevices() const {
  Journal::controller(TAG, "getConnectedDevices called");
  std::vector<BLEDevice> devices;
  // connected_handles() returns a copy made under the registry lock, so the records are read
  // outside it, and a sensor may have disconnected in between.
  for (const auto& handle : core_->connected_handles()) devices.push_back(handle->BLEDevice());
  return devices;
}

// ---- log settings and queries ----

void DeviceHub::setLogPath(bool enabled, const std::string& path) {
  // The journal changes first because sync_log_dir reads the directory and the file switch back
  // from it. The worker thus gets the values in force, not the arguments. With no worker started,
  // nothing is sent.
  Journal::set_log_dir(path, enabled);
  core_->sync_log_dir();
}

void DeviceHub::setDebugEnabled(bool enabled) {
  Journal::set_debug_enabled(enabled);
  core_->sync_debug_enabled();
}

void DeviceHub::log(const std::string& message, const std::string& level) {
  try {
    Journal::log(level, "App", message);
  } catch (...) {
    // An application line never fails its caller.
  }
}

std::string DeviceHub::checkSetupDongle() { return core_->check_setup_dongle(); }
std::string DeviceHub::getVersion() const { return Journal::_sdk_version(); }
std::string DeviceHub::getBLEBackendName() const { return core_->backend_name(); }
std::string DeviceHub::getBLEBackendError() const { return core_->backend_error(); }
void DeviceHub::onEnableCallback(EnableCallback callback) { core_->set_enable_callback(std::move(callback)); }

// ---- synchronised streams ----

namespace {

// The blocking form of a synchronised request: the marks are released on every way out; a stop returns
// once what its streams left has been delivered.
DeviceHub::StreamResults run_multi(HubCore& core, HubCore::MultiRequest request) {
  // With nobody left to start or stop, the results already hold the refused handles, and returning
  // here avoids starting a worker for nothing.
  if (request.participants.empty()) return std::move(request.results);
  if (!core.ensure_worker_link(request.form)) return HubCore::unsent(request);
  auto results = core.finish_multi(request, core.link()->send_command_sync(request.cmd, request.timeout));
  HubCore::deliver_stream_ends(request, results);
  return results;
}

// The asynchronous form: the request's wait is the link's, then a stop's wait for what its streams left;
// the caller's cancellation ends either.
std::function<void()> launch_multi(const std::shared_ptr<HubCore>& core, HubCore::MultiRequest request,
                                   DeviceHub::Completion<DeviceHub::StreamResults> done) {
  if (request.participants.empty()) {
    done(nullptr, std::move(request.results));
    // `done` has already been called, so there is nothing left to cancel.
    return [] {};
  }
  if (!core->ensure_worker_link(request.form)) {
    done(nullptr, HubCore::unsent(request));
    return [] {};
  }
  // Shared because the request outlives this function: the reply handler and the wait for the
  // stream ends both use it.
  auto held = std::make_shared<HubCore::MultiRequest>(std::move(request));
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The reply and the caller's cancellation can both try to complete, possibly from different
  // threads. exchange() lets the first one through and drops the other, so `done` runs once.
  auto completed = std::make_shared<std::atomic<bool>>(false);
  auto complete = [done, completed](std::exception_ptr e, DeviceHub::StreamResults results) {
    if (!completed->exchange(true)) done(e, std::move(results));
  };
  auto on_reply = [core, held, complete](std::exception_ptr e, std::optional<WireRecord> reply) {
    if (e) {
      // Comes before complete(), so the core has dealt with the unanswered request by the time the
      // caller hears of the error.
      core->abandon(*held);
      complete(e, {});
      return;
    }
    auto results = core->finish_multi(*held, reply);
    core->after_stream_ends_delivered(held, std::move(results), [complete](DeviceHub::StreamResults delivered) {
      complete(nullptr, std::move(delivered));
    });
  };
  core->link()->send_command_async(held->cmd, held->timeout,
                                   asio::bind_cancellation_slot(signal->slot(), std::move(on_reply)));
  // Emitting the signal ends only the link's wait, as its slot is bound to on_reply alone. Once
  // the reply is in and the stream ends are awaited, the direct complete() is what frees the
  // caller. If the emit also brings on_reply an error, `completed` keeps the second completion
  // from reaching `done`.
  return [signal, complete] {
    signal->emit(asio::cancellation_type::all);
    complete(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), {});
  };
}

}  // namespace

DeviceHub::StreamResults DeviceHub::multiStartDataNotification(const Handles& sensors, MultiStartOptions options) {
  // Asked before prepare_multi, so a call refused on the link's thread never prepares a request.
  if (auto refused = core_->refused_on_link_thread("multiStartDataNotification", sensors)) return std::move(*refused);
  return run_multi(*core_, core_->prepare_multi("multiStartDataNotification", Direction::start, sensors, options,
                                                wait_of(options.timeout)));
}

DeviceHub::Cancel DeviceHub::launch_multi_start(const Handles& sensors, MultiStartOptions options,
                                                Completion<StreamResults> done) {
  return launch_multi(core_,
                      core_->prepare_multi("asyncMultiStartDataNotification", Direction::start, sensors, options,
                                           wait_of(options.timeout)),
                      std::move(done));
}

DeviceHub::StreamResults DeviceHub::multiStopDataNotification(const Handles& sensors, Seconds timeout) {
  if (auto refused = core_->refused_on_link_thread("multiStopDataNotification", sensors)) return std::move(*refused);
  // The options describe a start, so a stop passes defaults and gives its own timeout separately.
  return run_multi(*core_, core_->prepare_multi("multiStopDataNotification", Direction::stop, sensors, {},
                                                wait_of(timeout)));
}

DeviceHub::Cancel DeviceHub::launch_multi_stop(const Handles& sensors, Seconds timeout, Completion<StreamResults> done) {
  return launch_multi(core_,
                      core_->prepare_multi("asyncMultiStopDataNotification", Direction::stop, sensors, {},
                                           wait_of(timeout)),
                      std::move(done));
}

// ---- captures ----

std::optional<nlohmann::ordered_json> DeviceHub::getBinFileInfo(const std::string& filePath) const {
  auto info = trace_store::capture_info(filePath);
  // A path that is no path was told why by the reading.
  if (!info && !path_text_refusal(filePath)) Journal::e(TAG, "getBinFileInfo: " + no_capture_info_reason(filePath));
  return info;
}

std::shared_ptr<DeviceHandle> DeviceHub::replayBinFile(const std::string& filePath, std::shared_ptr<DeviceHandle> sensor,
                                                       bool realtime, std::optional<Seconds> timeout) {
  return core_->replay(filePath, std::move(sensor), realtime, timeout);
}

std::string DeviceHub::pauseBinReplay(const std::shared_ptr<DeviceHandle>& sensor) {
  // Pause and resume send the same command type and differ only in the "paused" flag.
  return core_->replay_control("setBinReplayPaused", sensor, {{"type", "pause_replay_bin"}, {"paused", true}});
}

std::string DeviceHub::resumeBinReplay(const std::shared_ptr<DeviceHandle>& sensor) {
  return core_->replay_control("setBinReplayPaused", sensor, {{"type", "pause_replay_bin"}, {"paused", false}});
}

std::string DeviceHub::stopBinReplay(const std::shared_ptr<DeviceHandle>& sensor) {
  return core_->replay_control("stopBinReplay", sensor, {{"type", "stop_replay_bin"}});
}

std::string DeviceHub::parseTableExport(const std::string& binPath, const std::optional<std::string>& csvPath) {
  // Uses neither the core nor the worker, so it also works while no worker runs.
  return capture_export::parseTableExport(binPath, csvPath);
}

// ---- shut-down ----

void DeviceHub::terminate() { core_->terminate(); }

}  // namespace sensor
