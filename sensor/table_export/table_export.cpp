#include "sensor/table_export/table_export.hpp"

#include <sys/stat.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "sensor/decode_state/capture_decoding.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/table_export/csv_file.hpp"
#include "sensor/table_export/csv_rows.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor::capture_export {

namespace {

using Clock = std::chrono::steady_clock;
namespace ts = trace_store;

// Commands, responses, events and packets are written as rows of their own; the other kinds only steer.
bool has_own_row(std::uint8_t record_type) {
  return record_type == ts::BIN_RECORD_CMD_SEND || record_type == ts::BIN_RECORD_CMD_RECV ||
         record_type == ts::BIN_RECORD_EVENT || record_type == ts::BIN_RECORD_DATA;
}

// One conversion on its private loop: the capture reader and the data context's parse loop share that
// loop's thread and take turns only where the reader waits, so the parsed rows of the packets queued so far
// come as one block at each such wait.
class Conversion {
 public:
  Conversion(std::string bin_path, std::uint64_t bin_size, CsvFile& csv, EventLoop& loop, const ExportTimings& timings)
      : bin_path_(std::move(bin_path)),
        bin_size_(bin_size),
        csv_(csv),
        loop_(loop),
        timings_(timings),
        decoding_(loop, {.mac = std::nullopt,
                         .source = "conversion",
                         .on_device_info_changed = {},
                         .start_consumer = [this](const auto& ctx) { start_parse_loop(ctx); },
                         .keep_going = [this] { return !parse_done_; },
                         .timings = timings}),
        parse_end_(loop.executor()),
        next_progress_(Clock::now() + timings.progress_interval) {}

  // Reads every record and ends the parse loop; a failure is rethrown once the parse loop has ended.
  asio::awaitable<void> run() {
    std::exception_ptr failure;
    try {
      auto reading = read_records();
      co_await std::move(reading);
      auto finish = decoding_.feed().finish();
      co_await std::move(finish);
      raise_row_failure();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) close_context();  // nothing more is decoded after a failure
    auto end = end_parse_loop();
    co_await std::move(end);
    if (failure) std::rethrow_exception(failure);
  }

  // Stops the data context; a failure to close it changes nothing of the outcome.
  void close_context() noexcept { decoding_.feed().close(); }

  std::uint64_t rows_written() const { return rows_; }
  std::vector<ts::CaptureDamage>& damage() { return damage_; }

 private:
  asio::awaitable<void> read_records() {
    auto reader = ts::iter_bin_records(bin_path_);
    // Decoded through the same steps as a replay, so the parsed rows are the batches the replay gives.
    CaptureSteps steps(outline_capture());
    std::uint64_t bytes_read = 0;
    bool capture_record = false;
    while (auto record = reader.next()) {
      raise_row_failure();
      for (const auto& stretch : reader.damage()) note_damage(stretch);
      if (ts::stamp_is_date(record->ts_ms)) last_ts_ = record->ts_ms;
      bytes_read += ts::HEADER_SIZE + record->payload.size();
      capture_record = capture_record || ts::is_known_record_kind(record->record_type);
      write_record_row(*record, reader.record_offset());
      steps.read(std::move(*record));
      auto stepping = take_steps(steps, reader.record_offset());
      co_await std::move(stepping);
      report_progress(bytes_read);
    }
    for (const auto& stretch : reader.damage()) note_damage(stretch);
    steps.end();
    auto stepping = take_steps(steps, reader.record_offset());
    co_await std::move(stepping);
    if (!capture_record) throw NoCaptureRecord("no capture record in bin file: " + bin_path_);
  }

  // A first reading of the capture, for what its records in file order tell too late: the streams a
  // synchronised start gave up, none of whose packets reached the application or gives a parsed row, and each
  // recording's first configuration.
  CaptureOutline outline_capture() const {
    CaptureOutline outline;
    auto reader = ts::iter_bin_records(bin_path_);
    while (auto record = reader.next()) outline.read(*record);
    return outline;
  }

  // The record's own row, in file order: the transcript of the capture. A record whose stamp cannot be a
  // date is damage: its row is left out, while its packet or event still counts for the decoding.
  void write_record_row(const ts::BinRecord& record, std::uint64_t offset) {
    if (!has_own_row(record.record_type)) return;
    if (!ts::stamp_is_date(record.ts_ms)) {
      note_skipped({offset, ts::HEADER_SIZE + record.payload.size(), 1},
                   fmt::format("a record whose time stamp is no date ({} ms)", record.ts_ms));
      return;
    }
    switch (record.record_type) {
      case ts::BIN_RECORD_CMD_SEND:
      case ts::BIN_RECORD_CMD_RECV:
        write_row(_cmd_row(record.record_type, record.ts_ms, device_mac_, record.payload));
        break;
      case ts::BIN_RECORD_EVENT:
        write_payload_row(record.ts_ms, "event", record.payload, event_text(record.payload));
        break;
      default:  // BIN_RECORD_DATA
        write_payload_row(record.ts_ms, "raw", record.payload, {});
    }
  }

  // Carries out the decoding steps the records read so far let go, in order; the record read last starts at
  // `record_offset`.
  asio::awaitable<void> take_steps(CaptureSteps& steps, std::uint64_t record_offset) {
    using Kind = CaptureStep::Kind;
    while (auto step = steps.next()) {
      switch (step->kind) {
        case Kind::packet: {
          if (!decoding_.decodes(*step)) break;
          decoding_.note_first_packet(*step);
          auto feeding = decoding_.feed().feed(std::move(step->record.payload));
          if (!co_await std::move(feeding)) throw std::runtime_error("the parse loop ended with packets still to decode");
          break;
        }
        case Kind::config:
        case Kind::config_ahead: {
          auto taking = take_config(*step, record_offset);
          co_await std::move(taking);
          break;
        }
        default: {
          auto taking = decoding_.take(*step);
          co_await std::move(taking);
        }
      }
    }
  }

  // A configuration that cannot be used is damage, passed over: the packets after it are decoded with the one
  // in force. A configuration's own step comes as its record is read, the last one; one taken ahead is told
  // where its record stands.
  asio::awaitable<void> take_config(const CaptureStep& step, std::uint64_t record_offset) {
    auto taking = decoding_.take_config(step);
    const auto refusal = co_await std::move(taking);
    if (step.kind != CaptureStep::Kind::config) co_return;
    if (refusal) {
      note_skipped({record_offset, ts::HEADER_SIZE + step.record.payload.size(), 1},
                   fmt::format("a configuration record that cannot be used ({})", *refusal));
    } else if (!mac_named_) {
      // The rows name the device from the first configuration record read on, wherever it was taken.
      device_mac_ = decoding_.feed().context()->deviceMac();
      mac_named_ = true;
    }
  }

  // Records stepped over are damage: reported with their offset and size.
  void note_skipped(const ts::CaptureDamage& stretch, std::string_view what) {
    damage_.push_back(stretch);
    Journal::w(TAG, fmt::format("Capture {} has {} at offset {}: {} bytes skipped", bin_path_, what, stretch.offset,
                                stretch.bytes_unread));
  }
  // What the reader did not read as records of a known kind: records of no known kind, each run of them told
  // once however long, and bytes it passed over unread.
  void note_damage(const ts::CaptureDamage& stretch) {
    if (stretch.records > 0) {
      note_skipped(stretch, ts::unknown_kind_text(stretch.records));
      return;
    }
    damage_.push_back(stretch);
    Journal::w(TAG, fmt::format("Capture {} is damaged at offset {}: {} bytes left unread", bin_path_, stretch.offset,
                                stretch.bytes_unread));
  }

  // The first configuration made the context: its parse loop starts at the reader's next wait.
  void start_parse_loop(const std::shared_ptr<DeviceHandleDataCtx>& ctx) {
    parse_task_ = loop_.spawn(
        ctx->run_parse_loop([this](FrameList& frames) { write_parsed_rows(frames); },
                            [](std::string_view message) { Journal::w(TAG, fmt::format("parse error: {}", message)); }),
        [this](std::exception_ptr) {
          parse_done_ = true;
          decoding_.feed().interrupt();
          parse_end_.cancel();
        });
    if (!parse_task_) throw LoopClosedError(loop_.name());
  }

  asio::awaitable<void> end_parse_loop() {
    if (!parse_task_) co_return;
    parse_task_.cancel();
    const auto deadline = Clock::now() + timings_.parse_stop_limit;
    while (!parse_done_ && Clock::now() < deadline) {
      parse_end_.expires_at(deadline);
      std::error_code ignored;
      co_await parse_end_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  template <class Cells>
  void write_row(const Cells& cells) {
    csv_.write_row(cells);
    ++rows_;
  }

  // A raw or event row: the record's stamp, the MAC, the kind, the payload in hex and a description.
  void write_payload_row(std::uint64_t ts_ms, std::string_view kind, std::span<const std::uint8_t> payload,
                         std::string_view description) {
    hex_.clear();
    append_hex(hex_, payload);
    const std::array<std::string_view, 10> row{ts_text_(ts_ms), device_mac_, kind, hex_, description, {}, {}, {}, {}, {}};
    write_row(row);
  }

  // Called by the parse loop on this thread; every batch carries the stamp of the last record read that is a
  // date. A row that cannot be written fails the conversion at the reader's next step rather than going missing.
  void write_parsed_rows(FrameList& frames) {
    if (row_failure_) return;
    try {
      const std::string_view stamp = ts_text_(last_ts_);
      for (const auto& frame : frames) write_row(parsed_row(stamp, *frame));
    } catch (const std::exception&) {
      row_failure_ = std::current_exception();
    }
  }

  void raise_row_failure() const {
    if (row_failure_) std::rethrow_exception(row_failure_);
  }

  void report_progress(std::uint64_t bytes_read) {
    const auto now = Clock::now();
    if (now < next_progress_) return;
    next_progress_ = now + timings_.progress_interval;
    Journal::i(TAG, fmt::format("table_export: {} {}% read, {} rows so far", bin_path_,
                                bin_size_ ? bytes_read * 100 / bin_size_ : 100, rows_));
  }

  const std::string bin_path_;
  const std::uint64_t bin_size_;
  CsvFile& csv_;
  EventLoop& loop_;
  const ExportTimings timings_;

  std::string device_mac_;  // of the first configuration; later ones do not change it
  bool mac_named_ = false;
  CaptureDecoding decoding_;
  TaskHandle parse_task_;
  bool parse_done_ = false;
  asio::steady_timer parse_end_;  // woken when the parse loop ends

  std::uint64_t last_ts_ = 0;  // the stamp of the last record read that is a date
  std::uint64_t rows_ = 0;
  std::vector<ts::CaptureDamage> damage_;
  std::exception_ptr row_failure_;  // of a parsed row; raised by the reader
  TimestampText ts_text_;
  std::string hex_;
  Clock::time_point next_progress_;
};

}  // namespace

std::string default_csv_path(std::string_view bin_path) {
  const auto slash = bin_path.find_last_of('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = bin_path.substr(name_start);
  const std::size_t stem_start = name.find_first_not_of('.');
  const auto dot = stem_start == std::string_view::npos ? std::string_view::npos : name.find_last_of('.');
  const bool has_extension = dot != std::string_view::npos && dot > stem_start;
  const std::string_view base = has_extension ? bin_path.substr(0, name_start + dot) : bin_path;
  return std::string(base) + ".csv";
}

ExportResult table_export(const std::string& bin_path, const std::optional<std::string>& csv_path,
                          const ExportTimings& timings) {
  // The conversion runs a loop of its own on this thread: a loop already running here would stand still.
  if (EventLoop::current())
    throw std::logic_error("table_export cannot run on a thread that runs an event loop: " +
                           EventLoop::current()->name());
  if (const auto why = path_text_refusal(bin_path))
    throw std::invalid_argument(fmt::format("cannot convert {}: {}", printable_text(bin_path), *why));
  if (const auto why = csv_path ? path_text_refusal(*csv_path) : std::nullopt)
    throw std::invalid_argument(fmt::format("cannot write the CSV to {}: {}", printable_text(*csv_path), *why));
  struct stat bin {};
  if (bin_path.empty() || ::stat(bin_path.c_str(), &bin) != 0 || !S_ISREG(bin.st_mode))
    throw BinFileNotFound("bin file not found: " + bin_path);
  const std::string csv_out = csv_path && !csv_path->empty() ? *csv_path : default_csv_path(bin_path);

  CsvFile csv(csv_out, bin_path);
  csv.write_row(CSV_HEADER);

  EventLoop loop{std::string(TAG)};
  std::exception_ptr failure;
  std::uint64_t rows = 0;
  ExportResult result{csv_out, {}};
  {
    Conversion conversion(bin_path, static_cast<std::uint64_t>(bin.st_size), csv, loop, timings);
    loop.spawn(conversion.run(), [&](std::exception_ptr e) {
      failure = e;
      loop.stop();
    });
    loop.run();
    conversion.close_context();
    rows = conversion.rows_written();
    result.damage = std::move(conversion.damage());
  }
  loop.stop();
  if (failure) std::rethrow_exception(failure);  // the file's destructor removes the partial CSV
  csv.close();
  Journal::i(TAG, fmt::format("table_export: {} -> {} ({} rows)", bin_path, csv_out, rows));
  return result;
}

std::string parseTableExport(const std::string& bin_path, const std::optional<std::string>& csv_path) {
  Journal::controller(HUB_TAG, fmt::format("parseTableExport called: {} -> {}", bin_path, csv_path.value_or("None")));
  return table_export(bin_path, csv_path).csv_path;
}

}  // namespace sensor::capture_export
