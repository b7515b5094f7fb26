/*
 * Ties together what one sensor needs to turn raw notifications into decoded batches: the raw
 * queue, the pipeline that decodes from it, the device's link, its settings and a watchdog thread.
 * create() builds the context, hooks it to the protocol object and starts the watchdog; a parse or
 * publishing loop then drains the queue through the pipeline until close() stops it. Clearing,
 * dumping and loading a configuration work on the decoder's slots and buffers, so they run as work
 * on the data loop. Settings that other threads read are atomics or sit behind a mutex of their
 * own. A dumped configuration can be loaded again, which puts a context in the state of an
 * initialised, streaming device.
 */
#include "sensor/decode_state/device_handle_data_ctx.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>

#include "sensor/decode_state/replay_config.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor {

// Stop request of the watchdog thread. A cycle runs under cycle_mutex, so once a stop has taken that
// mutex the thread never touches the context again.
struct DeviceHandleDataCtx::WatchdogSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;  // guarded by mutex
  // Separate from mutex because a cycle holds it for its whole run: request_stop() can still set
  // the flag meanwhile, even when it is called from inside that cycle.
  std::mutex cycle_mutex;

  // True when the stop was requested before the interval passed.
  bool wait_for_stop(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait and after every wake-up, so a stop requested
    // earlier returns at once and a spurious wake-up does not count as one. On a timeout the
    // result is the flag's value at that moment.
    return cv.wait_for(lock, interval, [this] { return stop; });
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }
};

// Throws std::invalid_argument on a null queue. A link or stream the caller supplied is kept; a
// missing one is built from the protocol object, if there is one. The callbacks need a weak_ptr to
// the finished context, so they are registered here and not in the constructor.
std::shared_ptr<DeviceHandleDataCtx> DeviceHandleDataCtx::create(std::string deviceMac,
                                                                 std::shared_ptr<RawQueue> raw_queue,
                                                                 EventLoop& data_loop, DataCtxOptions options) {
  if (!raw_queue) throw std::invalid_argument("DeviceHandleDataCtx needs a raw notification queue");
  if (options.kavrin) {
    if (!options.link) options.link = std::make_shared<KavrinLink>(options.kavrin);
    // Shares the queue with the context, so this has to come before raw_queue is moved into the
    // constructor.
    if (!options.stream) options.stream = std::make_shared<KavrinStreamControl>(options.kavrin, raw_queue);
  }
  std::shared_ptr<DeviceHandleDataCtx> ctx(
      new DeviceHandleDataCtx(std::move(deviceMac), std::move(raw_queue), data_loop, std::move(options)));
  if (ctx->kavrin_) {
    // The protocol object reports the stream time base; it must not keep the context alive.
    std::weak_ptr<DeviceHandleDataCtx> weak = ctx;
    ctx->kavrin_->set_on_stream_start_ts([weak](std::uint32_t ts_ms, std::int64_t wall_ms) {
      // Once the last owner has let go, lock() yields null and a late report is dropped.
      if (const auto c = weak.lock()) c->_note_stream_start_ts(ts_ms, wall_ms);
    });
    ctx->kavrin_->set_on_first_packet_delay([weak](std::uint32_t delay_ms) {
      if (const auto c = weak.lock()) c->_note_first_packet_delay(delay_ms);
    });
  }
  ctx->start_watchdog();
  return ctx;
}

DeviceHandleDataCtx::DeviceHandleDataCtx(std::string deviceMac, std::shared_ptr<RawQueue> raw_queue,
                                         EventLoop& data_loop, DataCtxOptions options)
    : deviceMac_(std::move(deviceMac)),
      _log(deviceMac_),
      kavrin_(std::move(options.kavrin)),
      link_(std::move(options.link)),
      stream_(std::move(options.stream)),
      _on_reconnect_request(std::move(options.on_reconnect_request)),
      on_stream_lost_(std::move(options.on_stream_lost)),
      timings_(options.timings),
      data_loop_(data_loop),
      _rawDataBuffer(std::move(raw_queue)),
      pipeline_(
          deviceMac_, link_ && link_->is_universal_stream(),
          [link = link_](std::span<const std::uint8_t> frame) {
            // The lambda holds its own copy of the link pointer, so routing a response does not go
            // through the context. Without a link the frame is dropped.
            if (link) link->route_response(frame);
          },
          DUVER_RESULT_QUEUE_MAXSIZE, std::move(options.clock)),
      _chip_type(link_ ? link_->chip_type() : BLEChipType::Unknown),
      isUniversalStream_(link_ && link_->is_universal_stream()),
      watchdog_signal_(std::make_shared<WatchdogSignal>()) {
  pipeline_.set_idle_waker(&drain_wake_);  // a capture feed that owns the context sets its own
  pipeline_.decoder().set_capture_source(std::move(options.capture_source));
}

DeviceHandleDataCtx::~DeviceHandleDataCtx() { _stop_watchdog_thread(); }

void DeviceHandleDataCtx::start_watchdog() {
  // The thread shares ownership of the signal, so its mutexes stay valid for it even if the
  // bounded join gives up before the thread has ended.
  const auto signal = watchdog_signal_;
  const auto interval = timings_.watchdog_interval;
  std::lock_guard lock(watchdog_mutex_);
  _watchdog_thread.emplace("DataWatchdog-" + deviceMac_, [this, signal, interval] {
    while (!signal->wait_for_stop(interval)) {
      std::lock_guard cycle(signal->cycle_mutex);
      // A stop may arrive between the end of the wait and the taking of cycle_mutex. Testing again
      // under that mutex closes the gap: the stopping side takes it after setting the flag, so
      // either the cycle has finished by then or the thread leaves here.
      if (signal->stopped()) return;
      _watchdog_cycle();
    }
  });
}

bool DeviceHandleDataCtx::watchdog_running() const {
  std::lock_guard lock(watchdog_mutex_);
  return _watchdog_thread && !_watchdog_thread->finished();
}

// Moves the thread object out under the lock and waits without it, so watchdog_running() is not
// blocked during the join. Once it is moved out, a further call, such as the destructor's after
// close(), finds nothing to stop and returns.
void DeviceHandleDataCtx::_stop_watchdog_thread() {
  std::optional<NamedThread> thread;
  {
    std::lock_guard lock(watchdog_mutex_);
    if (!_watchdog_thread || _watchdog_thread->finished()) return;
    thread.emplace(std::move(*_watchdog_thread));
    _watchdog_thread.reset();
  }
  watchdog_signal_->request_stop();
  // A thread can neither join itself nor take the cycle_mutex it already holds, so this case must
  // return before both.
  if (thread->id() == std::this_thread::get_id()) {
    // Called from inside a cycle (a callback closed the context): the thread ends when the cycle returns.
    watchdog_leftover_ = std::move(thread);
    return;
  }
  // Waits for a running cycle to end; cycles never wait on anything unbounded.
  { std::lock_guard cycle(watchdog_signal_->cycle_mutex); }
  thread->timed_join(timings_.watchdog_join);
}

// The pipeline is stopped before the wake-up, so that a waiter roused by drain_wake_ already finds
// the stop in place. The export is finalised next, and the watchdog is stopped last.
void DeviceHandleDataCtx::close() {
  pipeline_.stop();
  drain_wake_.wake();
  _finalize_bin_export();
  _stop_watchdog_thread();
}

void DeviceHandleDataCtx::_finalize_bin_export() {
  if (!link_) return;
  // Stays empty while data logging is off; the link is still told to finalise its capture, just
  // without a path.
  std::optional<std::string> export_path;
  if (data_log_enabled_.load()) {
    std::lock_guard lock(data_log_mutex_);
    export_path = _data_log_path;
  }
  try {
    link_->finalize_capture(export_path);
  } catch (const std::exception& e) {
    // The failure ends here so that close() still goes on to stop the watchdog, and so that no
    // exception leaves it.
    _log.exception(TAG, std::string("finalize bin failed: ") + e.what());
  }
}

// Path and flag change under one lock, so data_log_path() never pairs the flag of one call with
// the path of another. A path given with enabled false is stored but not reported.
void DeviceHandleDataCtx::set_data_log(bool enabled, std::optional<std::string> path) {
  std::lock_guard lock(data_log_mutex_);
  _data_log_path = std::move(path);
  data_log_enabled_.store(enabled);
}

std::optional<std::string> DeviceHandleDataCtx::data_log_path() const {
  std::lock_guard lock(data_log_mutex_);
  return data_log_enabled_.load() ? _data_log_path : std::nullopt;
}

// Must run on the data loop, which alone may use the decoder. Notifications still queued are
// discarded undecoded, so they cannot refill the slots just emptied.
void DeviceHandleDataCtx::clear_on_data_loop() {
  pipeline_.decoder().clear();  // frames, parked packages, aggregate, impedance values, reassembly buffer
  while (_rawDataBuffer->try_pop()) {
  }
}

asio::awaitable<void> DeviceHandleDataCtx::clear() {
  auto work = on_data_loop([this] { clear_on_data_loop(); });
  co_await std::move(work);
}

// The flags drop before the first suspension, so other threads see the device as uninitialised
// while the clearing still waits for its turn on the data loop. Device information and the switch
// map are left as they are.
asio::awaitable<void> DeviceHandleDataCtx::reset() {
  set_notify_data_flag(0);
  _init_completed.store(false);
  auto work = clear();
  co_await std::move(work);
}

asio::awaitable<void> DeviceHandleDataCtx::run_parse_loop(DataCallback on_data, DeviceDecoder::ErrorCallback on_error) {
  const auto self = shared_from_this();  // the loop may outlive its owner's last reference until close()
  auto loop = pipeline_.run(*_rawDataBuffer, std::move(on_data), std::move(on_error));
  co_await std::move(loop);
}

asio::awaitable<void> DeviceHandleDataCtx::run_publishing_loop(BatchPublisher publish,
                                                                DeviceDecoder::ErrorCallback on_error) {
  // Held in the coroutine frame, this reference keeps the pipeline and the queue alive across
  // every suspension of the loop.
  const auto self = shared_from_this();
  auto loop = pipeline_.run_publishing(*_rawDataBuffer, std::move(publish), std::move(on_error));
  co_await std::move(loop);
}

void DeviceHandleDataCtx::set_notify_map(SwitchMap switches) {
  // The two switches the decoder state carries are read out first, because the map is moved away
  // below.
  state().ppg_switch_on.store(switch_on(switches, "NTF_PPG"));
  state().spo2_switch_on.store(switch_on(switches, "NTF_SPO2"));
  notify_map_.store(std::move(switches));
}

// Keeps the decoder state's concat_frames in step with the mask; a mask without that bit, 0
// included, turns it off.
void DeviceHandleDataCtx::set_notify_data_flag(std::uint32_t mask) {
  notifyDataFlag_.store(mask);
  state().concat_frames.store((mask & static_cast<std::uint32_t>(kavrin::DataSubscription::DNF_CONCAT_BLE)) != 0);
}

std::optional<DeviceInfo> DeviceHandleDataCtx::device_info() const {
  std::lock_guard lock(device_info_mutex_);
  return _device_info;
}

// Without device information the count is -1, which keeps "unknown" apart from a device with no
// such channels. With 8 EEG, 1 ECG and 2 EMG channels it is 11. The sum is taken before info is
// moved on.
void DeviceHandleDataCtx::set_device_info(std::optional<DeviceInfo> info) {
  // Impedance packets carry one value per EEG, ECG and EMG channel.
  state().impedance_channel_count.store(
      info ? info->EegChannelCount + info->EcgChannelCount + info->EmgChannelCount : -1);
  store_device_info(std::move(info));
}

void DeviceHandleDataCtx::store_device_info(std::optional<DeviceInfo> info) {
  std::lock_guard lock(device_info_mutex_);
  _device_info = std::move(info);
}

// ---- replay configuration ----------------------------------------------------------------------------

asio::awaitable<ReplayConfig> DeviceHandleDataCtx::dump_replay_config() { return dump_replay_config(deferred_slots()); }

// An entry in `over` takes precedence over the configuration the slot holds now. The slots are
// read on the data loop, the other settings after it has answered, so the map is not a snapshot of
// a single instant.
asio::awaitable<ReplayConfig> DeviceHandleDataCtx::dump_replay_config(SlotConfigs over) {
  auto work = on_data_loop([this, over = std::move(over)] {
    ReplayConfig list = ReplayConfig::array();
    for (int i = 0; i < NOTIFY_KIND_COUNT; ++i) {
      const auto type = static_cast<SignalFrameType>(i);
      const auto named = std::find_if(over.begin(), over.end(), [type](const auto& entry) { return entry.first == type; });
      const FrameConfig& c = named != over.end() ? named->second : pipeline_.decoder().slot(type).config;
      // Slots without samples per package or without channels were never configured for data and
      // are left out, so the list may be shorter than the number of kinds.
      if (c._packageSampleCount > 0 && c._channelCount > 0) list.push_back(slot_map(i, c));
    }
    return list;
  });
  auto slots = co_await std::move(work);
  const auto info = device_info();
  ReplayConfig m = ReplayConfig::object();
  m["version"] = 1;
  m["device_mac"] = deviceMac_;
  m["device_name"] = info ? info->DeviceName : std::string();
  m["chip_type"] = static_cast<int>(getChipType());
  m["is_universal_stream"] = isUniversalStream();
  m["feature_map"] = featureMap();
  m["notify_data_flag"] = notifyDataFlag();
  m["is_new_emg"] = isNewEMG();
  m["is_contain_qat6"] = isContainQAT6();
  m["ppg_model"] = static_cast<int>(ppgModel());
  m["device_info"] = info ? info->to_json() : ReplayConfig::object();
  m["signal_frames"] = std::move(slots);
  co_return m;
}

asio::awaitable<void> DeviceHandleDataCtx::load_replay_config(ReplayConfig config) {
  if (!config.is_object()) throw std::invalid_argument("replay configuration is not a map");
  auto work = on_data_loop([this, config = std::move(config)] { apply_replay_config(config); });
  co_await std::move(work);
}

// Runs on the data loop. The flags that declare the device initialised and streaming are set near
// the end, so a configuration that throws on the way does not reach them.
void DeviceHandleDataCtx::apply_replay_config(const ReplayConfig& config) {
  auto& st = state();
  st.featureMap.store(static_cast<std::uint32_t>(config_integer(config, "feature_map", 0)));
  set_notify_data_flag(static_cast<std::uint32_t>(config_integer(config, "notify_data_flag", 0)));
  st.isNewEMG.store(config_truth(config, "is_new_emg", false));
  st.isContainQAT6.store(config_truth(config, "is_contain_qat6", false));
  const auto ppg = config_integer(config, "ppg_model", static_cast<int>(PPGDataMode::PPG_AND_SPO2));
  // Checked before the cast, which would take any integer. A configuration without the key gets
  // PPG_AND_SPO2.
  if (ppg < 0 || ppg > static_cast<int>(PPGDataMode::PPG_AND_SPO2))
    throw std::invalid_argument(fmt::format("ppg_model names no mode: {}", ppg));
  ppgModel_.store(static_cast<PPGDataMode>(ppg));
  // A configuration that does not name the framing keeps the current one. The flag and the
  // decoder's scanner are set together, since the scanner goes by its own framing.
  const bool universal = config_truth(config, "is_universal_stream", isUniversalStream());
  isUniversalStream_.store(universal);
  pipeline_.decoder().set_universal_stream(universal);
  BLEChipType chip = BLEChipType::Unknown;
  try {
    chip = ble_chip_type_from_value(config_integer(config, "chip_type", -1)).value_or(BLEChipType::Unknown);
  } catch (const std::invalid_argument&) {
    // a chip type that is no integer counts as unknown
  }
  _chip_type.store(chip);

  const auto info_it = config.find("device_info");
  const ReplayConfig empty = ReplayConfig::object();
  const ReplayConfig& fields = info_it == config.end() || info_it->is_null() ? empty : *info_it;
  // An empty list passes as an empty map, because it has no entries to set.
  if (!fields.is_object() && !fields.empty()) throw std::invalid_argument("device_info is not a map");
  // Starts from a fresh object, so a field the configuration does not name falls back to its
  // default and not to the previous device's value.
  DeviceInfo info;
  for (const auto& [name, value] : fields.items()) {
    try {
      info.set(name, value);
    } catch (const std::invalid_argument&) {
      // an entry that does not suit its field is skipped
    }
  }
  // Taken before the new information replaces it; the change notice at the end compares the two.
  const auto previous = device_info();
  set_device_info(info);

  // Within a stream (a replay's, a configuration recorded by an initialisation while streaming), as live:
  // only the kinds whose configuration changes start afresh.
  if (!st._is_data_transfering.load()) {
    auto& decoder = pipeline_.decoder();
    decoder.clear_frames();
    decoder.drop_imu_aggregate();
    for (int i = 0; i < NOTIFY_KIND_COUNT; ++i) decoder.slot(static_cast<SignalFrameType>(i)).drop_waiting();
  }

  const auto slots_it = config.find("signal_frames");
  // A missing or null list leaves the slots' configurations as they are.
  if (slots_it != config.end() && !slots_it->is_null()) {
    if (!slots_it->is_array()) throw std::invalid_argument("signal_frames is not a list");
    apply_slot_maps(*slots_it);
  }

  _is_initing.store(false);
  _init_completed.store(true);
  st._is_data_transfering.store(true);

  // The first information a context gets has nothing to be compared with and raises no notice. The
  // callback runs on the data loop, so a slow one holds up decoding.
  if (on_device_info_changed && previous) {
    const auto changes = device_info_changes(*previous, info);
    if (!changes.empty()) {
      try {
        on_device_info_changed(changes);
      } catch (const std::exception&) {
        // the notice never fails the import
      }
    }
  }
}

// Each entry is handled on its own: one that fails is logged and skipped, and the following ones
// still apply.
void DeviceHandleDataCtx::apply_slot_maps(const ReplayConfig& slots) {
  for (const auto& slot : slots) {
    try {
      const auto index = slot.is_object() ? config_integer(slot, "type_index", std::nullopt)
                                          : throw std::invalid_argument("slot entry is not a map");
      // Comes before the cast, so that no index outside the slot array is used; an entry for an
      // unknown kind is passed over without a log line.
      if (index < 0 || index >= NOTIFY_KIND_COUNT) continue;
      FrameConfig config = frame_config_from_slot(slot, deviceMac_);
      // The map comes from a file: a slot that would size buffers wildly or divide by zero is refused.
      if (const auto fault = slot_config_fault(static_cast<SignalFrameType>(index), config, MAX_PACKAGE_SAMPLE_COUNT)) {
        _log.w(TAG, fmt::format("Skip invalid replay sensor data config of slot {}: {}", index, *fault));
        continue;
      }
      pipeline_.configure_slot(static_cast<SignalFrameType>(index), std::move(config));
    } catch (const std::exception&) {
      _log.exception(TAG, "Unexpected error loading replay sensor data config");
    }
  }
}

}  // namespace sensor
