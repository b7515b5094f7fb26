#pragma once
// DeviceHandle: the application's object for one sensor. It connects, initialises, streams and
// configures the sensor through the radio worker, and reports what happens to it through callbacks.
//
// Handles are made by the device hub (from scan results, on request, or for a replay) and shared with
// the application as std::shared_ptr. The hub keeps every handle it hands out until the process ends:
// letting one go ends nothing and disconnects nothing (call disconnect() or the hub's terminate()). Only
// a handle made with create(), which no hub holds, ends with its last holder: unless the kit has seen
// the process begin to exit, its end asks its worker link to disconnect a Connected or Ready sensor,
// without waiting.
//
// Operations that wait on the sensor come in two forms:
// - blocking, returning std::optional: empty when no answer came in time (the worker stayed silent),
//   which is distinct from every real result (false, -1, a text);
// - asynchronous, as Asio initiating functions taking a completion token (asio::use_awaitable by
//   default, asio::use_future, or a callback). They complete with (std::exception_ptr,
//   std::optional<T>) on the caller's executor: co_await yields the optional. Cancelling the caller
//   ends only its waiting (with asio::error::operation_aborted); the operation itself runs on.
// Each operation's comment gives its bound ("Longest wait"): both forms end within it, the blocking
// one at most 0.5 s later when the kit's loop is too busy to report the end in time. Once the kit is
// terminated they fail at once: false, -1 or "Error: the kit has been terminated".
//
// Callbacks run on the kit's threads, never on the caller's. Most run on the handle's own: one thread
// delivers the sample batches in arrival order, four others the remaining events in no particular
// order, and its recovery thread "AutoReconnect-<mac>" runs onAutoReconnect. onStateChanged runs on the
// thread that changes the state: the worker link's intake thread, or the kit's event loop (for
// Connecting, and at times for a failed connect's Disconnected).
// A blocking operation called inside onStateChanged cannot receive its answer there: it is refused at
// once (empty, logged).

#include "sensor/toolbox/needs_cxx20.hpp"  // first

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duver/types.hpp"
#include "sensor/peer_record/ble_device.hpp"
#include "sensor/peer_record/device_info.hpp"
#include "sensor/peer_record/device_state_ex.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/toolbox/completion.hpp"

namespace sensor {

class WorkerLink;

namespace detail {
class HandleCore;
struct HandleAccess;
}  // namespace detail

class DeviceHandle final : public std::enable_shared_from_this<DeviceHandle> {
 public:
  // Where the handle's identity comes from. The first form present wins, in this order:
  // - serialized: a scan record as the worker publishes it, {"address", "name", "mac", "rssi",
  //   "service_data" (service UUID to hexadecimal text)}; all five keys are required;
  // - device: a BLEDevice (name, MAC, signal strength; the MAC is also the radio address);
  // - peer: a BLE library device record (radio address, name) with `mac`, and `adv` for its signal
  //   strength and service data;
  // - mac alone: no name, signal strength 0, the MAC as radio address.
  // A form without a MAC, or a scan record with a missing or mistyped key, is refused with
  // std::invalid_argument.
  struct Origin {
    std::optional<nlohmann::ordered_json> serialized{};
    std::optional<sensor::BLEDevice> device{};
    std::optional<duver::DeviceRecord> peer{};
    std::optional<duver::AdvertisementData> adv{};
    std::optional<std::string> mac{};
  };

  using StateCallback = std::function<void(DeviceHandle&, DeviceStateEx)>;
  using ErrorCallback = std::function<void(DeviceHandle&, const std::string&)>;
  // The batches of one sample message; a frame the callback moves out of the list is its own.
  using DataCallback = std::function<void(DeviceHandle&, std::vector<SignalFrame>&)>;
  using PowerCallback = std::function<void(DeviceHandle&, int)>;
  using DeviceInfoCallback = std::function<void(DeviceHandle&, const DeviceInfo&)>;
  using TransferStateCallback = std::function<void(DeviceHandle&, bool)>;
  // (handle, restore): restore is true when an earlier init succeeded. True: the application has
  // taken the recovery over; false: the handle restores init, parameters and stream itself.
  using AutoReconnectCallback = std::function<bool(DeviceHandle&, bool)>;

  template <class T>
  using Completion = std::function<void(std::exception_ptr, std::optional<T>)>;

  static constexpr const char* TAG = "DeviceHandle";

  // Sends nothing and starts no thread. Without a worker link every worker command of the handle
  // ends as if the worker could not be reached.
  static std::shared_ptr<DeviceHandle> create(Origin origin, std::shared_ptr<WorkerLink> worker_link = nullptr);
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // ---- properties ----
  DeviceStateEx deviceState() const;
  bool isReady() const;  // Ready: connected and able to take init and the device operations
  bool hasInited() const;
  bool isDataTransfering() const;
  // A snapshot of the sensor's record (name, MAC, last signal strength).
  sensor::BLEDevice BLEDevice() const;
  // One application line for this sensor in its log, under the tag "App". The level's first letter
  // decides: D debug, W warning, E error, anything else info. Never fails.
  void log(const std::string& message, const std::string& level = "I") const;

  // ---- connection ----
  // True when the worker connected the sensor (Connected and Ready follow as state changes), false
  // when it refused or could not be asked; a refused connect returns the state to Disconnected and
  // tells onErrorCallback why (no worker runs yet: scan first; no back end can serve; the worker's
  // reason, such as "Device not found in scanned devices").
  // Returns once the link is up: Ready follows through onStateChanged. Longest wait: 30 s.
  std::optional<bool> connect();
  template <class Token = asio::use_awaitable_t<>>
  auto asyncConnect(Token&& token = {}) {
    return initiate<bool>(std::forward<Token>(token), [this](Completion<bool> done) { return launch_connect(std::move(done)); });
  }
  // True once the worker was told; a sensor that is not connected gets only the intent. Longest wait: 10 s.
  std::optional<bool> disconnect();
  template <class Token = asio::use_awaitable_t<>>
  auto asyncDisconnect(Token&& token = {}) {
    return initiate<bool>(std::forward<Token>(token),
                          [this](Completion<bool> done) { return launch_disconnect(std::move(done)); });
  }

  // ---- initialisation ----
  // Needs Ready. packageSampleCount: samples per data package; powerRefreshInterval: battery poll
  // period in ms (0: one reading only). Longest wait: 20 s.
  std::optional<bool> init(int packageSampleCount, int powerRefreshInterval);
  template <class Token = asio::use_awaitable_t<>>
  auto asyncInit(int packageSampleCount, int powerRefreshInterval, Token&& token = {}) {
    return initiate<bool>(std::forward<Token>(token), [=, this](Completion<bool> done) {
      return launch_init(packageSampleCount, powerRefreshInterval, std::move(done));
    });
  }

  // ---- streams ----
  // Need Ready and an initialisation; false at once while another start or stop of this handle runs.
  // The start's longest wait: 10 s (a start the worker confirms later, within 30 s, still makes the
  // handle streaming).
  std::optional<bool> startDataNotification();
  template <class Token = asio::use_awaitable_t<>>
  auto asyncStartDataNotification(Token&& token = {}) {
    return initiate<bool>(std::forward<Token>(token), [this](Completion<bool> done) { return launch_start(std::move(done)); });
  }
  // The stop waits 10 s for the worker, then until every batch of the stream it ended has been through
  // onDataCallback (inside onDataCallback: until they arrived), as long as they keep coming: it gives up
  // 30 s after the last batch came or was taken, telling onErrorCallback what is missing, and at once
  // when the worker ends.
  std::optional<bool> stopDataNotification();
  template <class Token = asio::use_awaitable_t<>>
  auto asyncStopDataNotification(Token&& token = {}) {
    return initiate<bool>(std::forward<Token>(token), [this](Completion<bool> done) { return launch_stop(std::move(done)); });
  }

  // ---- battery, device information, parameters ----
  // The last level the worker reported, -1 while none is known; asks nothing.
  int getBatteryLevel() const;
  // Asks the worker for a fresh reading: the level, or -1. Longest wait: 10 s.
  template <class Token = asio::use_awaitable_t<>>
  auto asyncGetBatteryLevel(Token&& token = {}) {
    return initiate<int>(std::forward<Token>(token), [this](Completion<int> done) { return launch_battery(std::move(done)); });
  }
  // The information of the last successful init while initialised, else null. A record is never
  // changed once handed out: an update replaces it.
  std::shared_ptr<const DeviceInfo> getDeviceInfo() const;

  // The parameter's value text, or an "Error: ..." text. Longest wait: 10 s.
  std::optional<std::string> getParam(const std::string& key);
  template <class Token = asio::use_awaitable_t<>>
  auto asyncGetParam(const std::string& key, Token&& token = {}) {
    return initiate<std::string>(std::forward<Token>(token),
                                 [this, key](Completion<std::string> done) { return launch_get_param(key, std::move(done)); });
  }
  // The worker's result text ("OK", or an error text); "Error: Please wait for the previous operation
  // to complete" at once while another write of this handle runs. A boolean is written "True"/"False".
  // A "DEBUG_LOG_PATH" or "DEBUG_BLE_DATA_PATH" path holding a NUL byte is refused here, nothing sent.
  // Longest wait: 10 s.
  std::optional<std::string> setParam(const std::string& key, const std::string& value);
  // Only a real bool: a string literal must not turn into one.
  template <std::same_as<bool> Bool>
  std::optional<std::string> setParam(const std::string& key, Bool value) {
    return setParam(key, std::string(value ? "True" : "False"));
  }
  template <class Token = asio::use_awaitable_t<>>
  auto asyncSetParam(const std::string& key, const std::string& value, Token&& token = {}) {
    return initiate<std::string>(std::forward<Token>(token), [this, key, value](Completion<std::string> done) {
      return launch_set_param(key, value, std::move(done));
    });
  }
  template <std::same_as<bool> Bool, class Token = asio::use_awaitable_t<>>
  auto asyncSetParam(const std::string& key, Bool value, Token&& token = {}) {
    return asyncSetParam(key, std::string(value ? "True" : "False"), std::forward<Token>(token));
  }

  // ---- automatic stream recovery ----
  // On (the default): a stream that a lost link interrupted is restored once the worker has
  // reconnected the sensor. Switching it off drops a pending restoration.
  bool autoReconnect() const;
  void autoReconnect(bool enabled);
  AutoReconnectCallback onAutoReconnect() const;
  void onAutoReconnect(AutoReconnectCallback callback);

  // ---- callbacks (empty removes one) ----
  StateCallback onStateChanged() const;
  void onStateChanged(StateCallback callback);
  ErrorCallback onErrorCallback() const;
  void onErrorCallback(ErrorCallback callback);
  DataCallback onDataCallback() const;
  void onDataCallback(DataCallback callback);
  PowerCallback onPowerChanged() const;
  void onPowerChanged(PowerCallback callback);
  DeviceInfoCallback onDeviceInfoUpdate() const;
  void onDeviceInfoUpdate(DeviceInfoCallback callback);
  TransferStateCallback onDataTransferStateChange() const;
  void onDataTransferStateChange(TransferStateCallback callback);

 private:
  friend struct detail::HandleAccess;
  using Cancel = std::function<void()>;

  explicit DeviceHandle(std::shared_ptr<detail::HandleCore> core);

  // The non-template cores of the asynchronous forms: each starts its operation, completes `done`
  // exactly once and returns what ends the caller's waiting early.
  Cancel launch_connect(Completion<bool> done);
  Cancel launch_disconnect(Completion<bool> done);
  Cancel launch_init(int packageSampleCount, int powerRefreshInterval, Completion<bool> done);
  Cancel launch_start(Completion<bool> done);
  Cancel launch_stop(Completion<bool> done);
  Cancel launch_battery(Completion<int> done);
  Cancel launch_get_param(const std::string& key, Completion<std::string> done);
  Cancel launch_set_param(const std::string& key, const std::string& value, Completion<std::string> done);

  template <class T, class Token, class Launch>
  static auto initiate(Token&& token, Launch launch) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<T>)>(
        [launch = std::move(launch)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto cancel = launch(completion_for<std::exception_ptr, std::optional<T>>(std::move(handler)));
          if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
        },
        token);
  }

  const std::shared_ptr<detail::HandleCore> core_;
};

}  // namespace sensor
