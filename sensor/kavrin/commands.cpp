// The command set: device information and status queries, raw-data configuration records and
// device control. Each command is one exchange through _send_request.

#include <fmt/format.h>

#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor::kavrin {

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
  // At the top of each round i stands on the first byte of a character.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
      // which fit in one byte.
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The second byte is narrowed for two leads: E0 80 80 would be an overlong form, so E0 needs
      // at least A0, and ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
      // U+10FFFF, the last one allowed.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it stops a sequence cut off by the end of the data before
    // s[i + 1] is read.
    if (i + len > s.size() || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

enum class ByteOrder { little, big };

// All bytes as one unsigned number; more than 64 significant bits is a DecodeError.
std::uint64_t unsigned_value(std::span<const std::uint8_t> data, ByteOrder order, std::string_view what) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Either order visits the most significant byte first. The bytes 01 02 give 0x0102 = 258 as
    // big and 0x0201 = 513 as little.
    const std::uint8_t b = order == ByteOrder::big ? data[i] : data[data.size() - 1 - i];
    // Tested before the shift, which would push a non-zero top byte out. Leading zero bytes do no
    // harm, so nine bytes pass if the most significant one is zero. Empty data gives 0.
    if (v >> 56) throw DecodeError(fmt::format("{} of {} bytes does not fit 64 bits", what, data.size()));
    v = (v << 8) | b;
  }
  return v;
}

// Returns a reference into the caller's optional, which must therefore be a named variable that
// outlives its use. An empty reply passes; callers that need at least one byte check for that
// themselves.
const Bytes& require_data(const std::optional<Bytes>& data, Command cmd) {
  if (!data) throw MissingDataError(fmt::format("no reply data for {}: the command write failed", name_of(cmd)));
  return *data;
}

}  // namespace

// Since a reply is always asked for here, nullopt from this call means that the write failed. A
// reply that does not come in time is an exception instead.
asio::awaitable<std::optional<Bytes>> Kavrin::_query(Command cmd, std::optional<Bytes> body) {
  Request req{cmd, true, std::move(body)};
  auto exchange = _send_request(std::move(req));
  co_return co_await std::move(exchange);
}

// The result is dropped, so a failed write does not reach the caller; it shows in the log and in
// the last_command_failure getters.
asio::awaitable<void> Kavrin::_send_without_reply(Command cmd) {
  Request req{cmd, false, std::nullopt};
  auto exchange = _send_request(std::move(req));
  co_await std::move(exchange);
}

asio::awaitable<std::optional<Bytes>> Kavrin::_set_byte(Command cmd, std::uint8_t body, std::string_view name) {
  // The parentheses matter: this is one byte of value body, while braces would make the two bytes
  // 1 and body.
  Bytes frame_body(1, body);
  auto reply = co_await _query(cmd, std::move(frame_body));
  co_return _check_set_response(std::move(reply), name);
}

// The optional is handed over whole, so each record's from_bytes decides what a failed write, seen
// as nullopt, turns into.
template <class Record>
asio::awaitable<Record> Kavrin::_get_record(Command cmd) {
  const auto reply = co_await _query(cmd);
  co_return Record::from_bytes(reply);
}

// cfg is taken by value on purpose. The coroutine does not start until it is awaited, and the
// setters receive only a reference, so the copy in the coroutine frame is what remains valid if
// the caller's record is gone by then.
template <class Record>
asio::awaitable<std::optional<Bytes>> Kavrin::_set_record(Command cmd, Record cfg, std::string_view name) {
  Bytes body = cfg.to_bytes();  // a range error ends the command before anything is written
  auto reply = co_await _query(cmd, std::move(body));
  co_return _check_set_response(std::move(reply), name);
}

// ---- device information and status ----

asio::awaitable<std::string> Kavrin::_query_text(Command cmd) {
  const auto reply = co_await _query(cmd);
  const Bytes& data = require_data(reply, cmd);
  if (!is_valid_utf8(data)) throw DecodeError(fmt::format("reply to {} is not valid UTF-8", name_of(cmd)));
  co_return std::string(data.begin(), data.end());
}

// A failed write and an empty reply both give -1. Otherwise the data is one big-endian number: 64
// gives 100, and 01 2C gives 300.
asio::awaitable<std::int64_t> Kavrin::_query_level(Command cmd) {
  const auto data = co_await _query(cmd);
  if (!data || data->empty()) co_return -1;
  const std::uint64_t level = unsigned_value(*data, ByteOrder::big, name_of(cmd));
  // Beyond the signed range it would read as negative, -1 ("no data") among them.
  if (level > INT64_MAX) throw DecodeError(fmt::format("{} {} does not fit 63 bits", name_of(cmd), level));
  co_return static_cast<std::int64_t>(level);
}

asio::awaitable<std::string> Kavrin::get_protocol_version() { return _query_text(Command::GET_PROTOCOL_VERSION); }
asio::awaitable<std::string> Kavrin::get_device_name() { return _query_text(Command::GET_DEVICE_NAME); }
asio::awaitable<std::string> Kavrin::get_firmware_revision() { return _query_text(Command::GET_FW_REVISION); }
asio::awaitable<std::string> Kavrin::get_model_number() { return _query_text(Command::GET_MODEL_NUMBER); }
asio::awaitable<std::string> Kavrin::get_serial_number() { return _query_text(Command::GET_SERIAL_NUMBER); }
asio::awaitable<std::string> Kavrin::get_manufacturer_name() { return _query_text(Command::GET_MANUFACTURER_NAME); }
asio::awaitable<std::string> Kavrin::get_bootloader_version() { return _query_text(Command::GET_BOOTLOADER_VERSION); }
asio::awaitable<std::int64_t> Kavrin::get_battery_level() { return _query_level(Command::GET_BATTERY_LEVEL); }
asio::awaitable<std::int64_t> Kavrin::get_temperature() { return _query_level(Command::GET_TEMPERATURE); }

// The first byte holds the lowest eight bits: 05 01 gives 0x0105, so bits 0, 2 and 8 are set. A
// failed write throws, while an empty reply gives a map of 0.
asio::awaitable<std::uint64_t> Kavrin::get_feature_map() {
  const auto reply = co_await _query(Command::GET_FEATURE_MAP);
  const Bytes& data = require_data(reply, Command::GET_FEATURE_MAP);
  co_return unsigned_value(data, ByteOrder::little, "feature map");
}

asio::awaitable<std::string> Kavrin::get_hardware_revision() {
  const auto reply = co_await _query(Command::GET_HW_REVISION);
  const Bytes& data = require_data(reply, Command::GET_HW_REVISION);
  // The bytes are printed as numbers: 02 01 becomes "2.1" and a lone 03 becomes "3". Bytes after
  // the second are ignored.
  if (data.empty()) co_return "0";
  if (data.size() == 1) co_return fmt::format("{}", data[0]);
  co_return fmt::format("{}.{}", data[0], data[1]);
}

// ---- device control ----

asio::awaitable<void> Kavrin::power_off() { return _send_without_reply(Command::POWEROFF); }
asio::awaitable<void> Kavrin::system_reset() { return _send_without_reply(Command::SYSTEM_RESET); }

namespace {
// Only exactly 1 means on; 2 or -1 is sent as 0x00.
std::uint8_t flag_byte(std::int64_t flag) { return flag == 1 ? 0x01 : 0x00; }
// Higher bits are cut off without an error: 256 is sent as 0x00 and -1 as 0xFF.
std::uint8_t low_byte(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
}  // namespace

asio::awaitable<std::optional<Bytes>> Kavrin::set_motor(std::int64_t switchStatus) {
  return _set_byte(Command::MOTOR_CONTROL, flag_byte(switchStatus), "set_motor");
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_led(std::int64_t switchStatus) {
  return _set_byte(Command::LED_CONTROL_TEST, flag_byte(switchStatus), "set_led");
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_package_id(std::int64_t switchStatus) {
  return _set_byte(Command::PACKAGE_ID_CONTROL, flag_byte(switchStatus), "set_package_id");
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_log_level(std::int64_t logLevel) {
  return _set_byte(Command::SET_LOG_LEVEL, low_byte(logLevel), "set_log_level");
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_function_switch(std::int64_t funcSwitch) {
  return _set_byte(Command::SET_FUNCTION_SWITCH, low_byte(funcSwitch), "set_function_switch");
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_firmware_filter_switch(std::int64_t switchStatus) {
  // Uses low_byte, unlike the on/off setters above, so a value such as 2 reaches the device as 2
  // and is not reduced to a flag.
  return _set_byte(Command::CMD_SET_FRIMWARE_FILTER_SWITCH, low_byte(switchStatus), "set_firmware_filter_switch");
}

asio::awaitable<std::optional<Bytes>> Kavrin::set_tavelo_mode(std::int64_t /*mode*/) {
  // The device feature family knows a single mode byte, whatever mode the caller names.
  return _set_byte(Command::CMD_SET_TAVELO_STATUS, 0x90, "set_tavelo_mode");
}

// Not a coroutine itself, so the CommandError is thrown by the call, before there is anything to
// await.
asio::awaitable<std::optional<Bytes>> Kavrin::set_tavelo_app_control(bool open, bool close, bool stop) {
  // Stop wins over open, open over close.
  if (!stop && !open && !close) throw CommandError("set_tavelo_app_control: none of open, close and stop is set");
  // With open and close both set this gives 0x06; adding stop turns it into 0x04.
  const std::uint8_t code = stop ? 0x04 : open ? 0x06 : 0x05;
  return _set_byte(Command::CMD_SET_APP_REMOTE_CMD, code, "set_tavelo_app_control");
}

// Returns the first data byte as it came, not reduced to 0 or 1. A failed write and an empty reply
// both end in MissingDataError, as there is no value here that stands for "unknown".
asio::awaitable<int> Kavrin::get_firmware_filter_switch() {
  constexpr Command cmd = Command::CMD_GET_FRIMWARE_FILTER_SWITCH;
  const auto reply = co_await _query(cmd);
  const Bytes& data = require_data(reply, cmd);
  if (data.empty()) throw MissingDataError("get_firmware_filter_switch: empty reply data");
  co_return data[0];
}

// ---- EMG and breathing ----

asio::awaitable<std::optional<Bytes>> Kavrin::set_emg_raw_data_config(const EmgRawDataConfig& cfg) {
  return _set_record(Command::SET_EMG_RAWDATA_CONFIG, cfg, "set_emg_raw_data_config");
}
asio::awaitable<EmgRawDataConfig> Kavrin::get_emg_raw_data_config() {
  return _get_record<EmgRawDataConfig>(Command::GET_EMG_RAWDATA_CONFIG);
}
asio::awaitable<EmgRawDataCap> Kavrin::get_emg_raw_data_cap() {
  return _get_record<EmgRawDataCap>(Command::GET_EMG_RAWDATA_CAP);
}
asio::awaitable<BrthRawDataConfig> Kavrin::get_brth_raw_data_config() {
  return _get_record<BrthRawDataConfig>(Command::CMD_GET_BRT_CONFIG);
}

// ---- EEG and ECG ----

asio::awaitable<EegRawDataConfig> Kavrin::get_eeg_raw_data_config() {
  return _get_record<EegRawDataConfig>(Command::CMD_GET_EEG_CONFIG);
}
asio::awaitable<EegRawDataCap> Kavrin::get_eeg_raw_data_cap() { return _get_record<EegRawDataCap>(Command::CMD_GET_EEG_CAP); }
asio::awaitable<std::optional<Bytes>> Kavrin::set_eeg_raw_data_config(const EegRawDataConfig& cfg) {
  return _set_record(Command::CMD_SET_EEG_CONFIG, cfg, "set_eeg_raw_data_config");
}
asio::awaitable<EcgRawDataConfig> Kavrin::get_ecg_raw_data_config() {
  return _get_record<EcgRawDataConfig>(Command::CMD_GET_ECG_CONFIG);
}
asio::awaitable<EcgRawDataCap> Kavrin::get_ecg_raw_data_cap() { return _get_record<EcgRawDataCap>(Command::CMD_GET_ECG_CAP); }
asio::awaitable<std::optional<Bytes>> Kavrin::set_ecg_raw_data_config(const EcgRawDataConfig& cfg) {
  return _set_record(Command::CMD_SET_ECG_CONFIG, cfg, "set_ecg_raw_data_config");
}

// ---- IMU and PPG ----

asio::awaitable<PpgRawDataConfig> Kavrin::get_ppg_raw_data_config() {
  return _get_record<PpgRawDataConfig>(Command::CMD_GET_PPG_CONFIG);
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_ppg_raw_data_config(const PpgRawDataConfig& cfg) {
  return _set_record(Command::CMD_SET_PPG_CONFIG, cfg, "set_ppg_raw_data_config");
}

asio::awaitable<std::optional<ImuRawDataConfig>> Kavrin::get_imu_raw_data_config() {
  const auto data = co_await _query(Command::CMD_GET_IMU_CONFIG);
  // A failed write is reported as nullopt here, so ImuRawDataConfig::from_bytes is reached only
  // with a reply, though that reply may be empty.
  if (!data) co_return std::nullopt;
  co_return ImuRawDataConfig::from_bytes(data);
}
asio::awaitable<std::optional<Bytes>> Kavrin::set_imu_raw_data_config(const ImuRawDataConfig& cfg) {
  return _set_record(Command::CMD_SET_IMU_CONFIG, cfg, "set_imu_raw_data_config");
}
asio::awaitable<std::optional<ImuCap>> Kavrin::get_imu_cap_data_config() {
  const auto reply = co_await _query(Command::CMD_GET_IMU_CAP);
  // No check for nullopt comes first, unlike in get_imu_raw_data_config: from_reply receives a
  // failed write too and chooses the result for it.
  co_return ImuCap::from_reply(reply);
}

}  // namespace sensor::kavrin
