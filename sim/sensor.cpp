/*
 * Simulates one sensor on the radio loop. A link attaches, switches notifications and writes
 * commands; write() answers through timers, and configuration commands change state_, the working
 * copy of the profile. While streaming, a tick or advance() moves clock_ on and pump() turns due
 * packets into notifications, with the configured faults worked in. Connection, stream and fault
 * state belong to the radio loop, so the test controls reach them through call(). epoch_ changes
 * with every attach and detach, which voids timers started for an earlier link.
 */
#include "sim/sensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sim/framing.hpp"

namespace sim {

namespace {

constexpr std::string_view kTag = "SimSensor";
constexpr std::size_t kCommandLogLimit = 4096;  // received_commands() keeps the latest ones

struct KindBit {
  std::uint32_t subscription;
  std::uint32_t feature;
  StreamKind kind;
};

// A subscription bit may map to several streams: PPG stands here twice and starts both ppg and
// spo2.
constexpr KindBit kKindBits[] = {
    {subscription::EMG_RAW, feature::EMG, StreamKind::emg},
    {subscription::GEST, feature::GEST, StreamKind::gesture},
    {subscription::EEG, feature::EEG, StreamKind::eeg},
    {subscription::ECG, feature::ECG, StreamKind::ecg},
    {subscription::IMPEDANCE, feature::IMPEDANCE, StreamKind::impedance},
    {subscription::BRTH, feature::BRTH, StreamKind::breath},
    {subscription::IMU, feature::IMU, StreamKind::imu},
    {subscription::EULERANGLE, feature::EULER, StreamKind::euler},
    {subscription::QUATERNION, feature::QUAT, StreamKind::quaternion},
    {subscription::ACCELERATE, feature::ACC, StreamKind::acc},
    {subscription::GYROSCOPE, feature::GYRO, StreamKind::gyro},
    {subscription::PPG, feature::PPG, StreamKind::ppg},
    {subscription::PPG, feature::PPG, StreamKind::spo2},
    {subscription::MAG_ANGLE, feature::MAGANG, StreamKind::mag_angle},
};

// The characters alone, with neither a terminator nor a length in front.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The feature a configuration command needs; 0 for commands every sensor answers.
std::uint32_t feature_of(std::uint8_t command) {
  // answer() refuses the commands listed here with NOT_SUPPORT when the sensor lacks the feature,
  // before it looks at the body.
  switch (command) {
    case cmd::GET_EMG_RAWDATA_CAP:
    case cmd::SET_EMG_RAWDATA_CONFIG:
    case cmd::GET_EMG_RAWDATA_CONFIG:
      return feature::EMG;
    case cmd::GET_EEG_CONFIG:
    case cmd::SET_EEG_CONFIG:
    case cmd::GET_EEG_CAP:
      return feature::EEG;
    case cmd::GET_ECG_CONFIG:
    case cmd::SET_ECG_CONFIG:
    case cmd::GET_ECG_CAP:
      return feature::ECG;
    case cmd::GET_IMU_CAP:
    case cmd::GET_IMU_CONFIG:
    case cmd::SET_IMU_CONFIG:
      return feature::IMU;
    case cmd::GET_BRT_CONFIG:
      return feature::BRTH;
    case cmd::GET_PPG_CONFIG:
    case cmd::SET_PPG_CONFIG:
      return feature::PPG;
    default:
      return 0;
  }
}

}  // namespace

// state_ is copied from profile_, so profile_ must stay declared before it in the class. The fault
// generator gets a seed derived from, but different to, that of the signal source; the same seed
// therefore repeats both the signal and the fault draws.
SimSensor::SimSensor(Profile profile, std::uint64_t seed, std::shared_ptr<sensor::EventLoop> radio, Pacing pacing,
                     Timings timings, Faults faults)
    : profile_(std::move(profile)),
      source_(seed),
      radio_(std::move(radio)),
      pacing_(pacing),
      timings_(timings),
      state_(profile_),
      faults_(std::move(faults)),
      rng_(seed ^ 0x5EED5EED5EEDULL) {
  profile_.mac_bytes();  // a malformed MAC fails here, not at the first scan
  if (const auto reason = unusable_fault(faults_, profile_)) throw std::invalid_argument(*reason);
}

template <class F>
auto SimSensor::call(F fn) const {
  using R = std::invoke_result_t<F>;
  // On the loop thread the function runs at once: posting it and waiting would block the very
  // thread that has to run it.
  if (radio_->in_loop_thread()) return fn();
  // A packaged_task cannot be copied, so the posted handler holds it through a shared pointer. An
  // exception thrown by fn travels through the future and comes out of get() in the caller's
  // thread.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  if (!radio_->post([task] { (*task)(); })) throw std::runtime_error("sim radio loop closed");
  // Giving up does not withdraw the posted task; it may still run later.
  if (result.wait_for(timings_.radio_call_bound) != std::future_status::ready)
    throw std::runtime_error("sim radio loop did not answer");
  return result.get();
}

// ---- test controls

void SimSensor::advance(std::chrono::nanoseconds by) {
  if (pacing_ != Pacing::manual) throw std::logic_error("advance() needs manual pacing");
  call([this, by] {
    clock_ += by;
    if (streaming_) pump(clock_);
  });
}

void SimSensor::drop_link() {
  call([this] { drop_link_now(); });
}

void SimSensor::flush() {
  // The copied pointer keeps the link alive during the wait, even if the sensor drops it
  // meanwhile. Without a link there is nothing to wait for.
  const auto link = call([this] { return link_; });
  if (!link) return;
  auto reached = std::make_shared<std::promise<void>>();
  auto done = reached->get_future();
  // Behind everything the link carried before; a released client runs nothing more, and the dropped
  // promise ends the wait as well.
  link->deliver([reached](LinkEnd&) { reached->set_value(); });
  if (done.wait_for(timings_.radio_call_bound) != std::future_status::ready)
    throw std::runtime_error("sim link did not deliver what was sent");
}

// Returns the first reason why these faults cannot be played on this profile, or nothing. Each
// text starts with the key concerned, so the scenario reader can put its path in front; the
// constructor and set_faults() throw it as it is.
std::optional<std::string> unusable_fault(const Faults& faults, const Profile& profile) {
  if (const auto& answer = faults.notify_switch;
      answer && answer->mode != ReplyMode::late && answer->mode != ReplyMode::missing && answer->mode != ReplyMode::lost)
    return "notify_switch: a notification switch is answered late, not at all (missing) or not made (lost)";
  // The remaining rules concern checksums, which universal frames carry for packets and responses
  // alike.
  if (profile.family != ChipFamily::QRV) return std::nullopt;
  if (!faults.packets.bad_checksum.empty() && !profile.has(feature::CONCAT_BLE))
    return "bad_checksum: without concatenated frames a QRV sensor sends each packet alone, with no checksum";
  for (const auto& [command, fault] : faults.replies) {
    if (fault.mode == ReplyMode::bad_checksum)
      return fmt::format("replies.{}: a QRV sensor's response is a notification without a checksum", command);
  }
  return std::nullopt;
}

void SimSensor::set_faults(Faults faults) {
  if (const auto reason = unusable_fault(faults, profile_)) throw std::invalid_argument(*reason);
  // Usage counters start over with the new faults, while the number of connections carries on. A
  // time-based link loss is armed only in attach(), so a new one waits for the next connection; a
  // packet-based one is tested at the next send.
  call([this, f = std::move(faults)]() mutable {
    faults_ = std::move(f);
    reply_faults_used_.clear();
    notify_faults_used_ = 0;
  });
}

void SimSensor::update_connection_parameters(duver::ConnectionParameters params) {
  call([this, params] {
    if (link_) link_->parameters_updated(params);
  });
}

void SimSensor::stamp_sends(std::shared_ptr<SendStamps> table, std::size_t slot) {
  // A null table switches the recording off.
  call([this, table = std::move(table), slot]() mutable {
    send_stamps_ = std::move(table);
    send_stamp_slot_ = slot;
  });
}

bool SimSensor::connected() const {
  return call([this] { return link_ != nullptr; });
}
bool SimSensor::streaming() const {
  return call([this] { return streaming_; });
}
std::uint32_t SimSensor::subscription() const {
  return call([this] { return subscription_; });
}
std::vector<Bytes> SimSensor::received_commands() const {
  return call([this] { return commands_; });
}
// Counts packets produced, including those a fault then drops, and keeps adding up across links
// and stream restarts.
std::uint64_t SimSensor::packets_sent(StreamKind kind) const {
  return call([this, kind] {
    auto it = packets_sent_.find(kind);
    return it == packets_sent_.end() ? std::uint64_t{0} : it->second;
  });
}
// Computed from the present configuration. A stream already running keeps the layout it was
// started with, so the two can differ after a configuration command.
StreamLayout SimSensor::layout(StreamKind kind) const {
  return call([this, kind] { return stream_layout(kind, state_); });
}
Profile SimSensor::state() const {
  return call([this] { return state_; });
}

// ---- radio side

bool SimSensor::advertising() const { return faults_.advertising && !link_; }

SimSensor::Attach SimSensor::attach(const std::shared_ptr<Link>& link) {
  // The order decides the outcome: a hang hides everything else, and a used-up limit is reported
  // even while another link is attached. Only accepted attempts count, so with a limit of 2 the
  // third one finds the sensor unreachable.
  if (faults_.connect_hangs) return Attach::hangs;
  if (faults_.connect_limit && connections_ >= *faults_.connect_limit) return Attach::unreachable;
  if (link_) return Attach::busy;
  ++connections_;
  link_ = link;
  // Has to come before after() below, which remembers the current epoch; a timer set earlier would
  // count as belonging to the previous link and do nothing.
  ++epoch_;
  packets_on_link_ = 0;
  if (faults_.link_loss_after && link_may_be_lost())
    after(*faults_.link_loss_after, [](SimSensor& s) { s.drop_link_now(); });
  return Attach::accepted;
}

void SimSensor::detach(const std::shared_ptr<Link>& link) {
  // A link that is no longer the current one must not tear down its successor.
  if (!link_ || link_ != link) return;
  stop_streaming();
  link_.reset();
  // Replies and link losses still pending for this link are dropped when their timers fire.
  // Notification switches and the subscription go with the link, whereas the configuration in
  // state_ stays.
  ++epoch_;
  notify_on_.clear();
  subscription_ = 0;
}

// Compares the number of the current connection: with link_losses at 1 the first connection may be
// lost and the second stays up. Without the key, any connection may be lost.
bool SimSensor::link_may_be_lost() const { return !faults_.link_losses || connections_ <= *faults_.link_losses; }

void SimSensor::drop_link_now() {
  if (!link_) return;
  // detach() takes a reference and resets link_, so it needs this separate copy, which also keeps
  // the link alive for close(). Detaching first means that a detach() caused by closing finds
  // nothing left to do.
  auto link = link_;
  detach(link);
  link->close();
}

bool SimSensor::set_notify(const std::shared_ptr<Link>& link, std::string_view char_uuid, bool on) {
  if (link != link_ || faults_.refuse_notify) return false;
  const bool known = char_uuid == data_char(profile_.family) || char_uuid == response_char(profile_.family);
  if (!known) return false;
  if (on)
    notify_on_.emplace(char_uuid);
  else if (auto it = notify_on_.find(char_uuid); it != notify_on_.end())
    notify_on_.erase(it);
  // Either characteristic ends up here, but only the data characteristic affects whether the
  // sensor streams.
  update_streaming();
  return true;
}

SimSensor::NotifySwitch SimSensor::switch_notify(const std::shared_ptr<Link>& link, std::string_view char_uuid, bool on) {
  const ReplyFault* fault = nullptr;
  // Switching the response characteristic does not use up the fault. On and off both count towards
  // its times.
  if (faults_.notify_switch && char_uuid == data_char(profile_.family))
    fault = spend(*faults_.notify_switch, notify_faults_used_);
  if (!fault) return {set_notify(link, char_uuid, on), std::nullopt};
  // A lost switch reports success without being made, because the || skips set_notify(). Otherwise
  // the switch is made and the fault goes back to the caller along with the result.
  return {fault->mode == ReplyMode::lost || set_notify(link, char_uuid, on), *fault};
}

bool SimSensor::write(const std::shared_ptr<Link>& link, Bytes frame) {
  if (link != link_) return false;
  if (frame.empty()) return true;
  // Forgets the oldest entry once 4096 are held, so a long run does not grow without bound.
  if (commands_.size() >= kCommandLogLimit) commands_.erase(commands_.begin());
  commands_.push_back(frame);
  const std::uint8_t command = frame[0];
  // A view into the local frame, valid only during this call; the delayed reply therefore carries
  // its own data.
  const std::span<const std::uint8_t> body(frame.data() + 1, frame.size() - 1);

  // No reply goes out for these: the link simply drops after the usual latency. Faults and
  // configured replies are not consulted.
  if (command == cmd::POWEROFF || command == cmd::SYSTEM_RESET) {
    after(timings_.reply_latency, [](SimSensor& s) { s.drop_link_now(); });
    return true;
  }
  if (command == cmd::GET_BATTERY_LEVEL && faults_.half_dead) return true;

  // Has to be settled before answer(), which applies configuration commands: a lost command must
  // leave the sensor unchanged. The fault is spent last in the condition, so other modes are not
  // counted here and again below.
  if (const auto it = faults_.replies.find(command);
      it != faults_.replies.end() && it->second.mode == ReplyMode::lost && spend_reply_fault(command)) {
    return true;
  }
  std::optional<Reply> reply = answer(command, body);
  // A configured reply replaces only the answer; a configuration command has already taken effect
  // by now.
  if (auto it = state_.replies.find(command); it != state_.replies.end()) reply = it->second;
  if (!reply) return true;

  auto delay = timings_.reply_latency;
  bool short_frame = false;
  bool bad_checksum = false;
  // These faults touch only the response. With "missing", for example, a new configuration is in
  // force although the client hears nothing.
  if (const ReplyFault* f = spend_reply_fault(command)) {
    switch (f->mode) {
      case ReplyMode::missing:
      case ReplyMode::lost:
        return true;
      case ReplyMode::late:
        // Every reply has a timer of its own, so later commands may be answered before a late one.
        delay += f->delay;
        break;
      case ReplyMode::not_support:
        reply = Reply{response::NOT_SUPPORT, {}};
        break;
      case ReplyMode::wrong_length:
        // Off by one byte either way: an empty reply gains a byte, any other loses its last, so a
        // 12-byte PPG configuration arrives with 11.
        if (reply->data.empty())
          reply->data.push_back(0);
        else
          reply->data.pop_back();
        break;
      case ReplyMode::short_frame:
        short_frame = true;
        break;
      case ReplyMode::bad_checksum:
        bad_checksum = true;
        break;
    }
  }
  after(delay, [command, r = std::move(*reply), short_frame, bad_checksum](SimSensor& s) {
    s.send_reply(command, r, short_frame, bad_checksum);
  });
  return true;
}

const ReplyFault* SimSensor::spend_reply_fault(std::uint8_t command) {
  const auto it = faults_.replies.find(command);
  // The counter for a command starts at 0 on first use. The returned pointer refers into faults_
  // and holds only until set_faults() replaces them.
  return it == faults_.replies.end() ? nullptr : spend(it->second, reply_faults_used_[command]);
}

const ReplyFault* SimSensor::spend(const ReplyFault& fault, int& used) {
  // With times at 2 the first two calls return the fault and the third returns null. A negative
  // value is never used up.
  if (fault.times >= 0 && used >= fault.times) return nullptr;
  ++used;
  return &fault;
}

// Answers the commands that only read, from the profile alone and without a feature check; that
// check lies in answer(). The scenario reader uses the same function to find the longest reply. No
// value means that the command is not a read.
std::optional<Reply> read_reply(const Profile& profile, std::uint8_t command) {
  Reply ok;
  // An alias of the reply's data, so whatever is written through d or w is part of the returned
  // reply.
  Bytes& d = ok.data;
  ByteWriter w(d);
  switch (command) {
    case cmd::GET_PROTOCOL_VERSION:
      d = text(profile.protocol_version);
      return ok;
    case cmd::GET_FEATURE_MAP:
      w.le(profile.features);
      return ok;
    case cmd::GET_DEVICE_NAME:
      d = text(profile.name);
      return ok;
    case cmd::GET_MODEL_NUMBER:
      d = text(profile.model);
      return ok;
    case cmd::GET_SERIAL_NUMBER:
      d = text(profile.serial);
      return ok;
    case cmd::GET_HW_REVISION:
      d = {profile.hardware[0], profile.hardware[1]};
      return ok;
    case cmd::GET_FW_REVISION:
      d = text(profile.firmware);
      return ok;
    case cmd::GET_MANUFACTURER_NAME:
      d = text(profile.manufacturer);
      return ok;
    case cmd::GET_BOOTLOADER_VERSION:
      d = text(profile.bootloader);
      return ok;
    case cmd::GET_BATTERY_LEVEL:
      d = {profile.battery};
      return ok;
    case cmd::GET_TEMPERATURE:
      d = {profile.temperature};
      return ok;
    case cmd::GET_FIRMWARE_FILTER_SWITCH:
      d = {profile.filter_switch};
      return ok;
    case cmd::GET_EMG_RAWDATA_CAP:
      d = profile.emg_cap.encode();
      return ok;
    case cmd::GET_EMG_RAWDATA_CONFIG:
      d = profile.emg.encode();
      return ok;
    case cmd::GET_EEG_CONFIG:
      d = profile.eeg.encode();
      return ok;
    case cmd::GET_EEG_CAP:
      d = profile.eeg_cap.encode();
      return ok;
    case cmd::GET_ECG_CONFIG:
      d = profile.ecg.encode();
      return ok;
    case cmd::GET_ECG_CAP:
      d = profile.ecg_cap.encode();
      return ok;
    case cmd::GET_IMU_CAP:
      d = profile.imu_cap.encode();
      return ok;
    case cmd::GET_IMU_CONFIG:
      d = profile.imu.encode();
      return ok;
    case cmd::GET_BRT_CONFIG:
      d = profile.brth.encode();
      return ok;
    case cmd::GET_PPG_CONFIG:
      d = profile.ppg.encode();
      return ok;
    default:
      return std::nullopt;
  }
}

std::optional<Reply> SimSensor::answer(std::uint8_t command, std::span<const std::uint8_t> body) {
  const std::uint32_t needs = feature_of(command);
  if (needs != 0 && !state_.has(needs)) return Reply{response::NOT_SUPPORT, {}};
  // Reads come from state_, so a GET after an accepted SET reports the new values. Whatever is not
  // a read falls through to configure(), which answers unknown commands with NOT_SUPPORT.
  if (auto reply = read_reply(state_, command)) return reply;
  return configure(command, body);
}

// Commands that change the sensor: a body of the wrong size is refused with BAD_PARAM.
std::optional<Reply> SimSensor::configure(std::uint8_t command, std::span<const std::uint8_t> body) {
  auto need = [&](std::size_t n) { return body.size() == n; };
  const Reply ok;
  const Reply bad{response::BAD_PARAM, {}};
  // A configuration the sensor could not stream is refused and leaves the state as it was.
  auto adopt = [&](const std::function<void(Profile&)>& change, std::initializer_list<StreamKind> kinds) {
    // The change is tried on a copy, and state_ is replaced only when every affected stream can
    // still be built from it.
    Profile candidate = state_;
    change(candidate);
    for (StreamKind k : kinds)
      if (!can_stream(k, candidate)) return bad;
    state_ = std::move(candidate);
    return ok;
  };
  switch (command) {
    case cmd::SET_DATA_NOTIF_SWITCH:
      if (!need(4)) return bad;
      // Takes effect at once: streams are added or removed before the reply is sent.
      subscription_ = ByteReader(body).le<std::uint32_t>();
      update_streaming();
      return ok;
    case cmd::SET_EMG_RAWDATA_CONFIG:
      // Accepted, but the packets keep the layout the sensor reports: the kit decodes by that.
      return need(6) ? ok : bad;
    case cmd::SET_EEG_CONFIG:
      // Checking the size first yields a BAD_PARAM reply; decode() itself would throw on a wrong
      // length.
      if (!need(20)) return bad;
      return adopt([&](Profile& c) { c.eeg = EegConfig::decode(body); }, {StreamKind::eeg});
    case cmd::SET_ECG_CONFIG:
      if (!need(14)) return bad;
      return adopt([&](Profile& c) { c.ecg = ChannelConfig::decode(body); }, {StreamKind::ecg});
    case cmd::SET_IMU_CONFIG:
      if (!need(7)) return bad;
      return adopt([&](Profile& c) { c.imu.apply_written(body); }, {StreamKind::imu});
    case cmd::SET_PPG_CONFIG:
      if (!need(12)) return bad;
      // One configuration serves both the ppg and the spo2 stream, so both have to remain
      // possible.
      return adopt([&](Profile& c) { c.ppg = PpgConfig::decode(body); }, {StreamKind::ppg, StreamKind::spo2});
    case cmd::SET_FIRMWARE_FILTER_SWITCH:
      if (!need(1)) return bad;
      // Kept so that GET_FIRMWARE_FILTER_SWITCH reads it back; the packets do not depend on it
      // here.
      state_.filter_switch = body[0];
      return ok;
    case cmd::SET_LOG_LEVEL:
    case cmd::MOTOR_CONTROL:
    case cmd::LED_CONTROL_TEST:
    case cmd::PACKAGE_ID_CONTROL:
    case cmd::SET_FUNCTION_SWITCH:
      // Only the size is checked; the value is not stored.
      return need(1) ? ok : bad;
    case cmd::SET_TAVELO_STATUS:
    case cmd::SET_APP_REMOTE_CMD:
      // These report a status byte; the kit counts empty data as a failure.
      if (!need(1)) return bad;
      return Reply{response::SUCCESS, {0x00}};
    default:
      return Reply{response::NOT_SUPPORT, {}};
  }
}

// A packet must fit one frame (255 bytes) and carry samples at a positive rate.
bool SimSensor::can_stream(StreamKind kind, const Profile& candidate) const {
  try {
    const auto layout = stream_layout(kind, candidate);
    // Written as a negated comparison so that a rate that is not a number is refused too.
    if (layout.samples_per_packet <= 0 || !(layout.rate_hz > 0.0)) return false;
    // Builds a trial packet to learn its real size; a layout that cannot be built throws and
    // counts as not streamable.
    return build_packet(layout, source_, 0, 0).size() <= 255;
  } catch (const std::exception&) {
    return false;
  }
}

// A notification carries at most ATT MTU - 3 bytes; the rest is cut off, as on air.
void SimSensor::notify(std::string_view char_uuid, std::vector<Bytes> notes) {
  // An MTU of 23 leaves 20 bytes. link_ must be set, which both callers check beforehand.
  const auto max_len = static_cast<std::size_t>(link_->mtu() - 3);
  for (auto& n : notes)
    if (n.size() > max_len) n.resize(max_len);
  link_->notify(std::string(char_uuid), std::move(notes));
}

void SimSensor::send_reply(std::uint8_t command, Reply reply, bool short_frame, bool bad_checksum) {
  if (!link_) return;
  // A short frame stops after the response code, without the command byte that tells the client
  // what is being answered.
  Bytes frame{reply.code};
  if (!short_frame) {
    frame.push_back(command);
    frame.insert(frame.end(), reply.data.begin(), reply.data.end());
  }
  const auto response_uuid = response_char(profile_.family);
  // Tested when the reply is due, not when the command was written, so switching the notifications
  // off in between silences it.
  if (!notify_on_.contains(response_uuid)) return;  // nobody listens: a sensor drops it
  if (profile_.family == ChipFamily::QRV) {
    notify(response_uuid, {std::move(frame)});
    return;
  }
  // Response code and command byte count towards the 255, which leaves 253 bytes of data.
  if (frame.size() > 255) frame.resize(255);  // one universal frame is all a response gets
  Bytes framed = universal_frame(kResponseFrame, frame);
  // Inverting all bits changes the last byte whatever its value, so the checksum is sure to be
  // wrong.
  if (bad_checksum) framed.back() ^= 0xFF;
  notify(response_uuid, cut_notifications(framed, static_cast<std::size_t>(link_->mtu() - 3)));
}

void SimSensor::after(std::chrono::milliseconds delay, std::function<void(SimSensor&)> fn) {
  auto timer = std::make_shared<asio::steady_timer>(radio_->context(), delay);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  // It holds the sensor only weakly, so a pending action does not prolong its life, and the
  // remembered epoch stops it from acting on a later link.
  timer->async_wait([timer, weak = weak_from_this(), epoch = epoch_, fn = std::move(fn)](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->epoch_ != epoch) return;
    fn(*self);
  });
}

// ---- streams

std::set<StreamKind> SimSensor::subscribed_kinds() const {
  std::set<StreamKind> kinds;
  for (const auto& kb : kKindBits)
    if ((subscription_ & kb.subscription) && state_.has(kb.feature)) kinds.insert(kb.kind);
  return kinds;
}

void SimSensor::update_streaming() {
  // Recomputed from scratch on every call, so it can follow any change of link, notifications or
  // subscription.
  const bool data_on = link_ && notify_on_.contains(data_char(profile_.family));
  // QRV streams while its data notifications are on; RFSTAR while its subscription is not empty.
  const bool want = data_on && (profile_.family == ChipFamily::QRV || subscription_ != 0);
  if (!want) {
    stop_streaming();
    return;
  }
  // Only a fresh start resets the clock and the queue. A changed subscription leaves running
  // streams with their numbering.
  if (!streaming_) {
    streaming_ = true;
    streams_.clear();
    outgoing_.clear();
    clock_ = std::chrono::nanoseconds{0};
    stream_start_ = std::chrono::steady_clock::now();
    if (pacing_ == Pacing::realtime) schedule_tick();
  }
  // The set may be empty on a QRV sensor, which then ticks without sending. Packets already queued
  // for a removed stream still go out.
  const auto kinds = subscribed_kinds();
  std::erase_if(streams_, [&](const auto& kv) { return !kinds.contains(kv.first); });
  for (StreamKind k : kinds)
    if (!streams_.contains(k) && can_stream(k, state_)) streams_.emplace(k, Stream{stream_layout(k, state_), clock_, 0});
}

void SimSensor::stop_streaming() {
  streaming_ = false;
  streams_.clear();
  outgoing_.clear();
  // A handler that is already queued cannot be recalled; it finds streaming_ false and returns.
  if (tick_) tick_->cancel();
}

void SimSensor::schedule_tick() {
  if (!tick_) tick_ = std::make_unique<asio::steady_timer>(radio_->context());
  // The interval may be fractional: 7.5 ms becomes 7,500,000 ns.
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(profile_.link.interval_ms));
  tick_->expires_after(interval);
  tick_->async_wait([weak = weak_from_this(), epoch = epoch_](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->epoch_ != epoch || !self->streaming_) return;
    // Measured from the start of streaming, not summed up from intervals, so late ticks cause no
    // drift; the packets that came due meanwhile leave together.
    self->clock_ = std::chrono::steady_clock::now() - self->stream_start_;
    self->pump(self->clock_);
    // pump() may have dropped the link through a packet-count fault, in which case no further tick
    // is wanted.
    if (self->streaming_ && self->epoch_ == epoch) self->schedule_tick();
  });
}

bool SimSensor::numbered_fault(const std::set<std::uint64_t>& set, StreamKind kind, std::uint64_t seq) const {
  const auto& pf = faults_.packets;
  // seq counts from 0 within its stream and does not include the profile's initial package index.
  return (!pf.kind || *pf.kind == kind) && set.contains(seq);
}

bool SimSensor::chance(double rate) {
  // A rate of 0 draws no random number. The draw lies below 1, so a rate of 1 always hits.
  return rate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate;
}

void SimSensor::produce(Stream& s) {
  const std::uint64_t seq = s.next_seq++;
  const StreamKind kind = s.layout.kind;
  ++packets_sent_[kind];
  const auto& pf = faults_.packets;
  // The number is already used up, so the receiver sees a gap in the package index. A dropped
  // packet cannot be duplicated or delayed as well.
  if (numbered_fault(pf.drop, kind, seq) || chance(pf.loss_rate)) return;

  const std::uint32_t modulus = s.layout.index_modulus();
  const std::uint64_t index = state_.initial_package_index + seq;
  // A modulus of 0 means no wrap-around. With a modulus of 256, an initial index of 250 and seq 10
  // the packet carries 260 % 256 = 4, while its first sample is still seq * per_packet.
  const auto package_index = static_cast<std::uint32_t>(modulus ? index % modulus : index);
  const auto per_packet = static_cast<std::uint64_t>(s.layout.samples_per_packet);
  Outgoing out{s.due(seq), order_++, build_packet(s.layout, source_, package_index, seq * per_packet),
               numbered_fault(pf.bad_checksum, kind, seq), s.layout.notify_code, seq * per_packet, per_packet};
  // One nanosecond behind the successor is enough to change places. If the clock stops exactly at
  // the successor's due time, this packet waits for the next pump().
  if (numbered_fault(pf.swap_with_next, kind, seq) || chance(pf.reorder_rate))
    out.due = s.due(seq + 1) + std::chrono::nanoseconds(1);  // right behind its successor
  if (!pf.kind || *pf.kind == kind)
    if (auto it = pf.delay.find(seq); it != pf.delay.end()) out.due += it->second;
  // The copy shares due time and order with the original, so the two leave side by side.
  if (numbered_fault(pf.duplicate, kind, seq) || chance(pf.duplicate_rate)) outgoing_.push_back(out);
  outgoing_.push_back(std::move(out));
}

void SimSensor::pump(std::chrono::nanoseconds until) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    try {
      while (it->second.due(it->second.next_seq) <= until) produce(it->second);
      ++it;
    } catch (const std::exception&) {
      // Nothing may escape onto the radio loop; a stream that cannot be built stops alone.
      sensor::Journal::exception(kTag, fmt::format("stream {} stopped", to_string(it->first)), profile_.mac);
      it = streams_.erase(it);
    }
  }
  std::vector<Outgoing> ready;
  // Packets that are not yet due, such as delayed ones, stay queued in front; the rest moves out.
  auto split = std::stable_partition(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.due > until; });
  std::move(split, outgoing_.end(), std::back_inserter(ready));
  outgoing_.erase(split, outgoing_.end());
  // Merges the streams by due time; the production order settles ties, which keeps the result
  // repeatable.
  std::sort(ready.begin(), ready.end(),
            [](const Outgoing& a, const Outgoing& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
  if (!ready.empty()) send_packets(std::move(ready));
}

void SimSensor::send_packets(std::vector<Outgoing> packets) {
  if (!link_) return;
  const auto max_len = static_cast<std::size_t>(link_->mtu() - 3);
  std::vector<Bytes> notes;
  if (profile_.family == ChipFamily::QRV && !profile_.has(feature::CONCAT_BLE)) {
    for (auto& p : packets) notes.push_back(std::move(p.packet));  // one packet per notification
  } else {
    // Frames are joined first and cut afterwards, so one may span two notifications and one
    // notification may hold several.
    Bytes stream;
    for (const auto& p : packets) {
      Bytes frame = profile_.family == ChipFamily::QRV ? concat_frame(p.packet) : universal_frame(kDataFrame, p.packet);
      if (p.bad_checksum) frame.back() ^= 0xFF;
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    notes = cut_notifications(stream, max_len);
  }
  // Stamped before the hand-over, so the entry exists by the time a receiver sees the packet. All
  // packets of a batch share one time, and only their numbers are used, as the bytes may have been
  // moved out above.
  if (send_stamps_) {
    const std::int64_t now = sensor::perf_now_ns();
    for (const auto& p : packets) send_stamps_->record(send_stamp_slot_, p.notify_code, p.first_sample, p.samples, now);
  }
  notify(data_char(profile_.family), std::move(notes));
  packets_on_link_ += packets.size();
  // Tested after sending, so the batch that reaches the limit still goes out whole: with a limit
  // of 10, a batch that takes the count from 8 to 12 is sent and then the link drops. Duplicates
  // count, dropped packets do not.
  if (faults_.link_loss_after_packets && link_may_be_lost() && packets_on_link_ >= *faults_.link_loss_after_packets)
    drop_link_now();
}

}  // namespace sim
