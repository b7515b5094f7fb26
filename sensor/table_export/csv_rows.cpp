/*
 * Builds the text cells of CSV rows from capture records and decoded batches; quoting and writing
 * them is left to the caller. A stamp's text is made in two parts, the local second and then the
 * fraction, so that TimestampText can keep the first and renew the second, while _ts_str makes
 * both afresh. _parsed_row stamps a single batch, and parsed_row takes finished stamp text, so one
 * text can serve a whole list of batches. Cells a row kind has no value for stay empty, which
 * keeps the columns in line with CSV_HEADER.
 */
#include "sensor/table_export/csv_rows.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/toolbox/utf8.hpp"

namespace sensor::capture_export {

namespace {

// "YYYY-mm-ddTHH:MM:SS" of the second of a millisecond stamp, in local time. The same test as the capture
// readers', so no stamp they take for a date fails here.
std::string local_second_text(std::uint64_t ts_ms) {
  const auto t = static_cast<std::time_t>(ts_ms / 1000);
  std::tm local{};
  // localtime_r gives null when the year does not fit tm_year, so `local` is read only after both
  // tests pass.
  if (!trace_store::stamp_is_date(ts_ms) || !::localtime_r(&t, &local))
    throw std::out_of_range(fmt::format("time stamp has no local date: {} s", ts_ms / 1000));
  // tm_year counts from 1900 and tm_mon from 0. A four-digit year gives 19 characters, the length
  // TimestampText cuts back to.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// A millisecond stamp has whole microseconds: its fraction is the three millisecond digits and "000".
void append_fraction(std::string& out, std::uint64_t ts_ms) {
  const auto ms = ts_ms % 1000;
  // 1007 ms leaves 7 and gives ".007000".
  if (ms != 0) fmt::format_to(std::back_inserter(out), ".{:03}000", ms);
}

std::string hex_byte_name(std::uint8_t value) { return fmt::format("0x{:02x}", value); }

// sampleIndex * 1000 / rate truncated toward zero, as a whole number of any size; 0 without a rate.
std::string relative_ms_text(std::int64_t sample_index, double rate) {
  // Written as a negation so that a NaN rate also ends here.
  if (!(rate > 0)) return "0";
  const double ms = std::trunc(static_cast<double>(sample_index) * 1000.0 / rate);
  // Index -1 at 2000 Hz truncates -0.5 to negative zero, which would print as "-0"; it equals 0
  // and is caught here.
  if (ms == 0 || !std::isfinite(ms)) return "0";
  return fmt::format("{:.0f}", ms);
}

std::string samples_per_channel(const SignalFrame& frame) {
  std::string out = "[";
  for (std::size_t ch = 0; ch < frame._channelSamples.size(); ++ch) {
    if (ch) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", frame._channelSamples[ch].size());
  }
  out += ']';
  return out;
}

// Points into the frame, so it holds only while the channel vectors stay unchanged. Empty leading
// channels are skipped.
const Sample* first_sample(const SignalFrame& frame) {
  for (const auto& channel : frame._channelSamples)
    if (!channel.empty()) return &channel.front();
  return nullptr;
}

std::string first_sample_text(const SignalFrame& frame) {
  const Sample* s = first_sample(frame);
  if (!s) return {};
  return fmt::format("data={}|raw={}|imp={}|sat={}|idx={}|ts={}|ch={}|lost={}", py_float(s->data()), s->rawData(),
                     py_float(s->impedance()), py_float(s->saturation()), s->sampleIndex(),
                     relative_ms_text(s->sampleIndex(), frame._sampleRate), s->channelIndex(), py_bool(s->isLost()));
}

// Looking the code up again tells whether the kind is a known one; any other is shown as its
// decimal code.
std::string kind_name(NotifyKind kind) {
  const int code = notify_kind_code(kind);
  if (notify_kind_from_code(code)) return std::string(to_string(kind));
  return std::to_string(code);
}

}  // namespace

std::string _ts_str(std::uint64_t ts_ms) {
  std::string out = local_second_text(ts_ms);
  append_fraction(out, ts_ms);
  return out;
}

std::string_view TimestampText::operator()(std::uint64_t ts_ms) {
  const std::uint64_t second = ts_ms / 1000;
  // known_ is needed because second_ starts at 0, itself a real second. If the conversion throws,
  // the old text and second still match.
  if (!known_ || second != second_) {
    text_ = local_second_text(ts_ms);
    second_ = second;
    known_ = true;
  }
  // Drops the previous call's fraction: after 1500 ms, a stamp of 1750 replaces ".500000" with
  // ".750000".
  text_.resize(19);  // "YYYY-mm-ddTHH:MM:SS"
  append_fraction(text_, ts_ms);
  return text_;
}

std::string _command_name(std::uint8_t value) {
  if (const auto cmd = kavrin::member_of<kavrin::Command>(value)) return std::string(kavrin::name_of(*cmd));
  return hex_byte_name(value);
}

std::string _response_code_name(std::uint8_t value) {
  if (const auto code = kavrin::member_of<kavrin::ResponseCode>(value)) return std::string(kavrin::name_of(*code));
  return hex_byte_name(value);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  // Taken after the resize, which may move the storage.
  char* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0x0F];
  }
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string event_text(std::span<const std::uint8_t> payload) { return decode_utf8_lossy(payload); }

CsvRow _cmd_row(std::uint8_t record_type, std::uint64_t ts_ms, std::string_view mac,
                std::span<const std::uint8_t> payload) {
  const bool sent = record_type == trace_store::BIN_RECORD_CMD_SEND;
  std::string description;
  if (sent && !payload.empty()) description = _command_name(payload[0]);
  // A response carries its code in byte 0 and the command in byte 1; the text names the command
  // first. Shorter payloads get no description.
  if (!sent && payload.size() >= 2) description = _command_name(payload[1]) + ":" + _response_code_name(payload[0]);
  return {_ts_str(ts_ms), std::string(mac), sent ? "cmd_send" : "cmd_recv", hex_text(payload), std::move(description),
          "", "", "", "", ""};
}

CsvRow _parsed_row(std::uint64_t ts_ms, const SignalFrame& frame) { return parsed_row(_ts_str(ts_ms), frame); }

CsvRow parsed_row(std::string_view ts_text, const SignalFrame& frame) {
  return {std::string(ts_text),
          frame._deviceMac,
          "parsed",
          "",
          kind_name(frame._notifyKind),
          py_float(frame._sampleRate),
          std::to_string(frame._channelCount),
          std::to_string(frame._lostPackageCount),
          samples_per_channel(frame),
          first_sample_text(frame)};
}

}  // namespace sensor::capture_export
