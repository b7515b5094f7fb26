#pragma once
// Conversion of a capture file into CSV through the same decoding pipeline as a live stream: every raw
// packet, link event, command and response of the capture becomes a row, and so does every batch decoded
// from its packets. table_export() is the whole conversion; the hub's parseTableExport passes its arguments
// through and returns its result.

#include "sensor/toolbox/needs_cxx20.hpp"  // first

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/decode_state/capture_feed.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor::capture_export {

inline constexpr std::string_view TAG = "TableExport";
// The hub's tag, under which its conversion entry logs the call.
inline constexpr std::string_view HUB_TAG = "DeviceHub";

// The capture path is empty, missing or not a regular file: "bin file not found: <path>".
struct BinFileNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The capture holds no record of a kind the kit writes: "no capture record in bin file: <path>".
struct NoCaptureRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A finished conversion: where the CSV is, and the stretches of the capture that could not be converted, in file
// order: each run of records of no known kind as one, and configuration records that cannot be used, stepped
// over by their lengths; records whose stamp cannot be a date, whose rows are left out; and bytes that frame
// as no record, passed over unread, a record cut at the file's end included.
struct ExportResult {
  std::string csv_path;
  std::vector<trace_store::CaptureDamage> damage;
};

// The feed's waits for the decoding, and the conversion's own.
struct ExportTimings : CaptureFeedTimings {
  std::chrono::milliseconds parse_stop_limit{5000};  // the parse loop's end once cancelled
  std::chrono::milliseconds progress_interval{5000};  // between progress lines of a long conversion
};

// The capture's path with its extension replaced by ".csv"; leading dots of the file name are no extension,
// and a name without one gets ".csv" appended ("/d/cap.raw.bin" -> "/d/cap.raw.csv", "/d/.bin" -> "/d/.bin.csv").
std::string default_csv_path(std::string_view bin_path);

// Converts the capture at bin_path into CSV at csv_path (absent or empty: default_csv_path). Runs on the
// calling thread, on a private event loop, until the file is complete; refuses (std::logic_error) a thread
// that runs an event loop of the kit. Throws BinFileNotFound before creating anything; std::invalid_argument,
// touching nothing, when either path holds a NUL byte or csv_path names the capture itself or a file that
// holds another capture; NoCaptureRecord when nothing of the file is a capture; and passes file-system, write
// and decoding-setup failures through. A failed conversion leaves no CSV behind. Damage is also logged as a
// warning.
ExportResult table_export(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt,
                         const ExportTimings& timings = {});

}  // namespace sensor::capture_export

namespace sensor::capture_export {

// The hub's conversion entry: DeviceHub::parseTableExport passes its arguments here and returns the CSV's
// path. Writes "parseTableExport called: <bin_path> -> <csv_path or None>" to the controller log, then
// converts; every failure of the conversion reaches the caller unchanged, after that line.
std::string parseTableExport(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt);

}  // namespace sensor::capture_export
