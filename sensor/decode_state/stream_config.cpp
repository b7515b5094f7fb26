// Per-kind stream configuration of the initialisation: each step reads what it needs from the device,
// writes the kit's settings where the kind has any, and installs a fully built frame configuration in its
// slot with one step on the data loop, so the decoders never see a half-configured slot.

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/decode_state/replay_config.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor {

namespace {

// EMG scale of the new family: 4 000 000 / (2^23 - 1) at a gain of 6.
constexpr double kNewEmgK = 0.47683721504655063 / 6;
// EMG scale of the older family: (125 000 - (-1 250 000)) / gain 1200 / 127.
constexpr double kOlderEmgK = (125000.0 - -1250000.0) / 1200 / 127.0;
// Fixed point with 16 fraction bits.
constexpr double kQ16 = 1.0 / 65536.0;
// Quaternion section bit of the IMU capability's channel mask.
constexpr std::uint32_t IMU_TYPE_QAT6 = 4;

int largest_or_zero(const std::vector<int>& rates) {
  return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
}

std::string normalised_model(std::string model) {
  std::erase(model, ' ');
  std::transform(model.begin(), model.end(), model.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return model;
}

// A configuration the sensor reported that cannot be decoded would leave its kind silent for good.
void require_usable(const std::string& device, SignalFrameType type, const FrameConfig& config) {
  if (const auto fault = slot_config_fault(type, config, DeviceHandleDataCtx::MAX_PACKAGE_SAMPLE_COUNT))
    throw InitError(fmt::format("Init {} fail: the {} configuration the device reported is unusable: {}", device,
                                to_string(config._notifyKind), *fault));
}

}  // namespace

FrameConfig DeviceHandleDataCtx::new_frame(NotifyKind kind) const {
  FrameConfig c;
  c._deviceMac = deviceMac_;
  c._notifyKind = kind;
  return c;
}

asio::awaitable<void> DeviceHandleDataCtx::install_slot(SignalFrameType type, FrameConfig config) {
  auto install = install_slots({{type, std::move(config)}});
  co_await std::move(install);
}

asio::awaitable<void> DeviceHandleDataCtx::install_slots(SlotConfigs slots) {
  for (const auto& [type, config] : slots) require_usable(device_name_or_unknown(), type, config);
  if (defer_slots(slots)) co_return;
  // A kind configured as it was goes on as it was, nothing of it lost and its samples numbered on.
  auto work = on_data_loop([this, s = std::move(slots)] { pipeline_.reconfigure_slots(s); });
  co_await std::move(work);
}

bool DeviceHandleDataCtx::defer_slots(const SlotConfigs& slots) {
  std::lock_guard lock(deferred_mutex_);
  if (!deferred_slots_) return false;
  for (const auto& entry : slots) {
    const auto it = std::find_if(deferred_slots_->begin(), deferred_slots_->end(),
                                 [&](const auto& kept) { return kept.first == entry.first; });
    if (it == deferred_slots_->end()) {
      deferred_slots_->push_back(entry);
    } else {
      it->second = entry.second;
    }
  }
  return true;
}

std::optional<FrameConfig> DeviceHandleDataCtx::deferred_slot(SignalFrameType type) const {
  std::lock_guard lock(deferred_mutex_);
  if (!deferred_slots_) return std::nullopt;
  for (const auto& [kept, config] : *deferred_slots_)
    if (kept == type) return config;
  return std::nullopt;
}

SlotConfigs DeviceHandleDataCtx::deferred_slots() const {
  std::lock_guard lock(deferred_mutex_);
  return deferred_slots_.value_or(SlotConfigs{});
}

void DeviceHandleDataCtx::end_deferral() {
  std::lock_guard lock(deferred_mutex_);
  deferred_slots_.reset();
}

asio::awaitable<FrameConfig> DeviceHandleDataCtx::slot_config(SignalFrameType type) {
  // What the pass configured, also while it defers it.
  if (auto deferred = deferred_slot(type)) co_return *deferred;
  auto work = on_data_loop([this, type] { return pipeline_.decoder().slot(type).config; });
  co_return co_await std::move(work);
}

asio::awaitable<void> DeviceHandleDataCtx::install_deferred_slots() {
  const SlotConfigs slots = deferred_slots();
  if (!link_ || !isDataTransfering()) {
    // No packet is decoded meanwhile: the order of the two does not matter.
    auto install = on_data_loop([this, slots] { pipeline_.reconfigure_slots(slots); });
    co_await std::move(install);
    auto record = write_capture_config();
    co_await std::move(record);
    co_return;
  }
  auto placed = place_slots_at_record(slots);
  co_await std::move(placed);
}

void DeviceHandleDataCtx::place_taken_slots() {
  SlotConfigs slots = deferred_slots();
  if (slots.empty() || !link_) return;
  _log.w(TAG, "init: the pass ended before its configurations were put in place; those the sensor took are put in "
              "place where their record stands among the stream's packets");
  if (!submit(link_->command_loop(), place_taken_slots_task(std::move(slots))))
    report_unscheduled("the configurations of an initialisation", link_->command_loop());
}

asio::awaitable<void> DeviceHandleDataCtx::place_taken_slots_task(SlotConfigs slots) {
  try {
    auto dump = dump_replay_config(slots);
    ReplayConfig config = co_await std::move(dump);
    const auto deadline = std::chrono::steady_clock::now() + timings_.drain_limit;
    // Nobody gives this hand-over up: it is carried out whenever the protocol loop gets to it.
    auto handed = run_on(link_->protocol_loop(),
                         schedule_slots_at_record(std::move(config), slots, deadline, std::make_shared<RecordHandover>()),
                         timings_.drain_limit + timings_.data_loop_call, OnTimeout::abandon);
    co_await std::move(handed);
    co_return;
  } catch (const TimeoutError&) {
    co_return;  // the hand-over runs when the protocol loop gets to it
  } catch (const LoopClosedError&) {
    // No record can be made any more.
  } catch (const std::exception&) {
    if (is_cancellation(std::current_exception())) co_return;  // the context closes
    _log.exception(TAG, "init: placing the configurations the sensor took failed");
  }
  // The sensor sends by them all the same.
  _log.w(TAG, "init: no configuration record can be placed: the configurations the sensor took take effect now");
  try {
    auto now = on_data_loop([this, slots] { pipeline_.reconfigure_slots(slots); });
    co_await std::move(now);
  } catch (const std::exception&) {
    if (is_cancellation(std::current_exception())) co_return;
    _log.exception(TAG, "init: putting the configurations the sensor took in place failed");
  }
}

asio::awaitable<void> DeviceHandleDataCtx::place_slots_at_record(SlotConfigs slots) {
  // The record names the configurations the pass deferred: taken while it still defers them.
  auto dump = dump_replay_config();
  ReplayConfig config = co_await std::move(dump);
  // The packets recorded before the record are decoded within the drain limit: those waiting for room in the
  // raw queue first, then those queued before the position.
  const auto deadline = std::chrono::steady_clock::now() + timings_.drain_limit;
  const auto handover = std::make_shared<RecordHandover>();
  // Registered before the schedule, so its application after the look still wakes the wait.
  WakeBroadcast::Listener applied(pipeline_.slots_applied(), co_await asio::this_coro::executor, deadline);
  try {
    auto schedule = run_on(link_->protocol_loop(),
                           schedule_slots_at_record(std::move(config), std::move(slots), deadline, handover),
                           timings_.drain_limit + timings_.data_loop_call);
    co_await std::move(schedule);
  } catch (...) {
    // A hand-over that ran has placed the record and the configurations: they take effect where it stands.
    // One that has not yet run changes nothing now; the pass's end puts them in place.
    if (handover->give_up()) end_deferral();
    throw;
  }
  // Placed: they take effect where the record stands, however the wait below ends.
  end_deferral();
  while (pipeline_.slots_scheduled() && !applied.expired()) {
    auto wait = applied.wait();
    co_await std::move(wait);
  }
  if (!pipeline_.slots_scheduled()) co_return;
  // The packets before the record were not all decoded in time: the rest take the new configuration.
  _log.w(TAG, fmt::format("init: the stream's packets before its new configuration were not decoded within {} ms",
                          timings_.drain_limit.count()));
  auto now = on_data_loop([this] { pipeline_.apply_scheduled_slots(); });
  co_await std::move(now);
}

asio::awaitable<void> DeviceHandleDataCtx::schedule_slots_at_record(ReplayConfig config, SlotConfigs slots,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    std::shared_ptr<RecordHandover> handover) {
  const auto self = shared_from_this();
  // A packet recorded before the record that waits for room in the raw queue would reach the parse loop after
  // the position, and be decoded by the new configurations where a replay decodes it by the old ones.
  std::size_t parked = link_->parked_packets();
  if (parked > 0) {
    _log.i(TAG, fmt::format("init: the configuration record waits for {} packet(s) recorded before it to reach the "
                            "raw queue", parked));
    auto queued = link_->parked_packets_queued(deadline);
    parked = co_await std::move(queued);
  }
  if (!handover->place()) co_return;  // the pass gave up: its end puts the configurations in place
  if (parked > 0)
    _log.w(TAG, fmt::format("init: {} packet(s) recorded before the configuration record still waited for room in the "
                            "raw queue after {} ms: a replay decodes them by the configurations before",
                            parked, timings_.drain_limit.count()));
  try {
    link_->write_bin_config(config);
  } catch (const std::exception& e) {
    _log.exception(TAG, std::string("Write bin replay config failed: ") + e.what());
  }
  pipeline_.schedule_slots(_rawDataBuffer->items_put(), std::move(slots));
}

// ---- EMG and gesture ----------------------------------------------------------------------------------

asio::awaitable<int> DeviceHandleDataCtx::initEMG(int packageCount) {
  auto& k = protocol();
  auto read = k.get_emg_raw_data_config();
  kavrin::EmgRawDataConfig config = co_await std::move(read);
  _emg_max_sample_rate.store(0);
  const bool new_emg = isNewEMG();
  if (new_emg) {
    try {
      auto cap_read = k.get_emg_raw_data_cap();
      const auto cap = co_await std::move(cap_read);
      _emg_max_sample_rate.store(static_cast<int>(cap.fs));
    } catch (const std::exception&) {
      if (is_cancellation(std::current_exception())) throw;
      _log.d(TAG, "get_emg_raw_data_cap not supported");
    }
  }
  FrameConfig c = new_frame(NotifyKind::NTF_EMG);
  c._sampleRate = 500;
  c._channelCount = 8;
  c._channelMask = static_cast<std::uint64_t>(config.channel_mask);
  c._minPackageSampleCount = packageCount;
  c._packageSampleCount = static_cast<int>(config.batch_len);
  c._resolutionSigned = true;
  c._packageIndexLength = new_emg ? 2 : 1;
  c._resolutionBits = new_emg ? 0 : 7;
  c.K = new_emg ? kNewEmgK : kOlderEmgK;

  // The kit's fixed EMG settings, for both families.
  config.resolution = 8;
  config.fs = 500;
  config.channel_mask = 255;
  config.batch_len = 128;
  if (new_emg) {
    const auto switches = notify_map();
    const int emg_bit = switch_on(*switches, "NTF_EMG") ? 1 : 0;
    const int gest_bit = emg_bit == 1 && switch_on(*switches, "NTF_GEST") ? 1 : 0;
    auto func = k.set_function_switch((emg_bit << 1) | gest_bit);
    co_await std::move(func);
    asio::steady_timer settle(co_await asio::this_coro::executor, timings_.function_switch_settle);
    co_await settle.async_wait(asio::use_awaitable);
  }
  auto write = k.set_emg_raw_data_config(config);
  co_await std::move(write);
  auto numbering = k.set_package_id(1);
  co_await std::move(numbering);
  if (new_emg) c._packageSampleCount = hasConcatBLE() ? 15 : 8;
  auto install = install_slot(NOTIFY_KIND_EMG, c);
  co_await std::move(install);

  if (new_emg && getChipType() == BLEChipType::QRV) {
    SwitchMap switches = *notify_map();
    switches["NTF_GEST"] = "OFF";
    if (!hasPPG()) {
      for (const char* key : {"NTF_IMU", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO", "NTF_KAVRIN_QUAT", "NTF_KAVRIN_EULER"})
        switches[key] = "OFF";
    }
    set_notify_map(std::move(switches));
  }
  co_return c._channelCount;
}

asio::awaitable<int> DeviceHandleDataCtx::initGesture(int) {
  const auto info = device_info();
  double emg_rate = info ? info->EmgSampleRate : 0.0;
  const bool new_emg = isNewEMG();
  if (emg_rate <= 0) {
    if (new_emg) co_return 0;
    emg_rate = 500;
  }
  FrameConfig c = new_frame(NotifyKind::NTF_GEST);
  if (new_emg) {
    c._sampleRate = emg_rate / 32.0;
  } else {
    const auto model = normalised_model(info ? info->ModelName : std::string());
    c._sampleRate = model.find("kavrinpro") != std::string::npos ? emg_rate / 16.0 : 40.0;
  }
  c._channelCount = 1;
  c._channelMask = 1;
  c._minPackageSampleCount = 1;
  c._packageSampleCount = 1;
  c.K = 1;
  if (!new_emg) {
    c._packageIndexLength = 1;
    auto numbering = protocol().set_package_id(1);
    co_await std::move(numbering);
    // On the older family the gesture stream is off whenever the raw EMG stream is on.
    if (hasEMG() && switch_on(*notify_map(), "NTF_EMG")) {
      SwitchMap switches = *notify_map();
      switches["NTF_GEST"] = "OFF";
      set_notify_map(std::move(switches));
    }
  }
  auto install = install_slot(NOTIFY_KIND_GEST, c);
  co_await std::move(install);
  co_return c._channelCount;
}

// ---- EEG, ECG and impedance ---------------------------------------------------------------------------

asio::awaitable<int> DeviceHandleDataCtx::initEEG(int packageCount) {
  auto& k = protocol();
  auto read = k.get_eeg_raw_data_config();
  const auto config = co_await std::move(read);
  auto cap_read = k.get_eeg_raw_data_cap();
  const auto cap = co_await std::move(cap_read);
  const auto rates = kavrin::decode_cap_fs_bitmask(cap.fs);
  {
    std::lock_guard lock(rates_mutex_);
    _eeg_supported_sample_rates = rates;
  }
  _eeg_max_sample_rate.store(largest_or_zero(rates));

  FrameConfig c = new_frame(NotifyKind::NTF_EEG);
  c._sampleRate = static_cast<double>(config.fs);
  c._resolutionBits = static_cast<int>(config.resolution);
  c._resolutionSigned = true;
  c._channelCount = static_cast<int>(cap.channel_count);
  c._channelMask = config.channel_mask;
  c._minPackageSampleCount = packageCount;
  c._packageSampleCount = static_cast<int>(config.batch_len);
  c.K = config.K;
  auto install = install_slot(NOTIFY_KIND_EEG, c);
  co_await std::move(install);
  co_return c._channelCount;
}

asio::awaitable<int> DeviceHandleDataCtx::initECG(int packageCount) {
  auto& k = protocol();
  auto read = k.get_ecg_raw_data_config();
  const auto config = co_await std::move(read);
  std::vector<int> rates;
  try {
    auto cap_read = k.get_ecg_raw_data_cap();
    const auto cap = co_await std::move(cap_read);
    rates = kavrin::decode_cap_fs_bitmask(cap.fs);
  } catch (const std::exception&) {
    if (is_cancellation(std::current_exception())) throw;
    rates.clear();
    _log.d(TAG, "get_ecg_raw_data_cap not supported");
  }
  _ecg_max_sample_rate.store(largest_or_zero(rates));
  {
    std::lock_guard lock(rates_mutex_);
    _ecg_supported_sample_rates = std::move(rates);
  }

  FrameConfig c = new_frame(NotifyKind::NTF_ECG);
  c._sampleRate = static_cast<double>(config.fs);
  c._resolutionBits = static_cast<int>(config.resolution);
  c._resolutionSigned = true;
  c._channelCount = 1;
  c._channelMask = static_cast<std::uint64_t>(config.channel_mask);
  c._minPackageSampleCount = packageCount;
  c._packageSampleCount = static_cast<int>(config.batch_len);
  c.K = config.K;
  auto install = install_slot(NOTIFY_KIND_ECG, c);
  co_await std::move(install);
  co_return c._channelCount;
}

asio::awaitable<int> DeviceHandleDataCtx::initImpedance(int) {
  auto eeg_read = slot_config(NOTIFY_KIND_EEG);
  const auto eeg = co_await std::move(eeg_read);
  auto ecg_read = slot_config(NOTIFY_KIND_ECG);
  const auto ecg = co_await std::move(ecg_read);
  auto emg_read = slot_config(NOTIFY_KIND_EMG);
  const auto emg = co_await std::move(emg_read);
  const int n = eeg._channelCount + ecg._channelCount + emg._channelCount;
  if (n <= 0) co_return 0;
  FrameConfig c = new_frame(NotifyKind::NTF_IMPEDANCE);
  c._sampleRate = eeg._sampleRate > 0 ? eeg._sampleRate : ecg._sampleRate > 0 ? ecg._sampleRate
                                                      : emg._sampleRate > 0 ? emg._sampleRate
                                                                            : 0.0;
  c._channelCount = n;
  c._channelMask = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  c._minPackageSampleCount = 1;
  c._packageSampleCount = 1;
  c.K = 1;
  auto install = install_slot(NOTIFY_KIND_IMPEDANCE, c);
  co_await std::move(install);
  co_return n;
}

// ---- motion --------------------------------------------------------------------------------------------

asio::awaitable<int> DeviceHandleDataCtx::initIMU(int) {
  _log.d(TAG, "initIMU(...)");
  const int min_package_sample_count = getChipType() == BLEChipType::QRV ? 2 : 1;
  if (!hasIMU()) {
    state().isContainQAT6.store(false);
    _log.w(TAG, "IMU not supported");
    co_return -1;
  }
  auto& k = protocol();
  auto cap_read = k.get_imu_cap_data_config();
  const auto imu_cap = co_await std::move(cap_read);
  // Set once, from the answer: a stream running through the initialisation decodes its IMU packets by it.
  const bool quaternions = imu_cap && (imu_cap->channel_mask & IMU_TYPE_QAT6) == IMU_TYPE_QAT6;
  state().isContainQAT6.store(quaternions);
  if (imu_cap) {
    kavrin::ImuRawDataConfig cfg;
    cfg.channel_count = imu_cap->channel_mask;
    cfg.fs = imu_cap->samp_rate;
    cfg.batch_len = min_package_sample_count;
    auto write = k.set_imu_raw_data_config(cfg);
    co_await std::move(write);
  }
  auto read = k.get_imu_raw_data_config();
  const auto config = co_await std::move(read);
  if (!config) throw std::runtime_error("the IMU configuration read got no reply");
  const bool new_emg = isNewEMG();
  const double imu_rate = new_emg ? static_cast<double>(config->fs) : 50.0;

  const auto imu_frame = [&](NotifyKind kind, int bits, int channels, std::uint64_t mask, double K) {
    FrameConfig c = new_frame(kind);
    c._sampleRate = imu_rate;
    c._resolutionBits = bits;
    c._resolutionSigned = true;
    c._channelCount = channels;
    c._channelMask = mask;
    c.K = K;
    c._packageSampleCount = static_cast<int>(config->batch_len);
    c._minPackageSampleCount = min_package_sample_count;
    return c;
  };
  auto acc = install_slot(NOTIFY_KIND_ACC, imu_frame(NotifyKind::NTF_ACC, 16, 3, 255, config->accK));
  co_await std::move(acc);
  auto gyro = install_slot(NOTIFY_KIND_GYRO, imu_frame(NotifyKind::NTF_GYRO, 16, 3, 255, config->gyroK));
  co_await std::move(gyro);
  if (quaternions) {
    auto quat = install_slot(NOTIFY_KIND_QUATERNION, imu_frame(NotifyKind::NTF_QUATERNION, 31, 4, 14, QUAT_SCALE));
    co_await std::move(quat);
    FrameConfig euler_config = imu_frame(NotifyKind::NTF_EULER_DATA, 0, 3, 7, 1.0);
    euler_config._packageIndexLength = 0;  // the decoder derives every Euler channel from the quaternion
    auto euler = install_slot(NOTIFY_KIND_EULER, std::move(euler_config));
    co_await std::move(euler);
  }
  edit_device_info([&](DeviceInfo& info) {
    if (new_emg) {
      info.ImuChannelCount = quaternions ? 13 : 6;
      info.ImuSampleRate = imu_rate;
    }
    info.AccChannelCount = 3;
    info.GyroChannelCount = 3;
    info.AccSampleRate = imu_rate;
    info.GyroSampleRate = imu_rate;
    if (quaternions) {
      info.QuatChannelCount = 4;
      info.EulerChannelCount = 3;
      info.QuatSampleRate = imu_rate;
      info.EulerSampleRate = imu_rate;
    }
  });
  co_return static_cast<int>(config->channel_count);
}

asio::awaitable<int> DeviceHandleDataCtx::init_fixed_motion(SignalFrameType type, FrameConfig c) {
  c._minPackageSampleCount = 1;
  c._packageSampleCount = 1;
  auto install = install_slot(type, c);
  co_await std::move(install);
  co_return c._channelCount;
}

namespace {

// A single-kind motion stream: one sample per package.
FrameConfig fixed_motion(FrameConfig c, double rate, int bits, bool is_signed, int channels, std::uint64_t mask,
                         double K) {
  c._sampleRate = rate;
  c._resolutionBits = bits;
  c._resolutionSigned = is_signed;
  c._channelCount = channels;
  c._channelMask = mask;
  c._packageIndexLength = 1;
  c.K = K;
  return c;
}

}  // namespace

asio::awaitable<int> DeviceHandleDataCtx::initEuler(int) {
  const double rate = isNewEMG() ? 40 : 50;
  return init_fixed_motion(NOTIFY_KIND_EULER, fixed_motion(new_frame(NotifyKind::NTF_EULER_DATA), rate, 32, false, 3, 7, 1.0));
}

asio::awaitable<int> DeviceHandleDataCtx::initKavrinQuat(int) {
  const double rate = isNewEMG() ? 40 : 50;
  return init_fixed_motion(NOTIFY_KIND_KAVRIN_QUAT,
                           fixed_motion(new_frame(NotifyKind::NTF_QUATERNION), rate, 32, false, 4, 15, 1.0));
}

asio::awaitable<int> DeviceHandleDataCtx::initKavrinAcc(int) {
  const double rate = isNewEMG() ? 40 : 50;
  return init_fixed_motion(NOTIFY_KIND_ACC, fixed_motion(new_frame(NotifyKind::NTF_ACC), rate, 31, true, 3, 7, kQ16));
}

asio::awaitable<int> DeviceHandleDataCtx::initKavrinGyro(int) {
  const double rate = isNewEMG() ? 40 : 50;
  return init_fixed_motion(NOTIFY_KIND_GYRO, fixed_motion(new_frame(NotifyKind::NTF_GYRO), rate, 31, true, 3, 7, kQ16));
}

asio::awaitable<int> DeviceHandleDataCtx::initMagAngle(int) {
  FrameConfig c = fixed_motion(new_frame(NotifyKind::NTF_MAG_ANGLE_DATA), 40, 8, false, 1, 1, 1.0);
  c._packageIndexLength = 2;
  return init_fixed_motion(NOTIFY_KIND_MAG_ANGLE, std::move(c));
}

// ---- PPG, SpO2 and breathing ---------------------------------------------------------------------------

asio::awaitable<int> DeviceHandleDataCtx::initPPG(int packageCount) {
  auto& k = protocol();
  auto read = k.get_ppg_raw_data_config();
  kavrin::PpgRawDataConfig config = co_await std::move(read);
  config.mode = static_cast<int>(ppgModel());
  config.period = 1;
  config.fs = 50;
  auto write = k.set_ppg_raw_data_config(config);
  co_await std::move(write);

  FrameConfig ppg = new_frame(NotifyKind::NTF_PPG);
  ppg._sampleRate = static_cast<double>(config.fs);
  ppg._channelMask = 255;
  ppg._minPackageSampleCount = packageCount;
  ppg._packageSampleCount = static_cast<int>(config.batch_len);
  ppg.K = 1.0;
  ppg._resolutionBits = 24;
  ppg._channelCount = 2;
  FrameConfig spo2 = new_frame(NotifyKind::NTF_SPO2);
  spo2._sampleRate = static_cast<double>(config.period);
  spo2._channelMask = 255;
  spo2._minPackageSampleCount = 1;
  spo2._packageSampleCount = 1;
  spo2.K = 1.0;
  spo2._resolutionBits = 17;
  spo2._resolutionSigned = true;
  spo2._channelCount = 2;
  // Both slots change in one step: they always come from the same run.
  auto install = install_slots({{NOTIFY_KIND_PPG, ppg}, {NOTIFY_KIND_SPO2, spo2}});
  co_await std::move(install);
  co_return spo2._channelCount;
}

asio::awaitable<int> DeviceHandleDataCtx::initBrth(int) {
  auto read = protocol().get_brth_raw_data_config();
  const auto config = co_await std::move(read);
  FrameConfig c = new_frame(NotifyKind::NTF_BRTH);
  c._sampleRate = static_cast<double>(config.fs);
  c._resolutionBits = static_cast<int>(config.resolution);
  c._resolutionSigned = true;
  c._channelCount = 1;
  c._channelMask = static_cast<std::uint64_t>(config.channel_mask);
  c._minPackageSampleCount = 1;
  c._packageSampleCount = static_cast<int>(config.batch_len);
  c.K = config.K;
  auto install = install_slot(NOTIFY_KIND_BRTH, c);
  co_await std::move(install);
  co_return c._channelCount;
}

}  // namespace sensor
