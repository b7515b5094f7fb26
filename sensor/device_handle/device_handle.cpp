/*
 * Forwards a device handle's public calls to a shared HandleCore, which holds the state and does
 * the work. Most operations come in two forms over the same core method: the plain call goes
 * through core_->blocking and returns an optional result, while its launch_ counterpart passes the
 * caller's completion on and returns a Cancel. Callback properties are read and replaced through
 * slots in the core, with small templates that give them the same copying and logging.
 * Construction runs through HandleAccess::create, which ties core and handle together, and the
 * destructor ends the core explicitly.
 */
#include "sensor/device_handle/device_handle.hpp"

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/toolbox/process_exit.hpp"

namespace sensor {
namespace {

using detail::HandleCore;
using Form = HandleCore::Form;

}  // namespace

// The order is fixed: the handle's constructor takes the core, and attach takes the finished
// shared pointer to the handle, so the core exists for a moment without a handle. Nothing may rely
// on the attachment before this function returns.
std::shared_ptr<DeviceHandle> detail::HandleAccess::create(DeviceHandle::Origin origin,
                                                           std::shared_ptr<WorkerLink> link, HandleTimings timings) {
  auto core = std::make_shared<HandleCore>(HandleIdentity::from_origin(origin), std::move(link), timings);
  std::shared_ptr<DeviceHandle> handle(new DeviceHandle(core));
  core->attach(handle);
  return handle;
}

std::shared_ptr<DeviceHandle> DeviceHandle::create(Origin origin, std::shared_ptr<WorkerLink> worker_link) {
  return detail::HandleAccess::create(std::move(origin), std::move(worker_link), {});
}

DeviceHandle::DeviceHandle(std::shared_ptr<detail::HandleCore> core) : core_(std::move(core)) {}

DeviceHandle::~DeviceHandle() {
  // At process exit a handle's end of life disconnects nothing: the worker goes with the process. An
  // exit handler of the kit's own would run after the application's static objects let handles go.
  if (process_exiting()) return;
  // The core is held by shared pointer and may have other owners, so dropping core_ alone would
  // not be sure to end it.
  core_->destroy();
}

DeviceStateEx DeviceHandle::deviceState() const { return core_->state(); }
bool DeviceHandle::isReady() const { return core_->is_ready(); }
bool DeviceHandle::hasInited() const { return core_->has_inited.load(); }
bool DeviceHandle::isDataTransfering() const { return core_->is_data_transfering(); }
sensor::BLEDevice DeviceHandle::BLEDevice() const { return core_->ble_device(); }
void DeviceHandle::log(const std::string& message, const std::string& level) const { core_->log(message, level); }

// The pattern of the blocking calls: core_->blocking gets a time setting and a starter, which
// receives the completion to pass on and returns the operation's Cancel. connect and init have
// time settings of their own; disconnect, start and the parameter calls share the command one.
std::optional<bool> DeviceHandle::connect() {
  return core_->blocking<bool>(core_->timings().connect,
                               [this](Completion<bool> done) { return core_->connect(Form::blocking, std::move(done)); });
}

std::optional<bool> DeviceHandle::disconnect() {
  return core_->blocking<bool>(core_->timings().command,
                               [this](Completion<bool> done) { return core_->disconnect(Form::blocking, std::move(done)); });
}

std::optional<bool> DeviceHandle::init(int packageSampleCount, int powerRefreshInterval) {
  // The starter borrows the arguments by reference, so it has to run before this call returns. The
  // launch_ form below passes them straight to the core instead.
  return core_->blocking<bool>(core_->timings().init, [&](Completion<bool> done) {
    return core_->init(Form::blocking, packageSampleCount, powerRefreshInterval, std::move(done));
  });
}

std::optional<bool> DeviceHandle::startDataNotification() {
  return core_->blocking<bool>(core_->timings().command,
                               [this](Completion<bool> done) { return core_->start(Form::blocking, std::move(done)); });
}

// Stopping has a core method of its own for the blocking form, so a change to the shared blocking
// pattern here does not reach it; launch_stop goes through core_->stop.
std::optional<bool> DeviceHandle::stopDataNotification() { return core_->blocking_stop(); }

int DeviceHandle::getBatteryLevel() const {
  core_->journal().d(TAG, "getBatteryLevel called: " + core_->mac());
  // Answers from the core's power value directly, without the blocking path or a time setting;
  // launch_battery is the form with a completion.
  return core_->power();
}

std::shared_ptr<const DeviceInfo> DeviceHandle::getDeviceInfo() const {
  core_->journal().d(TAG, "getDeviceInfo called: " + core_->mac());
  // Null until has_inited is set, even if the core already holds some device information, so
  // callers must check the pointer before using it.
  return core_->has_inited.load() ? core_->device_info() : nullptr;
}

std::optional<std::string> DeviceHandle::getParam(const std::string& key) {
  return core_->blocking<std::string>(core_->timings().command, [&](Completion<std::string> done) {
    return core_->get_param(Form::blocking, key, std::move(done));
  });
}

std::optional<std::string> DeviceHandle::setParam(const std::string& key, const std::string& value) {
  return core_->blocking<std::string>(core_->timings().command, [&](Completion<std::string> done) {
    return core_->set_param(Form::blocking, key, value, std::move(done));
  });
}

// The launch_ calls skip core_->blocking: the outcome goes to the caller's completion, and the
// returned Cancel belongs to the caller. Form::awaitable tells the core which kind of caller it
// serves, so the two forms must not be swapped.
DeviceHandle::Cancel DeviceHandle::launch_connect(Completion<bool> done) {
  return core_->connect(Form::awaitable, std::move(done));
}
DeviceHandle::Cancel DeviceHandle::launch_disconnect(Completion<bool> done) {
  return core_->disconnect(Form::awaitable, std::move(done));
}
DeviceHandle::Cancel DeviceHandle::launch_init(int packageSampleCount, int powerRefreshInterval, Completion<bool> done) {
  return core_->init(Form::awaitable, packageSampleCount, powerRefreshInterval, std::move(done));
}
DeviceHandle::Cancel DeviceHandle::launch_start(Completion<bool> done) { return core_->start(Form::awaitable, std::move(done)); }
DeviceHandle::Cancel DeviceHandle::launch_stop(Completion<bool> done) { return core_->stop(Form::awaitable, std::move(done)); }
DeviceHandle::Cancel DeviceHandle::launch_battery(Completion<int> done) { return core_->battery(std::move(done)); }
DeviceHandle::Cancel DeviceHandle::launch_get_param(const std::string& key, Completion<std::string> done) {
  return core_->get_param(Form::awaitable, key, std::move(done));
}
DeviceHandle::Cancel DeviceHandle::launch_set_param(const std::string& key, const std::string& value,
                                                    Completion<std::string> done) {
  return core_->set_param(Form::awaitable, key, value, std::move(done));
}

bool DeviceHandle::autoReconnect() const { return core_->auto_reconnect(); }
void DeviceHandle::autoReconnect(bool enabled) { core_->set_auto_reconnect(enabled); }
// This callback sits behind core methods rather than in a slot used here, so read_slot and
// write_slot take no part and no "registered" line is written at this level.
DeviceHandle::AutoReconnectCallback DeviceHandle::onAutoReconnect() const { return core_->auto_reconnect_callback(); }
void DeviceHandle::onAutoReconnect(AutoReconnectCallback callback) {
  core_->set_auto_reconnect_callback(std::move(callback));
}

namespace {

// A callback property: reading gives the stored callback (or empty), setting logs and replaces it.
template <class... Args>
std::function<void(Args...)> read_slot(const CallbackSlot<Args...>& slot) {
  // The caller gets its own copy of the function, so replacing the callback later does not change
  // what was read. An unset slot gives an empty std::function, which must be tested before it is
  // called.
  const auto fn = slot.get();
  return fn ? *fn : std::function<void(Args...)>();
}

// Args is deduced from both the slot and the callback, so a callback type that does not match its
// slot fails to compile. An empty callback takes the same path: it is logged as registered and
// replaces the stored one.
template <class... Args>
void write_slot(const HandleCore& core, CallbackSlot<Args...>& slot, std::string_view property,
                std::function<void(Args...)> callback) {
  core.journal().d(DeviceHandle::TAG, std::string(property) + " registered");
  slot = std::move(callback);
}

}  // namespace

DeviceHandle::StateCallback DeviceHandle::onStateChanged() const { return read_slot(core_->on_state_changed); }
void DeviceHandle::onStateChanged(StateCallback callback) {
  write_slot(*core_, core_->on_state_changed, "onStateChanged", std::move(callback));
}
DeviceHandle::ErrorCallback DeviceHandle::onErrorCallback() const { return read_slot(core_->on_error); }
void DeviceHandle::onErrorCallback(ErrorCallback callback) {
  write_slot(*core_, core_->on_error, "onErrorCallback", std::move(callback));
}
DeviceHandle::DataCallback DeviceHandle::onDataCallback() const { return read_slot(core_->on_data); }
void DeviceHandle::onDataCallback(DataCallback callback) {
  write_slot(*core_, core_->on_data, "onDataCallback", std::move(callback));
}
DeviceHandle::PowerCallback DeviceHandle::onPowerChanged() const { return read_slot(core_->on_power_changed); }
void DeviceHandle::onPowerChanged(PowerCallback callback) {
  write_slot(*core_, core_->on_power_changed, "onPowerChanged", std::move(callback));
}
DeviceHandle::DeviceInfoCallback DeviceHandle::onDeviceInfoUpdate() const {
  return read_slot(core_->on_device_info_update);
}
void DeviceHandle::onDeviceInfoUpdate(DeviceInfoCallback callback) {
  write_slot(*core_, core_->on_device_info_update, "onDeviceInfoUpdate", std::move(callback));
}
DeviceHandle::TransferStateCallback DeviceHandle::onDataTransferStateChange() const {
  return read_slot(core_->on_data_transfer_state_change);
}
// The property text serves only the journal line, while the slot argument decides which callback
// is replaced, so a property copied from this one must change both, and its getter's slot too.
void DeviceHandle::onDataTransferStateChange(TransferStateCallback callback) {
  write_slot(*core_, core_->on_data_transfer_state_change, "onDataTransferStateChange", std::move(callback));
}

}  // namespace sensor
