// Device parameters by key ("get_param", "set_param") and the feature family's mode and app control.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string_view>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {

namespace {

// The keys set_param takes as stream switches. get_param does not consult this list: it returns
// any text entry it finds in the context's switch map.
constexpr std::array<std::string_view, 15> NTF_KEYS = {
    "NTF_GEST",   "NTF_EMG",     "NTF_EEG",  "NTF_ECG",          "NTF_IMU",          "NTF_BRTH",
    "NTF_IMPEDANCE", "NTF_MAG_ANGLE", "NTF_PPG", "NTF_PPG_RAW", "NTF_SPO2", "NTF_KAVRIN_EULER",
    "NTF_KAVRIN_QUAT", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO"};
// The parts behind NTF_IMU: setting NTF_IMU writes all four, and it reads as ON only while all
// four are on.
constexpr std::array<std::string_view, 4> IMU_SUB_KEYS = {"NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO", "NTF_KAVRIN_QUAT",
                                                          "NTF_KAVRIN_EULER"};
constexpr std::array<std::string_view, 4> FILTER_KEYS = {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The match is exact, so "on" or "1" does not reach the switch and filter branches of set_param.
bool on_or_off(std::string_view value) { return value == "ON" || value == "OFF"; }

// A text value of the command; the empty text when absent or not a text.
std::string text_of(const WireRecord& cmd, std::string_view key) {
  const WireRecord value = command_field(cmd, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A missing key and a value that is no text both count as off.
bool is_on(const SwitchMap& switches, std::string_view key) {
  const auto it = switches.find(key);
  return it != switches.end() && it->is_string() && it->get<std::string>() == "ON";
}

// "KEY|VALUE|KEY|VALUE..." in ascending key order.
std::string pairs_text(const SwitchMap& switches) {
  // Sorted here so that the text does not depend on the map's own order. NTF_EMG ON and NTF_ECG
  // OFF give "NTF_ECG|OFF|NTF_EMG|ON"; a value that is no text appears in its JSON form.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : switches.items())
    pairs.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '|';
    out += key + '|' + value;
  }
  return out;
}

// The rates 250 and 500 give "250|500". An empty list gives an empty text, so the callers test for
// that first.
std::string rates_text(const std::vector<int>& rates) { return fmt::format("{}", fmt::join(rates, "|")); }

// A name made fit for a file name: letters, digits, "-" and "_" kept, anything else "_".
std::string file_name_base(std::string_view name) {
  std::string out;
  // The cast matters: isalnum is undefined for a negative char, which bytes outside ASCII can be.
  // "My Band-2" becomes "My_Band-2".
  for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return out;
}

// "OK" when the sensor confirmed with data, else "Error: Unknown error".
std::string confirmation_text(const std::optional<kavrin::Bytes>& reply) {
  return reply && !reply->empty() ? "OK" : "Error: Unknown error";
}

// Only the boolean true counts; 1, "true" and an absent field are all false.
bool flag_of(const WireRecord& cmd, std::string_view key) {
  const WireRecord value = command_field(cmd, key);
  return value.is_boolean() && value.get<bool>();
}

// A write the sensor did not answer did not happen as far as anyone can tell: report it, not "OK".
void require_reply(const std::optional<kavrin::Bytes>& reply) {
  // An empty reply passes here, whereas confirmation_text asks for data in it.
  if (!reply) throw std::runtime_error("no response from the device");
}

kavrin::Kavrin& protocol_of(const std::shared_ptr<kavrin::Kavrin>& kavrin, const std::string& mac) {
  // A null pointer becomes an exception, so callers use this inside their try blocks and report it
  // like a failed write. The reference returned lives only as long as the caller's shared pointer.
  if (!kavrin) throw std::runtime_error("no protocol object for " + mac);
  return *kavrin;
}

}  // namespace

// Returns null only after it has answered the command itself, so a caller that gets null must
// return without answering again.
std::shared_ptr<DeviceHandleDataCtx> WorkerStreams::param_ctx(const WireRecord& cmd, const std::string& mac) {
  auto ctx = worker_.devices().data_ctx(mac);
  if (!ctx) {
    answer(cmd, false, "Error: Please connect first");
  } else if (!ctx->hasInit()) {
    answer(cmd, false, "Error: Not initialized");
    // Clears the pointer so that a context not yet initialised looks to the caller just like a
    // missing one.
    ctx.reset();
  }
  return ctx;
}

// ---- read ------------------------------------------------------------------------------------------------

asio::awaitable<void> WorkerStreams::get_param(WireRecord cmd) {
  // The command is taken by value, because reading the sample rate can suspend this coroutine and
  // the answer at the end still needs it.
  const std::string mac = command_mac(cmd);
  const std::string key = text_of(cmd, "key");
  const auto ctx = param_ctx(cmd, mac);
  if (!ctx) co_return;
  // Stands for any key no branch below fills in. It is sent with the same true flag as a real
  // value, so only the text tells the two apart.
  std::string result = "Error: Not supported";
  // Fetched once, so that the find and the end it is compared with belong to the same map.
  const auto notify = ctx->notify_map();
  if (key == "FILTER") {
    result = pairs_text(*ctx->filter_map());
  } else if (key == "NTF") {
    result = pairs_text(*notify);
  } else if (key == "NTF_IMU") {
    // Worked out from the four parts instead of read from the map. The branch must stay ahead of
    // the general lookup, which would return the NTF_IMU entry that set_stream_switch stores.
    const bool all_on = std::all_of(IMU_SUB_KEYS.begin(), IMU_SUB_KEYS.end(), [&](auto k) { return is_on(*notify, k); });
    result = all_on ? "ON" : "OFF";
  } else if (const auto it = notify->find(key); it != notify->end() && it->is_string()) {
    result = it->get<std::string>();
  } else if (key == "DEBUG_LOG_PATH") {
    result = Journal::get_profile_log_path(mac).value_or(std::string());
  } else if (key == "DEBUG_BLE_DATA_PATH") {
    // A path names a file only while its capture is recorded.
    const auto kavrin = worker_.devices().kavrin(mac);
    // Without a protocol object there is no recording failure to ask about, so the context's path
    // is reported as it is.
    const bool recorded = !kavrin || !kavrin->capture().recording_failure();
    result = recorded ? ctx->data_log_path().value_or(std::string()) : std::string();
  } else if (key == "EEG_SAMPLE_RATE") {
    result = std::to_string(co_await ctx->get_eeg_sample_rate());
  } else if (key == "EEG_SAMPLE_RATE_LIST") {
    const auto rates = ctx->get_eeg_sample_rate_options();
    // With no rates known, the text "Error: Not supported" stays in place.
    if (!rates.empty()) result = rates_text(rates);
  }
  answer(cmd, true, result);
}

// ---- write -----------------------------------------------------------------------------------------------

asio::awaitable<void> WorkerStreams::set_param(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const std::string key = text_of(cmd, "key");
  const std::string value = text_of(cmd, "value");
  const auto ctx = param_ctx(cmd, mac);
  if (!ctx) co_return;
  const auto kavrin = worker_.devices().kavrin(mac);
  // The streaming state is taken before any branch runs, because the change itself may suspend or
  // stop the stream. The branches fill in the result and the flags that ask for a restart.
  ParamChange change{mac, *ctx, kavrin, ctx->isDataTransfering()};
  if (one_of(NTF_KEYS, key) && on_or_off(value)) {
    co_await set_stream_switch(change, key, value);
  } else if (one_of(FILTER_KEYS, key) && on_or_off(value)) {
    co_await set_filter(change, key, value);
  } else if (key == "EEG_SAMPLE_RATE") {
    co_await set_sample_rate(change, value);
  } else if (key == "DEBUG_LOG_PATH") {
    set_device_log(change, value);
  } else if (key == "DEBUG_BLE_DATA_PATH") {
    set_capture_export(change, value);
  } else if (key == "TAVELO_SET_MODE" && value == "APP_REMOTE") {
    try {
      change.result = confirmation_text(co_await protocol_of(kavrin, mac).set_tavelo_mode(1));
    } catch (...) {
      // Cancellation must travel on, so a cancelled command ends without an answer. Any other
      // failure turns into the result text, and the command is still answered.
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, "_do_set_param TAVELO_SET_MODE failed: " + mac, mac);
      change.result = "ERROR: " + detail::failure_text(std::current_exception());
    }
  } else if (key == "TAVELO_APP_CONTROL" && (value == "OPEN" || value == "CLOSE" || value == "STOP")) {
    try {
      // Exactly one of the three flags is true here, as the branch admits only these three values:
      // "CLOSE" gives false, true, false.
      auto write = protocol_of(kavrin, mac).set_tavelo_app_control(value == "OPEN", value == "CLOSE", value == "STOP");
      change.result = confirmation_text(co_await std::move(write));
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, fmt::format("_do_set_param TAVELO_APP_CONTROL failed: {} {}", mac, value), mac);
      change.result = "ERROR: " + detail::failure_text(std::current_exception());
    }
  }
  // Done once for whichever branch asked, and before the answer, so a failed restart is reported
  // in place of the branch's result.
  if (change.needs_restart || change.qrv_needs_subscribe) co_await restart_stream(change);
  answer(cmd, true, change.result);
}

// Edits a copy of the switch map, applies the rules that tie switches together, stores the copy
// and rebuilds the mask. Only then does it choose how the sensor learns of the change: a function
// switch, a stream restart, a subscription sent at once, or the next start.
asio::awaitable<void> WorkerStreams::set_stream_switch(ParamChange& change, const std::string& key,
                                                       const std::string& value) {
  DeviceHandleDataCtx& ctx = change.ctx;
  // Both PPG keys drive one entry of the map, so turning either off turns off the other.
  const std::string map_key = key == "NTF_PPG_RAW" ? "NTF_PPG" : key;
  SwitchMap switches = *ctx.notify_map();
  if (map_key == "NTF_IMU") {
    for (const auto part : IMU_SUB_KEYS) switches[std::string(part)] = value;
  }
  // The coupling works one way each: with EMG off and gesture off, switching gesture on switches
  // both on, but switching gesture off later leaves EMG on, and switching EMG on does not bring
  // gesture with it.
  if (ctx.isNewEMG()) {
    // Gesture recognition runs on the EMG stream.
    if (map_key == "NTF_EMG" && value == "OFF") {
      switches["NTF_GEST"] = "OFF";
    } else if (map_key == "NTF_GEST" && value == "ON" && !is_on(switches, "NTF_EMG")) {
      switches["NTF_EMG"] = "ON";
    }
  } else if (map_key == "NTF_GEST" && value == "ON" && is_on(switches, "NTF_EMG")) {
    switches["NTF_EMG"] = "OFF";  // the two exclude each other
  } else if (map_key == "NTF_EMG" && value == "ON" && is_on(switches, "NTF_GEST")) {
    switches["NTF_GEST"] = "OFF";
  }
  // Written before the IMU total below, which reads the new value from this same map. With three
  // parts on, turning on the fourth makes NTF_IMU ON; turning any of them off makes it OFF.
  switches[map_key] = value;
  change.result = "OK";
  if (one_of(IMU_SUB_KEYS, map_key)) {
    const bool all_on = std::all_of(IMU_SUB_KEYS.begin(), IMU_SUB_KEYS.end(), [&](auto k) { return is_on(switches, k); });
    switches["NTF_IMU"] = all_on ? "ON" : "OFF";
  }
  // Both states are read now because the map is moved away two lines further down.
  const bool emg_on = is_on(switches, "NTF_EMG");
  const bool gest_on = is_on(switches, "NTF_GEST");
  ctx.set_notify_map(std::move(switches));
  // Must follow set_notify_map: it is given no argument, so it has only the context's stored state
  // to work from. The subscription writes send the resulting mask.
  ctx._buildNotifyDataFlag();

  const bool qrv = ctx.getChipType() == BLEChipType::QRV;
  if (ctx.isNewEMG() && (map_key == "NTF_EMG" || map_key == "NTF_GEST")) {
    const int emg_bit = emg_on ? 1 : 0;
    // The gesture bit needs EMG as well. EMG is bit 1 and gesture bit 0, so EMG alone sends 2,
    // both send 3, and EMG off sends 0.
    const int gest_bit = emg_on && gest_on ? 1 : 0;
    try {
      require_reply(co_await protocol_of(change.kavrin, change.mac).set_function_switch((emg_bit << 1) | gest_bit));
      co_await sleep_for(timings_.function_switch_settle);
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, "_do_set_param set_function_switch failed: " + change.mac, change.mac);
      change.result = "ERROR: set_function_switch fail: " + detail::failure_text(std::current_exception());
    }
    // On a QRV sensor this flag alone leads set_param to restart_stream, which sends the mask and
    // also restarts a stream that was running. On other sensors the function switch is the whole
    // change.
    change.qrv_needs_subscribe = qrv;
  } else if (change.was_streaming) {
    // A running stream takes up the new mask through a restart, which set_param performs after
    // this method returns.
    change.needs_restart = true;
    change.qrv_needs_subscribe = qrv;
  } else if (qrv) {
    // With no stream to restart, the QRV sensor gets its mask right away.
    try {
      require_reply(co_await protocol_of(change.kavrin, change.mac).set_subscription(std::uint64_t{ctx.notifyDataFlag()}));
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, "_do_set_param set_subscription failed: " + change.mac, change.mac);
      change.result = "ERROR: set_subscription fail: " + detail::failure_text(std::current_exception());
    }
  }
  // Otherwise (a sensor whose stream start carries the mask) the next start sends it.
}

asio::awaitable<void> WorkerStreams::set_filter(ParamChange& change, const std::string& key, const std::string& value) {
  try {
    // The context's own text becomes the result, so a refusal is reported word for word and only
    // an exact "OK" leads to a restart.
    change.result = co_await change.ctx.setFilter(key, value);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    Journal::exception(RADIO_WORKER_TAG, fmt::format("_do_set_param setFilter failed: {} {}={}", change.mac, key, value),
                       change.mac);
    change.result = "ERROR: " + detail::failure_text(std::current_exception());
    co_return;
  }
  // Asked again after the await, since the stream may have ended meanwhile. restart_stream also
  // requires that it was running when the command began.
  if (change.result == "OK" && change.ctx.hasInit() && change.ctx.isDataTransfering()) change.needs_restart = true;
}

asio::awaitable<void> WorkerStreams::set_sample_rate(ParamChange& change, const std::string& value) {
  const auto rate = py_int(value);
  // The range is checked before the cast to int further down, so a value like 99999999999 is
  // refused instead of being cut to another number.
  if (!rate || *rate < std::numeric_limits<int>::min() || *rate > std::numeric_limits<int>::max()) {
    change.result = "Error: invalid sample rate: " + value;
    co_return;
  }
  const auto rates = change.ctx.get_eeg_sample_rate_options();
  // Kept apart from the unsupported case, as there is no list of valid rates to offer.
  if (rates.empty()) {
    change.result = "Error: sample rate capability unknown";
    co_return;
  }
  // With 250 and 500 on offer, a request for 300 answers "Error: unsupported sample rate 300,
  // valid: 250|500".
  if (std::find(rates.begin(), rates.end(), *rate) == rates.end()) {
    change.result = fmt::format("Error: unsupported sample rate {}, valid: {}", *rate, rates_text(rates));
    co_return;
  }
  change.result = co_await change.ctx.set_eeg_sample_rate(static_cast<int>(*rate));
  if (change.result == "OK" && change.ctx.hasInit() && change.ctx.isDataTransfering()) change.needs_restart = true;
}

// Stops the stream, sends the mask where the sensor needs it, then starts again. It also serves a
// change made while nothing streams: restart is then false and only the subscription is sent.
asio::awaitable<void> WorkerStreams::restart_stream(ParamChange& change) {
  DeviceHandleDataCtx& ctx = change.ctx;
  // A user's stop since the change began stands: the change waits for the next start, which sends it.
  bool restart = change.was_streaming && ctx.stream_to_restart();
  // Read before the first await and given to both the stop and the start, so the two refer to the
  // same moment and a user's command that arrives in between can be told apart.
  const std::uint64_t user_commands = ctx.user_stream_commands();
  if (restart) {
    try {
      auto stop = ctx.stop_for_restart(user_commands);
      restart = co_await std::move(stop);  // false: a user's stream command since decides the stream
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      // The assignment above did not take place, so restart is still true and the start below is
      // tried all the same.
      Journal::w(RADIO_WORKER_TAG,
                 fmt::format("_do_set_param stop stream failed, resyncing: {}: {}", change.mac,
                             detail::failure_text(std::current_exception())),
                 change.mac);
    }
  }
  // The subscription goes out between the stop and the start, so the new stream begins with the
  // new mask.
  try {
    // A sensor of the QRV family takes its subscription mask as a command of its own.
    if (change.qrv_needs_subscribe && ctx.getChipType() == BLEChipType::QRV)
      require_reply(co_await protocol_of(change.kavrin, change.mac).set_subscription(std::uint64_t{ctx.notifyDataFlag()}));
    if (restart) {
      auto start = ctx.start_after_restart(user_commands);
      co_await std::move(start);
    }
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    Journal::exception(RADIO_WORKER_TAG, "_do_set_param restart stream failed: " + change.mac, change.mac);
    // Replaces even an "OK" from the branch: the setting was accepted, but the stream did not take
    // it up.
    change.result = "ERROR: restart stream fail: " + detail::failure_text(std::current_exception());
  }
}

void WorkerStreams::set_device_log(ParamChange& change, const std::string& value) {
  try {
    // A value that is absent or no text arrives here as the empty text, so it turns the log off
    // too. The words are matched exactly: "false" in lower case would be taken as a path.
    if (value == "False" || value.empty()) {
      Journal::disable_profile_log(change.mac);
      change.result = "OK";
      return;
    }
    std::string failure;
    // "True" passes no path and leaves the choice to the journal; any other text is the path
    // itself.
    const auto opened = Journal::enable_profile_log(
        change.mac, value == "True" ? std::nullopt : std::optional<std::string>(value), &failure);
    change.result = opened ? "OK" : failure.empty() ? "Error: cannot create profile log file"
                                                    : "Error: cannot create profile log file " + failure;
  } catch (const std::exception& e) {
    Journal::exception(RADIO_WORKER_TAG, std::string("_do_set_param DEBUG_LOG_PATH failed: ") + e.what(), change.mac);
    change.result = std::string("ERROR: ") + e.what();
  }
}

void WorkerStreams::set_capture_export(ParamChange& change, const std::string& value) {
  // Kept outside the try block so that the log line in the catch can name the path in use, whether
  // given or derived.
  std::string path = value;
  try {
    if (value == "False" || value.empty()) {
      change.ctx.set_data_log(false, std::nullopt);
      change.result = "OK";
      return;
    }
    if (value == "True") {
      // Asked only when the path is left to the journal; a path given by the caller goes straight
      // to the refusal check.
      if (!Journal::is_file_output_enabled()) {
        change.result = "Error: SDK file output disabled";
        return;
      }
      const auto info = change.ctx.device_info();
      // Falls back to the MAC when the name is unknown or empty. file_name_base then replaces the
      // colons, so "AA:01" becomes "AA_01".
      const std::string name = info && !info->DeviceName.empty() ? info->DeviceName : change.mac;
      path = Journal::get_default_bin_path(file_name_base(name));
    }
    // Applies to derived and given paths alike and comes before set_data_log, so a refused path
    // changes nothing.
    if (const auto why = kavrin::capture_export_refusal(path)) {
      change.result = fmt::format("Error: cannot export captures to {}: {}", printable_text(path), *why);
      return;
    }
    // The path in force stays, as for any path refused: the next capture that opens goes there.
    if (const auto why = change.kavrin ? change.kavrin->capture().recording_failure() : std::nullopt) {
      change.result = "Error: capture not recorded: " + *why;
      return;
    }
    change.ctx.set_data_log(true, path);
    change.result = "OK";
  } catch (const std::exception& e) {
    Journal::exception(RADIO_WORKER_TAG,
                       fmt::format("_do_set_param DEBUG_BLE_DATA_PATH failed: {} path={}", change.mac, path), change.mac);
    change.result = std::string("ERROR: ") + e.what();
  }
}

// ---- the feature family ----------------------------------------------------------------------------------

asio::awaitable<void> WorkerStreams::set_tavelo_mode(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const auto kavrin = worker_.devices().kavrin(mac);
  // Needs only the protocol object, unlike the parameter commands, which also ask for an
  // initialised context.
  if (!kavrin) {
    answer(cmd, false, "Not connected");
    co_return;
  }
  // The sensor knows one mode, app-remote (1); its command body cannot carry another.
  const WireRecord mode = command_field(cmd, "mode");
  // The type is tested before the value is read, so 1.0 and "1" are refused along with other
  // integers.
  if (!mode.is_number_integer() || mode.get<std::int64_t>() != 1) {
    answer(cmd, false, "Error: Not supported");
    co_return;
  }
  std::optional<kavrin::Bytes> reply;
  try {
    reply = co_await kavrin->set_tavelo_mode(1);
  } catch (...) {
    const auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    Journal::exception(RADIO_WORKER_TAG, "_do_set_tavelo_mode failed: " + mac, mac);
    answer(cmd, false, detail::failure_text(failure));
    co_return;
  }
  // A reply without data is still answered with true; the error shows only in the text. The false
  // flag is kept for a missing connection, an unsupported mode and a write that threw.
  answer(cmd, true, confirmation_text(reply));
}

asio::awaitable<void> WorkerStreams::set_tavelo_app_control(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  const auto kavrin = worker_.devices().kavrin(mac);
  if (!kavrin) {
    answer(cmd, false, "Not connected");
    co_return;
  }
  std::optional<kavrin::Bytes> reply;
  try {
    // Each flag is read on its own from the command, and one that is absent or no boolean goes out
    // as false.
    reply = co_await kavrin->set_tavelo_app_control(flag_of(cmd, "open"), flag_of(cmd, "close"), flag_of(cmd, "stop"));
  } catch (...) {
    const auto failure = std::current_exception();
    if (is_cancellation(failure)) throw;
    Journal::exception(RADIO_WORKER_TAG, "_do_set_tavelo_app_control failed: " + mac, mac);
    answer(cmd, false, detail::failure_text(failure));
    co_return;
  }
  answer(cmd, true, confirmation_text(reply));
}

}  // namespace sensor
