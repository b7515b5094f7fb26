#pragma once
// The text of the CSV that a capture converts into: the header, the time-stamp text, command and
// response names, and the cells of every row kind.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor::capture_export {

inline constexpr std::array<std::string_view, 10> CSV_HEADER{
    "timestamp", "mac", "type", "raw_hex", "notify_kind", "sample_rate", "channel_count", "lost_count",
    "samples_info", "first_sample"};

using CsvRow = std::array<std::string, 10>;

// Local date and time of a millisecond stamp, "YYYY-mm-ddTHH:MM:SS" with ".uuuuuu" unless the stamp is on a
// whole second. Throws std::out_of_range for a stamp that cannot be a date (trace_store::stamp_is_date).
std::string _ts_str(std::uint64_t ts_ms);

// _ts_str, remembering the text of the last second converted: rows come in time order, many a second.
class TimestampText {
 public:
  // Valid until the next call.
  std::string_view operator()(std::uint64_t ts_ms);

 private:
  std::uint64_t second_ = 0;
  bool known_ = false;
  std::string text_;
};

// Member names of the protocol's command and response codes; "0x" and two or more hex digits without one.
std::string _command_name(std::uint8_t value);
std::string _response_code_name(std::uint8_t value);

// Two lower-case hex digits per byte, appended to `out`.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string hex_text(std::span<const std::uint8_t> bytes);
// The payload as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string event_text(std::span<const std::uint8_t> payload);

// The row of a BIN_RECORD_CMD_SEND record ("cmd_send") or of any other kind taken as a response ("cmd_recv").
CsvRow _cmd_row(std::uint8_t record_type, std::uint64_t ts_ms, std::string_view mac,
                std::span<const std::uint8_t> payload);
// The "parsed" row of one decoded batch, stamped ts_ms; or with the time-stamp text already made.
CsvRow _parsed_row(std::uint64_t ts_ms, const SignalFrame& frame);
CsvRow parsed_row(std::string_view ts_text, const SignalFrame& frame);

}  // namespace sensor::capture_export
