#pragma once
// DeviceHub: the kit's process-wide entry point. It scans for sensors and keeps one DeviceHandle per
// sensor, starts the radio worker process on first need, starts and stops the streams of several
// sensors together, reads and replays capture files, converts them to CSV, carries the log settings
// to the worker and shuts the kit down.
//
// DeviceHub::instance() is the one hub; it is never destroyed, and only terminate() ends its work.
// When the worker process ends by itself, every call waiting for it ends, every sensor it held turns
// Disconnected (with onErrorCallback "the radio worker is gone"), and the next operation that starts
// the worker on first need (scan, startScan, replay, synchronised start or stop) starts a new one.
// Failures are values (an empty list, false entries, nullptr, an "Error: ..." text), except where an
// operation says it throws.
//
// The asynchronous forms are Asio initiating functions taking a completion token (asio::use_awaitable
// by default, asio::use_future, or a callback). They complete with (std::exception_ptr, result) on
// the caller's executor; cancelling the caller ends only its waiting (asio::error::operation_aborted)
// and releases what the call holds. Each blocking call's comment gives its longest wait; the
// asynchronous form ends within the same.

#include "sensor/toolbox/needs_cxx20.hpp"  // first

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/device_handle/device_handle.hpp"
#include "sensor/peer_record/ble_device.hpp"
#include "sensor/toolbox/completion.hpp"

namespace sensor {

namespace detail {
class HubCore;
struct HubAccess;
}  // namespace detail

// The options of a synchronised stream start.
struct MultiStartOptions {
  std::chrono::duration<double> timeout{30.0};  // the longest wait for the worker's answer
  int maxDelayDispersionMs = 5;                 // largest spread of the first-packet delays; negative: no check
  int maxAttempts = 3;                          // start attempts the worker may make in all
};

class DeviceHub {
 public:
  using Seconds = std::chrono::duration<double>;
  using Handles = std::vector<std::shared_ptr<DeviceHandle>>;
  // One entry per distinct MAC: the refused handles first, in the order met, then the others.
  using StreamResults = std::vector<std::pair<std::string, bool>>;
  using DeviceFoundCallback = std::function<void(std::vector<BLEDevice>)>;
  using EnableCallback = std::function<void(bool)>;
  template <class T>
  using Completion = std::function<void(std::exception_ptr, T)>;

  using MultiStartOptions = sensor::MultiStartOptions;

  static constexpr const char* TAG = "DeviceHub";
  // Advertised service UUIDs of the two chip families, for applications that filter scans themselves.
  static constexpr std::string_view SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
  static constexpr std::string_view RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";

  // The one hub of the process. Starts nothing: the worker starts on the first operation that needs it.
  static DeviceHub& instance();
  DeviceHub(const DeviceHub&) = delete;
  DeviceHub& operator=(const DeviceHub&) = delete;

  // ---- scanning ----
  // One scan of `periodMs`: the sensors found (their handles are registered, and a registered one
  // learns where its sensor is now), or an empty list when no answer came within the kit's time-out
  // plus the period, the worker is gone or the kit terminated; at once for a period outside 0 to
  // 86400000 (logged). Each form completes exactly once. Longest wait: the period + 10 s (+ 30 s while
  // the worker it starts comes up).
  std::vector<BLEDevice> scan(int periodMs);
  template <class Token = asio::use_awaitable_t<>>
  auto asyncScan(int periodMs, Token&& token = {}) {
    return initiate<std::vector<BLEDevice>>(std::forward<Token>(token), [this, periodMs](auto done) {
      return launch_scan(periodMs, std::move(done));
    });
  }
  // Continuous scanning: one pass after another, each handing the sensors it found to the device-found
  // callback. True; a second start while scanning keeps the running period. False (logged) for a period
  // outside 0 to 86400000, when the worker cannot start, or when the command queue to it is full (scanning
  // then stays off). A pass that finds no room on that queue for the next one turns scanning off (logged).
  bool startScan(int periodInMs);
  void stopScan();
  bool isScanning() const;
  // Called on the hub's own threads with the sensors of one pass; empty removes it.
  void onDeviceFoundCallback(DeviceFoundCallback callback);
  bool hasDeviceFoundCallback() const;

  // ---- registry ----
  // The one handle of `device.Address`, made and registered on the first request; nullptr (logged)
  // when the address is not a MAC such as "C0:11:22:33:44:55". Letter case does not matter: the handle
  // uses the upper case. It connects once a scan of the running worker has seen its sensor.
  std::shared_ptr<DeviceHandle> requireSensor(const BLEDevice& device);
  // The handle registered under this MAC, in either letter case, or nullptr.
  std::shared_ptr<DeviceHandle> getSensor(const std::string& deviceMac) const;
  // The registered handles (and their records) that are Connected or Ready, in registration order.
  Handles getConnectedSensors() const;
  std::vector<BLEDevice> getConnectedDevices() const;

  // ---- log settings and queries ----
  // File output on or off, and the log directory (empty: ~/Documents/biolanelog); the worker follows. A
  // directory path naming something else, holding a NUL byte, that cannot be made or (while debug logging
  // is on) in which no controller log opens is refused with an error line in the log, and the directory
  // and the open log stay.
  void setLogPath(bool enabled = true, const std::string& path = "");
  void setDebugEnabled(bool enabled);
  // One application line in the controller log, tagged "App"; the level's first letter decides.
  void log(const std::string& message, const std::string& level = "I");
  // "OK: N" / "OK" / "Error: ...". While a sensor is connected only counts the dongles; otherwise
  // runs the set-up check, which may ask for elevation. Throws when dongle detection fails. Longest
  // wait: 15 min, for a password prompt or a terminal window the user answers.
  std::string checkSetupDongle();
  std::string getVersion() const;
  // "duver" (the system's Bluetooth stack) or "bumble" (USB dongles), as the worker announced it; ""
  // while none serves (the worker has none, is gone or did not start) and after terminate(). "duver"
  // before any worker ran.
  std::string getBLEBackendName() const;
  // Why no back end serves scans and connects, as the worker announced it (or why no worker runs:
  // "the kit has been terminated" after terminate()); empty while one serves.
  std::string getBLEBackendError() const;
  bool isEnable() const { return true; }
  // Kept; the hub never calls it.
  void onEnableCallback(EnableCallback callback);

  // ---- synchronised streams ----
  // nullptr entries are skipped. Handles not registered here, not Ready and initialised, or busy are
  // refused with false; the others are started (stopped) by the worker together. Longest wait: the
  // options' or the call's timeout (30 s to start, 10 s to stop by default). The blocking forms inside
  // onStateChanged, which could never receive their answer, refuse every sensor at once; the
  // awaitable forms serve there. A start that ends without an answer (the wait expired, the awaiting
  // caller was cancelled) is taken back: the worker is asked to stop those streams.
  StreamResults multiStartDataNotification(const Handles& sensors, MultiStartOptions options = {});
  template <class Token = asio::use_awaitable_t<>>
  auto asyncMultiStartDataNotification(Handles sensors, MultiStartOptions options = {}, Token&& token = {}) {
    return initiate<StreamResults>(std::forward<Token>(token), [this, sensors = std::move(sensors), options](auto done) {
      return launch_multi_start(sensors, options, std::move(done));
    });
  }
  StreamResults multiStopDataNotification(const Handles& sensors, Seconds timeout = Seconds(10.0));
  template <class Token = asio::use_awaitable_t<>>
  auto asyncMultiStopDataNotification(Handles sensors, Seconds timeout = Seconds(10.0), Token&& token = {}) {
    return initiate<StreamResults>(std::forward<Token>(token), [this, sensors = std::move(sensors), timeout](auto done) {
      return launch_multi_stop(sensors, timeout, std::move(done));
    });
  }

  // ---- captures ----
  // The capture's first readable configuration (device, decoding set-up) with "replay_duration" (s): how
  // long the whole capture lasted, all its recordings, by its data records' stamps or its recordings'
  // headers, whichever says longer; the time between two recordings appended to one file counts no longer
  // than a real-time replay waits there (5 s). nullopt, with the reason in the log, when the path names no
  // regular file or holds a NUL byte, or the file holds no configuration. Reads the whole file on the
  // calling thread; never throws for the file's content.
  std::optional<nlohmann::ordered_json> getBinFileInfo(const std::string& filePath) const;
  // Plays the capture through the worker into `sensor` (by default the registered handle of the
  // capture's MAC, made when missing) and blocks until the replay is over and its batches have been
  // through the handle's onDataCallback. The handle, or nullptr when the path names no file or holds a
  // NUL byte (logged), or the replay did not start, failed, did not reach the capture's end within
  // `timeout` (the worker stops it there), or its batches stopped reaching the handle or its callback.
  // `timeout`: the longest wait for the worker's answer (default: the capture's duration + 30 s but at
  // least 60 s in real time, 600 s at full speed). Then it waits for the published batches to arrive and
  // be called back as long as they keep coming (a slow callback holds them back), until none came for 30 s.
  std::shared_ptr<DeviceHandle> replayBinFile(const std::string& filePath, std::shared_ptr<DeviceHandle> sensor = nullptr,
                                              bool realtime = true, std::optional<Seconds> timeout = std::nullopt);
  // Steer the replay running into `sensor`: "OK" or an "Error: ..." text. Longest wait: 10 s.
  std::string pauseBinReplay(const std::shared_ptr<DeviceHandle>& sensor);
  std::string resumeBinReplay(const std::shared_ptr<DeviceHandle>& sensor);
  std::string stopBinReplay(const std::shared_ptr<DeviceHandle>& sensor);
  // Converts a capture to CSV (default: beside it, extension ".csv") on the calling thread and returns
  // the CSV path; the conversion's failures are thrown (std::invalid_argument for a path holding a NUL
  // byte, before anything is read or made). A capture converted only in part (damage stepped over or
  // passed over unread) gives its path too: the damage is a warning in the log.
  std::string parseTableExport(const std::string& binPath, const std::optional<std::string>& csvPath = std::nullopt);

  // ---- shut-down ----
  // Disconnects the connected sensors (together, within 10 s), stops the worker, the kit loop and the
  // logs. A later or concurrent call returns once the first has finished. Safe from the kit's
  // callbacks. Afterwards every call that needs the worker fails at once as a value and starts nothing.
  // Longest wait: the disconnects' 10 s, the worker's stop (up to 17 s for one that no longer answers)
  // and 2 s for each callback thread.
  void terminate();

 private:
  friend struct detail::HubAccess;
  using Cancel = std::function<void()>;

  explicit DeviceHub(std::shared_ptr<detail::HubCore> core);

  Cancel launch_scan(int periodMs, Completion<std::vector<BLEDevice>> done);
  Cancel launch_multi_start(const Handles& sensors, MultiStartOptions options, Completion<StreamResults> done);
  Cancel launch_multi_stop(const Handles& sensors, Seconds timeout, Completion<StreamResults> done);

  template <class T, class Token, class Launch>
  static auto initiate(Token&& token, Launch launch) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        [launch = std::move(launch)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto cancel = launch(completion_for<std::exception_ptr, T>(std::move(handler)));
          if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
        },
        token);
  }

  std::shared_ptr<detail::HubCore> core_;  // replaced only by a test program renewing instance()
};

}  // namespace sensor
