// The initialisation sequence of a connected sensor: device information, feature map, family flag,
// per-kind stream configuration in a fixed order, subscription mask and the capture's configuration record.

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"

namespace sensor {

namespace {

// Names of the older EMG family; a device with concatenated frames is of the new family whatever its name.
constexpr std::array<std::string_view, 5> kOlderFamilyPrefixes{"kavrin", "Velmo", "PAX-", "ZUDA-", "Kestra"};

// The feature bits of data kinds the kit can stream: a map without any leaves nothing to initialise.
constexpr std::uint32_t STREAMED_FEATURES = [] {
  std::uint32_t bits = 0;
  for (const FeatureMaps f :
       {FeatureMaps::GFD_FEAT_GEST, FeatureMaps::GFD_FEAT_EMG, FeatureMaps::GFD_FEAT_MAGANG, FeatureMaps::GFD_FEAT_EEG,
        FeatureMaps::GFD_FEAT_ECG, FeatureMaps::GFD_FEAT_IMPEDANCE, FeatureMaps::GFD_FEAT_IMU, FeatureMaps::GFD_FEAT_BRTH,
        FeatureMaps::GFD_FEAT_PPG, FeatureMaps::GFD_FEAT_EULER, FeatureMaps::GFD_FEAT_QUAT, FeatureMaps::GFD_FEAT_ACC,
        FeatureMaps::GFD_FEAT_GYRO})
    bits |= static_cast<std::uint32_t>(f);
  return bits;
}();

// Clears a flag however the coroutine that set it ends.
struct FlagGuard {
  // Held by reference, so the atomic must outlive the guard. In init the self pointer is declared
  // earlier and therefore destroyed later, which keeps the context alive until the flag is
  // cleared.
  std::atomic<bool>& flag;
  ~FlagGuard() { flag.store(false); }
};

}  // namespace

kavrin::Kavrin& DeviceHandleDataCtx::protocol() const {
  if (!kavrin_) throw std::logic_error("no protocol object: the context has no connected device");
  return *kavrin_;
}

std::string DeviceHandleDataCtx::device_name_or_unknown() const {
  const auto info = device_info();
  return info ? info->DeviceName : std::string("Unknown");
}

// The edit runs on a copy that is then stored whole, so an edit that throws leaves the stored
// record as it was. Without a record the callback is not called.
void DeviceHandleDataCtx::edit_device_info(const std::function<void(DeviceInfo&)>& edit) {
  std::optional<DeviceInfo> info = device_info();
  if (!info) return;
  edit(*info);
  store_device_info(std::move(info));
}

// Gives true once a pass succeeds and false when another init is already running. After the last
// failed attempt it throws the InitError of that attempt. Other exceptions, such as a
// cancellation, leave the loop at once because the handler below takes InitError only.
asio::awaitable<bool> DeviceHandleDataCtx::init(int packageCount) {
  if (packageCount <= 0 || packageCount > MAX_PACKAGE_SAMPLE_COUNT) {
    // Every package would fail to decode while the device counted as initialised.
    throw InitError(fmt::format("Init {} fail: package sample count {} is outside 1..{}", device_name_or_unknown(),
                                packageCount, MAX_PACKAGE_SAMPLE_COUNT));
  }
  const auto self = shared_from_this();  // the passes outlive a caller that gave up
  // Test and set are one atomic step, so of two simultaneous callers exactly one goes on. The
  // guard comes after it on purpose: built earlier, the refused caller would clear the flag of the
  // running one.
  if (_is_initing.exchange(true)) co_return false;
  FlagGuard initing{_is_initing};
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= INIT_MAX_ATTEMPTS; ++attempt) {
    // The first attempt runs without this check, so last_error is always set when it is rethrown
    // here. A missing link_ counts as disconnected.
    if (attempt > 1 && !(link_ && link_->is_connected())) {
      _log.w(TAG, "init aborted: link disconnected, stop retrying");
      std::rethrow_exception(last_error);
    }
    try {
      auto pass = _init_once(packageCount);
      co_return co_await std::move(pass);
    } catch (const InitError& e) {
      last_error = std::current_exception();
      _log.w(TAG, fmt::format("init attempt {}/{} failed: {}", attempt, INIT_MAX_ATTEMPTS, e.what()));
    }
    // The pause stands outside the handler because C++ does not allow co_await inside a catch
    // block. It is skipped after the last attempt, so the final failure reaches the caller without
    // delay.
    if (attempt < INIT_MAX_ATTEMPTS) {
      asio::steady_timer pause(co_await asio::this_coro::executor, timings_.init_retry_delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  std::rethrow_exception(last_error);
}

asio::awaitable<bool> DeviceHandleDataCtx::_init_once(int packageCount) {
  // Cleared first and set again only at the very end, so a pass that throws leaves the context
  // marked as not initialised, even if an earlier pass had succeeded.
  _init_completed.store(false);
  // Repeated while streaming, the pass changes nothing the stream is decoded by before it is done: a pass
  // that fails leaves the stream as it was.
  if (isDataTransfering()) {
    std::lock_guard lock(deferred_mutex_);
    deferred_slots_.emplace();
  }
  // The destructor runs on each way out, after install_deferred_slots on success and after
  // place_taken_slots on failure. It also runs when no deferral was begun.
  struct EndDeferral {
    DeviceHandleDataCtx& ctx;
    ~EndDeferral() { ctx.end_deferral(); }
  } const end_deferral_on_exit{*this};
  std::exception_ptr failure;
  try {
    auto fetch = fetchDeviceInfo();
    DeviceInfo info = co_await std::move(fetch);
    // Stored before the next requests so that errors raised below can name the device:
    // device_name_or_unknown reads the stored record.
    store_device_info(info);
    auto features = initDataTransfer(true);
    const std::uint32_t feature_map = co_await std::move(features);
    if ((feature_map & STREAMED_FEATURES) == 0)
      throw InitError(fmt::format("Init {} fail: feature map 0x{:X} (GET_FEATURE_MAP) offers no data kind",
                                  device_name_or_unknown(), feature_map));

    // The family decides whether filters can be switched: for the older one the filter map becomes
    // an empty object, and setFilter answers an empty map with an error without contacting the
    // sensor.
    const bool new_emg = decide_new_emg(info.DeviceName);
    state().isNewEMG.store(new_emg);
    if (!new_emg) set_filter_map(SwitchMap::object());
    apply_motion_switch_rule();
    if (hasConcatBLE())
      set_notify_data_flag(notifyDataFlag() | static_cast<std::uint32_t>(kavrin::DataSubscription::DNF_CONCAT_BLE));

    auto kinds = configure_kinds(packageCount, info);
    co_await std::move(kinds);
    // The IMU configuration wrote its fields into the stored record meanwhile; keep them.
    if (const auto stored = device_info()) {
      info.ImuChannelCount = stored->ImuChannelCount;
      info.ImuSampleRate = stored->ImuSampleRate;
    }
    set_device_info(info);

    // Must precede the subscription, since initDataTransfer(false) sends whatever notifyDataFlag()
    // holds at that moment. A universal stream gets no subscription write.
    _buildNotifyDataFlag();
    if (!isUniversalStream()) {
      auto mask = initDataTransfer(false);
      co_await std::move(mask);
    }
    auto install = install_deferred_slots();
    co_await std::move(install);
  } catch (const std::exception&) {
    // Kept for after the handler, so that one place can settle the slots first and then sort the
    // error by type.
    failure = std::current_exception();
  }
  if (failure) {
    // The sensor took what the pass sent, however it ended: the decoder follows it.
    place_taken_slots();
    try {
      std::rethrow_exception(failure);
    } catch (const InitError&) {
      // Passed on unchanged, as its text already has the "Init ... fail" form; the general handler
      // below would wrap it a second time.
      throw;
    } catch (const std::exception& e) {
      if (is_cancellation(failure)) throw;  // a cancelled pass is not retried
      // A read that found no link got no answer: what it failed on is the sensor's absence, not its reply.
      if (link_ && !link_->is_connected()) {
        _log.w(TAG, fmt::format("init: the link was lost during the pass, which ended with: {}", e.what()));
        throw InitError(fmt::format("Init {} fail: the link was lost", device_name_or_unknown()));
      }
      // Wrapping makes the failure retryable, since init retries InitError alone. Example: on a
      // first pass, with no record stored yet, the "the device is not connected" error of
      // fetchDeviceInfo becomes "Init Unknown fail: the device is not connected", provided the
      // check above did not find the link lost.
      throw InitError(fmt::format("Init {} fail: {}", device_name_or_unknown(), e.what()));
    }
  }
  _init_completed.store(true);
  co_return true;
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_BEGIN
}
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_END

bool DeviceHandleDataCtx::decide_new_emg(const std::string& device_name) const {
  // Tested before the names, so "Velmo 2" with concatenated frames is new and without them is old.
  // The prefix match is case-sensitive and looks at the start only: "velmo 2", "My Velmo" and an
  // empty name all count as new.
  if (hasConcatBLE()) return true;
  for (const auto prefix : kOlderFamilyPrefixes)
    if (std::string_view(device_name).starts_with(prefix)) return false;
  return true;
}

void DeviceHandleDataCtx::apply_motion_switch_rule() {
  const bool gesture_only = hasGEST() && !hasEMG();
  // In these cases the motion switches stay as they are. A sensor with both gesture and EMG is not
  // gesture-only, so it goes on to the switches below unless its chip or PPG exempts it.
  if (getChipType() == BLEChipType::RFSTAR || gesture_only || hasPPG()) return;
  // A copy is edited and stored whole, so the switches not named in the loop keep their values.
  SwitchMap switches = *notify_map();
  for (const char* key : {"NTF_IMU", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO", "NTF_KAVRIN_QUAT", "NTF_KAVRIN_EULER"})
    switches[key] = "OFF";
  set_notify_map(std::move(switches));
}

asio::awaitable<double> DeviceHandleDataCtx::slot_rate(SignalFrameType type) {
  auto read = slot_config(type);
  co_return (co_await std::move(read))._sampleRate;
}

// The step is an awaitable that starts only when awaited here, and the rate is read after it
// because the step is what configures the slot. Both references point into the caller's record,
// which must live until this coroutine ends; if the step throws, neither is written.
asio::awaitable<void> DeviceHandleDataCtx::configure_kind(asio::awaitable<int> step, SignalFrameType type,
                                                          int& channels, double& rate) {
  channels = co_await std::move(step);
  auto read = slot_rate(type);
  rate = co_await std::move(read);
}

// Fills info kind by kind, each step awaited before the next begins. Some kinds share fields, and
// the later one wins: the IMU block sets AccChannelCount to 3, and a separate accelerometer kind
// then replaces it with its own count. An exception skips the remaining kinds.
asio::awaitable<void> DeviceHandleDataCtx::configure_kinds(int packageCount, DeviceInfo& info) {
  // The stored record must hold the rates written so far: the gesture configuration reads the EMG rate.
  if (hasEMG()) {
    auto step = configure_kind(initEMG(packageCount), NOTIFY_KIND_EMG, info.EmgChannelCount, info.EmgSampleRate);
    co_await std::move(step);
    info.EmgMaxSampleRate = _emg_max_sample_rate.load();
    store_device_info(info);
  }
  if (hasGEST()) {
    auto step = initGesture(packageCount);
    co_await std::move(step);
  }
  if (hasEEG()) {
    auto step = configure_kind(initEEG(packageCount), NOTIFY_KIND_EEG, info.EegChannelCount, info.EegSampleRate);
    co_await std::move(step);
    info.EegMaxSampleRate = _eeg_max_sample_rate.load();
  }
  if (hasECG()) {
    auto step = configure_kind(initECG(packageCount), NOTIFY_KIND_ECG, info.EcgChannelCount, info.EcgSampleRate);
    co_await std::move(step);
    info.EcgMaxSampleRate = _ecg_max_sample_rate.load();
  }
  if (hasImpedance()) {
    auto step = initImpedance(packageCount);
    info.ImpeChannelCount = co_await std::move(step);
    // The record's value is fixed at 1 and is not the slot's rate: apply_sample_rate gives
    // impedance batches the EEG or ECG rate.
    info.ImpeSampleRate = 1;
  }
  if (hasBrth()) {
    auto step = configure_kind(initBrth(packageCount), NOTIFY_KIND_BRTH, info.BrthChannelCount, info.BrthSampleRate);
    co_await std::move(step);
  }
  if (hasIMU()) {
    store_device_info(info);  // the IMU configuration writes its own fields into the stored record
    auto step = initIMU(packageCount);
    co_await std::move(step);
    info.AccChannelCount = 3;
    info.GyroChannelCount = 3;
    auto acc = slot_rate(NOTIFY_KIND_ACC);
    info.AccSampleRate = co_await std::move(acc);
    auto gyro = slot_rate(NOTIFY_KIND_GYRO);
    info.GyroSampleRate = co_await std::move(gyro);
    if (isContainQAT6()) {
      info.QuatChannelCount = 4;
      info.EulerChannelCount = 3;
      auto quat = slot_rate(NOTIFY_KIND_QUATERNION);
      info.QuatSampleRate = co_await std::move(quat);
      auto euler = slot_rate(NOTIFY_KIND_EULER);
      info.EulerSampleRate = co_await std::move(euler);
    }
  }
  if (hasEuler()) {
    auto step = configure_kind(initEuler(packageCount), NOTIFY_KIND_EULER, info.EulerChannelCount, info.EulerSampleRate);
    co_await std::move(step);
  }
  if (hasQuat()) {
    // This kind has its own slot, apart from the NOTIFY_KIND_QUATERNION slot read in the IMU
    // block, but reports through the same two record fields.
    auto step = configure_kind(initKavrinQuat(packageCount), NOTIFY_KIND_KAVRIN_QUAT, info.QuatChannelCount, info.QuatSampleRate);
    co_await std::move(step);
  }
  if (hasAcc()) {
    auto step = configure_kind(initKavrinAcc(packageCount), NOTIFY_KIND_ACC, info.AccChannelCount, info.AccSampleRate);
    co_await std::move(step);
  }
  if (hasGyro()) {
    auto step = configure_kind(initKavrinGyro(packageCount), NOTIFY_KIND_GYRO, info.GyroChannelCount, info.GyroSampleRate);
    co_await std::move(step);
  }
  if (hasPPG()) {
    auto step = initPPG(packageCount);
    info.PpgChannelCount = co_await std::move(step);
    info.Spo2ChannelCount = 2;
    auto spo2_read = slot_rate(NOTIFY_KIND_SPO2);
    const double spo2 = co_await std::move(spo2_read);
    auto ppg_read = slot_rate(NOTIFY_KIND_PPG);
    const double ppg = co_await std::move(ppg_read);
    // With a slot rate of 25 for SPO2 and 100 for PPG, this mode records PpgSampleRate 25 and
    // leaves Spo2SampleRate untouched; other modes record 100 and 25.
    if (ppgModel() == PPGDataMode::SPO2_AND_HR) {
      info.PpgSampleRate = spo2;
    } else {
      info.PpgSampleRate = ppg;
      info.Spo2SampleRate = spo2;
    }
  }
  if (hasMagAngle()) {
    auto step = configure_kind(initMagAngle(packageCount), NOTIFY_KIND_MAG_ANGLE, info.MagAngleChannelCount, info.MagAngleSampleRate);
    co_await std::move(step);
  }
}

// Reads one value after another, and a single failed read abandons the whole record. Connection
// parameters are optional: without them their three fields keep their defaults.
asio::awaitable<DeviceInfo> DeviceHandleDataCtx::fetchDeviceInfo() {
  auto& k = protocol();
  DeviceInfo info;
  const auto client = k.client();
  if (!client) throw std::runtime_error("the device is not connected");
  info.MTUSize = client->mtu_size();
  if (const auto params = client->connection_parameters()) {
    info.ConnectionIntervalMs = params->interval_ms;
    info.PeripheralLatency = params->peripheral_latency;
    info.SupervisionTimeoutMs = params->supervision_timeout_ms;
  }
  auto name = k.get_device_name();
  info.DeviceName = co_await std::move(name);
  auto model = k.get_model_number();
  info.ModelName = co_await std::move(model);
  auto hardware = k.get_hardware_revision();
  info.HardwareVersion = co_await std::move(hardware);
  auto firmware = k.get_firmware_revision();
  info.FirmwareVersion = co_await std::move(firmware);
  co_return info;
}

// With true it reads and stores the feature map and returns its bits; with false it writes the
// subscription mask and returns it.
asio::awaitable<std::uint32_t> DeviceHandleDataCtx::initDataTransfer(bool isGetFeature) {
  auto& k = protocol();
  if (isGetFeature) {
    auto read = k.get_feature_map();
    const auto bits = static_cast<std::uint32_t>(co_await std::move(read));
    set_feature_map(bits);
    co_return bits;
  }
  // Read once, so the value returned is the one sent even if the flags change while the write is
  // awaited.
  const std::uint32_t mask = notifyDataFlag();
  auto write = k.set_subscription(static_cast<std::uint64_t>(mask));
  const auto answer = co_await std::move(write);
  kavrin::require_subscription_answer(answer);
  co_return mask;
}

}  // namespace sensor
