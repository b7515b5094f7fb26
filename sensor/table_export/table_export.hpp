#pragma once
// Conversion of a capture file into CSV through the same decoding pipeline as a live stream: every raw
// packet, link event, command and response of the capture becomes a row, and so does every batch decoded
// from its packets. table_export() is the whole conversion; the hub's parseTableExport passes its arguments
// through and returns its result.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sensor/decode_state/capture_feed.hpp"

namespace sensor::capture_export {

inline constexpr std::string_view TAG = "TableExport";
// The hub's tag, under which its conversion entry logs the call.
inline constexpr std::string_view HUB_TAG = "DeviceHub";

// The capture path is empty, missing or not a regular file: "bin file not found: <path>".
struct BinFileNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The feed's waits (the raw queue's drains and settles), and the conversion's own.
struct ExportTimings : CaptureFeedTimings {
  std::chrono::milliseconds parse_stop_limit{5000};  // the parse loop's end once cancelled
  std::chrono::milliseconds progress_interval{5000};  // between progress lines of a long conversion
};

// The capture's path with its extension replaced by ".csv"; leading dots of the file name are no extension,
// and a name without one gets ".csv" appended ("/d/cap.raw.bin" -> "/d/cap.raw.csv", "/d/.bin" -> "/d/.bin.csv").
std::string default_csv_path(std::string_view bin_path);

// Converts the capture at bin_path into CSV at csv_path (absent or empty: default_csv_path) and returns the
// CSV path. Runs on the calling thread, on a private event loop, until the file is complete; refuses
// (std::logic_error) a thread that runs an event loop of the kit. Throws BinFileNotFound before creating
// anything; std::invalid_argument, touching nothing, when csv_path names the capture itself; and passes
// file-system, write and decoding-setup failures through, after closing what it opened.
std::string table_export(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt,
                         const ExportTimings& timings = {});

}  // namespace sensor::capture_export

namespace sensor::capture_export {

// The hub's conversion entry: DeviceHub::parseTableExport passes its arguments here and returns the result.
// Writes "parseTableExport called: <bin_path> -> <csv_path or None>" to the controller log, then converts;
// every failure of the conversion reaches the caller unchanged, after that line.
std::string parseTableExport(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt);

}  // namespace sensor::capture_export
