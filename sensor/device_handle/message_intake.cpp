// The worker's messages for one device, applied on the link's intake thread: the state machine, the
// battery level, sample batches, errors and device information updates. Application code runs here
// only through onStateChanged; everything else is handed to the callback pools.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/scoped_count.hpp"

namespace sensor::detail {
namespace {

std::optional<DeviceStateEx> state_from_name(const WireRecord& name) {
  if (!name.is_string()) return std::nullopt;
  static constexpr std::pair<std::string_view, DeviceStateEx> NAMES[] = {
      {"Disconnected", DeviceStateEx::Disconnected}, {"Connecting", DeviceStateEx::Connecting},
      {"Connected", DeviceStateEx::Connected},       {"Ready", DeviceStateEx::Ready},
      {"Disconnecting", DeviceStateEx::Disconnecting}};
  const auto& text = name.get_ref<const std::string&>();
  for (const auto& [known, state] : NAMES) {
    if (text == known) return state;
  }
  return std::nullopt;
}

const WireRecord* find_key(const WireRecord& msg, std::string_view key) {
  const auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

// A value inside a log line: texts quoted, True/False, None, numbers as they are.
std::string value_repr(const WireRecord& value) {
  if (value.is_string()) return py_str_repr(value.get_ref<const std::string&>());
  if (value.is_number_float()) return py_float(value.get<double>());
  return result_text(value);
}

std::string map_repr(const WireRecord& map) {
  std::string text = "{";
  for (const auto& [key, value] : map.items()) {
    if (text.size() > 1) text += ", ";
    text += py_str_repr(key) + ": " + value_repr(value);
  }
  return text + "}";
}

// The handle whose onDataCallback this thread is running, if any: its waits for delivered batches
// would wait for themselves.
thread_local const HandleCore* t_delivering_for = nullptr;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void HandleCore::on_worker_message(WireRecord msg) {
  if (!msg.is_object()) throw std::invalid_argument("a worker message must be a map");
  const std::string_view type = record_type(msg);
  if (type == "state_changed") {
    const WireRecord* name = find_key(msg, "state");
    set_device_state(name ? state_from_name(*name).value_or(state()) : state());
  } else if (type == "power_changed") {
    on_power_message(msg);
  } else if (type == "signal_frame") {
    std::vector<FrameTransferView> batches;  // their bytes stay in the message
    const auto data = msg.find("data");
    const WireRecord none;
    try {
      frame_views_from_wire(data == msg.end() ? none : *data, batches);
    } catch (const FrameCodecError& e) {
      log_.e(TAG, fmt::format("Error occurred while processing sensor data: {}", e.what()));
      note_signal_frame();
      return;
    }
    on_worker_batch(batches, stream_generation_in(msg, "stream_generation"));
  } else if (type == "error") {
    const WireRecord* text = find_key(msg, "message");
    std::string message = text ? result_text(*text) : std::string();
    if (const WireRecord* ended = find_key(msg, "stream_ended"); ended && *ended == true) set_data_transfering(false);
    log_.d(TAG, [&] { return fmt::format("onErrorCallback triggered: {} message={}", identity_.mac, message); });
    report_error(std::move(message));
  } else if (type == "device_info_update") {
    on_device_info_message(msg);
  }
  // "chip_type" and every other type change nothing.
}

void HandleCore::on_worker_batch(std::span<const FrameTransferView> batches, std::uint64_t stream_generation) {
  auto copy = take_spare_batch();
  copy->assign(batches);
  // Counted once taken: a waiter that sees the count (a stop's) finds the batch queued. One dropped is not
  // counted, so no wait takes it for delivered.
  if (take_batch(std::move(copy), stream_generation)) arrived_.add(stream_generation);
  note_signal_frame();
}

void HandleCore::set_device_state(DeviceStateEx new_state) {
  if (enter_state(new_state)) announce_state(new_state);
}

bool HandleCore::enter_state(DeviceStateEx new_state) {
  std::lock_guard gate(state_gate_);
  if (state_.load() == new_state) return false;
  if (new_state == DeviceStateEx::Disconnected && is_data_transfering() && auto_reconnect()) {
    // A new interruption of the stream: its recovery gets a fresh allowance of forced link drops.
    if (!resume_pending.exchange(true)) recovery_link_drops_.store(0);
  }
  state_.store(new_state);
  if (new_state == DeviceStateEx::Disconnected) {
    has_inited.store(false);
    // The worker tells of the loss once the stream's last batches are on the data queue, which this news
    // may overtake: they are still delivered.
    if (is_data_transfering()) set_ended_stream({stream_generation_.load(), 0});
    set_data_transfering(false);
  }
  return true;
}

void HandleCore::announce_state(DeviceStateEx new_state) {
  if (const auto fn = on_state_changed.get()) {
    log_.d(TAG, [&] { return fmt::format("onStateChanged triggered: {} state={}", identity_.mac, to_string(new_state)); });
    if (const auto handle = handle_.lock()) {
      try {
        (*fn)(*handle, new_state);
      } catch (...) {
        const std::string text = failure_text(std::current_exception());
        log_.e(TAG, "Error occurred while processing state change: " + text);
        throw std::runtime_error(fmt::format("Set device state {} fail: {}", name(), text));
      }
    }
  }
  if (new_state == DeviceStateEx::Ready) maybe_start_recovery();
}

void HandleCore::report_error(std::string message) {
  if (const auto fn = on_error.get()) {
    submit_callback(callback_pool_, "Error occurred while processing error message",
                    [fn, message = std::move(message)](DeviceHandle& h) { (*fn)(h, message); });
  }
}

void HandleCore::on_worker_lost(const std::string& reason) {
  // The next worker numbers its streams anew. Nothing more comes from this one: a stop's wait for its
  // stream's last batches ends now, telling what came before the count starts anew.
  stream_generation_.store(0);
  {
    const std::lock_guard lock(arrival_mutex_);
    const auto ended = ended_stream();
    lost_stream_arrivals_ = ended.worker == workers_lost() ? arrived_.of(ended.stream.generation) : 0;
    workers_lost_.fetch_add(1);
    arrived_.reset();
  }
  arrival_.notify_all();
  cancel_recovery_stuck_check();
  resume_pending.store(false);
  if (state() == DeviceStateEx::Disconnected) return;
  set_data_transfering(false);  // first: the stream ended with the worker, no recovery is to resume it
  // The intake and a connect the worker's end cut short may both get here: the one that moves the
  // state tells.
  if (!enter_state(DeviceStateEx::Disconnected)) return;
  log_.e(TAG, fmt::format("{}: {} is disconnected", reason, identity_.mac));
  report_error(reason);
  announce_state(DeviceStateEx::Disconnected);
}

void HandleCore::set_data_transfering(bool transferring) {
  if (is_data_transfering_.exchange(transferring) == transferring) return;
  if (!transferring) report_dropped_data();  // the stream's last drops
  log_.d(TAG, [&] {
    return fmt::format("onDataTransferStateChange triggered: {} isTransferring={}", identity_.mac, py_bool(transferring));
  });
  if (const auto fn = on_data_transfer_state_change.get()) {
    submit_callback(callback_pool_, "Error occurred while processing data transfer state change",
                    [fn, transferring](DeviceHandle& h) { (*fn)(h, transferring); });
  }
}

void HandleCore::on_power_message(const WireRecord& msg) {
  int reading = -1;
  if (const WireRecord* power = find_key(msg, "power"); power && power->is_number_integer()) {
    const auto value = power->get<long long>();
    if (value >= 0 && value <= std::numeric_limits<int>::max()) reading = static_cast<int>(value);
  }
  if (reading < 0) {
    log_.d(TAG, "invalid battery reading ignored: " + identity_.mac);
    return;
  }
  // The intake thread is the only writer: a reading inside the band keeps the level steady.
  const int current = power_.load();
  if (current < 0 || std::abs(reading - current) >= POWER_STABLE_BAND) power_.store(reading);
  const int level = power_.load();
  log_.d(TAG, [&] { return fmt::format("onPowerChanged triggered: {} power={}", identity_.mac, level); });
  if (const auto fn = on_power_changed.get()) {
    submit_callback(callback_pool_, "", [fn, level](DeviceHandle& h) { (*fn)(h, level); });
  }
}

void HandleCore::on_device_info_message(const WireRecord& msg) {
  const WireRecord* fields = find_key(msg, "fields");
  if (!fields || !fields->is_object() || fields->empty()) return;
  WireRecord applied = WireRecord::object();
  for (const auto& [name, value] : fields->items()) {
    if (DeviceInfo::has_field(name)) applied[name] = value;
  }
  std::shared_ptr<const DeviceInfo> updated;
  {
    // Read, change and replace as one step: an initialisation may replace the record meanwhile.
    std::lock_guard lock(mutex_);
    if (applied.empty()) {
      if (!device_info_) device_info_ = std::make_shared<const DeviceInfo>();
      return;
    }
    // The record is replaced, never changed: one already handed out keeps its values.
    auto record = std::make_shared<DeviceInfo>(device_info_ ? *device_info_ : DeviceInfo{});
    try {
      record->apply(applied);
    } catch (const std::invalid_argument& e) {
      log_.w(TAG, fmt::format("device_info_update refused: {} {}", identity_.mac, e.what()));
      return;
    }
    device_info_ = updated = std::move(record);
  }
  log_.d(TAG, [&] { return fmt::format("onDeviceInfoUpdate triggered: {} {}", identity_.mac, map_repr(applied)); });
  if (const auto fn = on_device_info_update.get()) {
    submit_callback(callback_pool_, "Error occurred while processing device info update",
                    [fn, info = updated](DeviceHandle& h) { (*fn)(h, *info); });
  }
}

bool HandleCore::take_batch(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation) {
  // What ended a stream of the application's (a stop's answer, the news of a lost link, the answer of a start
  // the worker stopped it for) may overtake its last batches, which the data queue carries: they are
  // delivered whatever began since, and come before any batch of a later stream.
  const auto kind = app_stream_arrived(stream_generation);
  if (kind == AppStreams::Kind::too_old) {
    drop_too_old_batch(std::move(batch), stream_generation);
    return false;
  }
  if (const auto* pause = intake_pause_.load()) (*pause)();
  // A stream that was not the application's as its batch arrived may have become so since (its start
  // confirmed, and stopped or followed by the next start, while this thread ran on): looked up again where
  // it decides. One that was stays so for this batch.
  const auto of_app = [&] { return kind == AppStreams::Kind::app || of_app_stream(stream_generation); };
  if (start_hold_owner_.load() != 0) {
    // Held or passed on under the lock a start's confirmation holds while it hands on what it held: no batch
    // of the stream it makes the application's passes those.
    std::lock_guard lock(start_hold_mutex_);
    if (start_hold_owner_.load() != 0) {  // else the start was decided meanwhile, its batches handed on before this one
      if (of_app()) {
        submit_data(std::move(batch), stream_generation);  // ahead of the held ones, of later streams
      } else if (start_held_.size() < DATA_CALLBACK_QUEUE_MAX) {
        start_held_.push_back({stream_generation, std::move(batch)});
      } else {
        // No callback is behind: the start's answer is. Told with the outcome of the start.
        ++start_hold_overflow_[stream_generation];
        give_back_batch(std::move(batch));
      }
      return true;
    }
  }
  // The flag first: a stop makes its stream the application's before it clears the flag.
  if (!is_data_transfering() && !of_app()) {
    give_back_batch(std::move(batch));
    return false;
  }
  if (stream_generation != 0 && adopt_stream_generation_.load() && adopt_stream_generation_.exchange(false)) {
    stream_generation_.store(stream_generation);
  }
  if (is_stale(stream_generation) && !of_app()) {
    // Late from the queue: an abandoned attempt, a stream the application never had.
    log_.d(TAG, [&] {
      return fmt::format("sample message of abandoned stream generation {} dropped: {}", stream_generation,
                         identity_.mac);
    });
    give_back_batch(std::move(batch));
    return false;
  }
  submit_data(std::move(batch), stream_generation);
  return true;
}

void HandleCore::drop_too_old_batch(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation) {
  give_back_batch(std::move(batch));
  const auto dropped = too_old_drops_.fetch_add(1) + 1;
  const std::string text =
      fmt::format("sample message of stream generation {} dropped: {} or more later streams began before it came "
                  "({} dropped so far)",
                  stream_generation, AppStreams::CAPACITY, dropped);
  log_.w(TAG, fmt::format("{}: {}", identity_.mac, text));
  report_error(text);
}

void HandleCore::end_start_hold(std::string_view why, std::optional<std::uint64_t> operation) {
  std::vector<HeldBatch> dropped;
  std::uint64_t overflow = 0;
  {
    std::lock_guard lock(start_hold_mutex_);
    const auto owner = start_hold_owner_.load();
    if (owner == 0 || (operation && *operation != owner)) return;
    start_hold_owner_.store(0);
    dropped.swap(start_held_);
    for (const auto& [generation, count] : std::exchange(start_hold_overflow_, {})) overflow += count;
  }
  for (auto& held : dropped) give_back_batch(std::move(held.batch));
  if (const auto total = dropped.size() + overflow; total > 0) {
    log_.w(TAG, fmt::format("start of {} {}: {} sample message(s) of its stream dropped", identity_.mac, why, total));
  }
}

void HandleCore::submit_data(std::unique_ptr<FrameTransferBatch> batch, std::uint64_t stream_generation) {
  note_app_stream(stream_generation);
  auto fn = on_data.get();
  if (!fn || handle_.expired()) return give_back_batch(std::move(batch));
  // Decoded on the data thread, so the intake that carries every device stays light.
  DataJob job{handle_, this, std::move(batch), std::move(fn)};
  // A full queue waits for room while a replay holds back-pressure on, and drops the message otherwise.
  const auto outcome = replay_backpressure_.load()
                           ? data_pool_.submit_waiting(std::move(job), [this] { return replay_backpressure_.load(); })
                           : data_pool_.submit(std::move(job));
  if (outcome == Submitted::queued) data_msgs_queued_.fetch_add(1);
  note_submitted(outcome);
}

void DataJob::operator()() {
  if (const auto owner = handle.lock()) core->run_data_job(*this, *owner);
}

void HandleCore::run_data_job(DataJob& job, DeviceHandle& handle) {
  struct Delivering {
    explicit Delivering(const HandleCore* core) { t_delivering_for = core; }
    ~Delivering() { t_delivering_for = nullptr; }
  } const delivering(this);
  try {
    auto& frames = delivered_frames_.fill(*job.batch);
    // Decoded, the copy is spent: back before the callback, so the intake's next message finds it.
    give_back_batch(std::move(job.batch));
    if (job.callback && !frames.empty()) (*job.callback)(handle, frames);
  } catch (...) {
    if (job.callback) {
      log_.e(TAG,
             fmt::format("Error occurred while processing sensor data: {}", failure_text(std::current_exception())));
    }
  }
  if (!job.callback) return;  // the thread's head start, no message
  data_msgs_done_.fetch_add(1);
  wake_count_waiters();
}

std::unique_ptr<FrameTransferBatch> HandleCore::take_spare_batch() {
  {
    std::lock_guard lock(spare_batches_mutex_);
    if (!spare_batches_.empty()) {
      auto batch = std::move(spare_batches_.back());
      spare_batches_.pop_back();
      return batch;
    }
  }
  return std::make_unique<FrameTransferBatch>();
}

void HandleCore::give_back_batch(std::unique_ptr<FrameTransferBatch> batch) {
  std::lock_guard lock(spare_batches_mutex_);
  if (batch && spare_batches_.size() < SPARE_BATCHES) spare_batches_.push_back(std::move(batch));
}

void HandleCore::note_submitted(Submitted outcome) {
  switch (outcome) {
    case Submitted::queued:
      break;
    case Submitted::closed:
      log_.e(TAG, "Error occurred while submitting callback: the handle's callback executor is shut down");
      break;
    case Submitted::full:
      note_dropped_data();
      break;
  }
}

void HandleCore::ready_data_thread() {
  data_pool_.start_threads();
  const auto info = device_info();
  const auto init_args = last_init_args();
  if (!info || !init_args || init_args->first < 1) return;
  const int channels = std::max({info->EmgChannelCount, info->EegChannelCount, info->EcgChannelCount,
                                 info->PpgChannelCount, info->ImuChannelCount, info->BrthChannelCount});
  // A batch's channel mask holds 64 channels: a larger count in the device information is no shape.
  if (channels < 1 || channels > 64 || data_thread_prepared_.exchange(true)) return;
  // Only a head start: what fails here, the stream's own batches report as they come.
  try {
    SignalFrame batch;
    batch._deviceMac = identity_.mac;
    batch._channelCount = channels;
    batch._channelSamples.assign(static_cast<std::size_t>(channels),
                                 SignalFrame::Channel(static_cast<std::size_t>(init_args->first)));
    // Encoded here, so that the data thread's memory grows only by what its own decoding keeps using.
    const WireRecord wire = frames_to_wire({&batch, 1});
    std::vector<FrameTransferView> views;
    frame_views_from_wire(wire, views);
    auto copy = take_spare_batch();
    copy->assign(views);
    data_pool_.submit(DataJob{handle_, this, std::move(copy), nullptr});
  } catch (const std::exception&) {
  }
}

void HandleCore::note_signal_frame() {
  received_signal_frame_msgs.fetch_add(1);
  wake_count_waiters();
}

void HandleCore::wake_count_waiters() {
  // The counters and the waiters' count are sequentially consistent: a waiter that registered after this
  // load sees the new count.
  if (arrival_waiters_.load() == 0) return;
  { const std::lock_guard lock(arrival_mutex_); }  // a waiter between its check and its sleep finishes it first
  arrival_.notify_all();
}

HandleCore::Progress HandleCore::wait_while_moving(const std::function<std::uint64_t()>& count, std::uint64_t target,
                                                   Duration stall, std::uint64_t worker, std::uint64_t& seen) {
  // Registered before the first look at the count: a change made after it always wakes this wait.
  const ScopedCount registered(arrival_waiters_);
  std::unique_lock lock(arrival_mutex_);
  const auto lost = [&] { return workers_lost_.load() != worker; };
  const auto over = [&] { return lost() || arrival_ended_; };
  seen = count();
  auto deadline = std::chrono::steady_clock::now() + stall;
  for (;;) {
    if (seen >= target) return Progress::reached;
    if (lost()) return Progress::worker_lost;
    if (arrival_ended_) return Progress::handle_ended;
    if (!arrival_.wait_until(lock, deadline, [&] { return over() || count() != seen; })) return Progress::stalled;
    if (over()) continue;
    seen = count();
    deadline = std::chrono::steady_clock::now() + stall;
  }
}

HandleCore::Awaited HandleCore::awaited_here() const {
  return t_delivering_for == this ? Awaited::arrivals : Awaited::deliveries;
}

bool HandleCore::deliver_arrivals(std::string_view what, const std::function<std::uint64_t()>& arrived,
                                  std::uint64_t expected, Duration stall, Awaited awaited, std::uint64_t worker) {
  // Why a wait ended short, told after what is missing; the handle's end tells its own drops.
  const auto cause = [&](Progress progress, std::string_view none_moved) -> std::optional<std::string> {
    switch (progress) {
      case Progress::reached:
      case Progress::handle_ended:
        return std::nullopt;
      case Progress::stalled:
        return fmt::format(", {} in the last {:.1f}s", none_moved, std::chrono::duration<double>(stall).count());
      case Progress::worker_lost:
        return fmt::format(" ({})", WorkerLink::WORKER_GONE);
    }
    return std::nullopt;
  };
  const auto missing = [&](const std::string& text) {
    log_.e(TAG, fmt::format("{}: {}", identity_.mac, text));
    report_error(text);
    return false;
  };
  std::uint64_t seen = 0;
  const auto arrivals = wait_while_moving(arrived, expected, stall, worker, seen);
  if (arrivals != Progress::reached) {
    const auto why = cause(arrivals, "none");
    if (!why) return false;
    return missing(
        fmt::format("{}: {} sample message(s) published but only {} arrived{}", what, expected, seen, *why));
  }
  // Inside onDataCallback, the batches behind the running one follow it once it returns.
  if (awaited == Awaited::arrivals) return true;
  // Each message that arrived is queued for the data thread by now (or was not for the callback at all).
  const auto queued = data_msgs_queued();
  const auto deliveries = wait_while_moving([this] { return data_msgs_done(); }, queued, stall, worker, seen);
  if (deliveries != Progress::reached) {
    const auto why = cause(deliveries, "none taken");
    if (!why) return false;
    return missing(fmt::format("{}: {} sample message(s) still wait for onDataCallback{}", what,
                               queued - std::min(queued, seen), *why));
  }
  return true;
}

HandleCore::EndedStream HandleCore::ended_stream() const {
  const std::lock_guard lock(ended_mutex_);
  return ended_;
}

void HandleCore::set_ended_stream(StreamEnd ended) {
  note_app_stream(ended.generation);
  const std::lock_guard lock(ended_mutex_);
  ended_ = {ended, workers_lost()};
}

bool HandleCore::of_app_stream(std::uint64_t generation) const {
  const std::lock_guard lock(app_streams_mutex_);
  return app_streams_.holds(workers_lost(), generation);
}

void HandleCore::note_app_stream(std::uint64_t generation) {
  const std::lock_guard lock(app_streams_mutex_);
  app_streams_.add(workers_lost(), generation);
}

AppStreams::Kind HandleCore::app_stream_arrived(std::uint64_t generation) {
  const std::lock_guard lock(app_streams_mutex_);
  return app_streams_.arrived(workers_lost(), generation);
}

bool HandleCore::deliver_stream_end(std::string_view what, Awaited awaited) {
  const EndedStream ended = ended_stream();
  const auto expected = ended.stream.generation == 0 ? 0 : ended.stream.published;
  // Read under arrival_mutex_, as the loss of the stream's worker is: its count then, once it is lost.
  const auto arrived = [this, ended] {
    return workers_lost() == ended.worker ? arrived_.of(ended.stream.generation) : lost_stream_arrivals_;
  };
  return deliver_arrivals(what, arrived, expected, timings_.stream_end_stall, awaited, ended.worker);
}

void HandleCore::after_stream_end_delivered(std::string_view what, Awaited awaited, std::function<void()> then) {
  auto job = [self = shared_from_this(), what = std::string(what), awaited, then]() {
    self->deliver_stream_end(what, awaited);
    then();
  };
  if (callback_pool_.submit(std::move(job)) != Submitted::queued) then();
}

void HandleCore::drop_queued_data() {
  std::uint64_t dropped = 0;
  for (auto& job : data_pool_.take_queued()) {
    if (job.callback) ++dropped;
    give_back_batch(std::move(job.batch));
  }
  if (dropped == 0) return;
  data_msgs_done_.fetch_add(dropped);
  wake_count_waiters();
  const std::string text =
      fmt::format("the handle ended: {} sample message(s) that waited for onDataCallback dropped", dropped);
  log_.w(TAG, fmt::format("{}: {}", identity_.mac, text));
  report_error(text);
}

void HandleCore::note_dropped_data() {
  const auto dropped = dropped_data_msgs.fetch_add(1) + 1;
  std::lock_guard lock(drop_mutex_);
  ++unreported_drops_;
  if (!data_drop_throttle_.admit(monotonic_seconds())) return;
  log_.w(TAG, fmt::format("onDataCallback falls behind: sample message dropped for {} ({} dropped so far)",
                          identity_.mac, dropped));
  report_dropped_data_locked();
}

void HandleCore::report_dropped_data() {
  std::lock_guard lock(drop_mutex_);
  report_dropped_data_locked();
}

void HandleCore::report_dropped_data_locked() {
  if (unreported_drops_ == 0) return;
  report_error(fmt::format("onDataCallback falls behind: {} sample message(s) dropped", std::exchange(unreported_drops_, 0)));
}

void HandleCore::set_replay_backpressure(bool on) {
  replay_backpressure_.store(on);
  if (!on) data_pool_.wake_waiting();
}

}  // namespace sensor::detail
