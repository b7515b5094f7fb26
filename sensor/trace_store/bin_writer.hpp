#pragma once
// Appends capture records to one file from any number of threads. Appends only copy into a
// memory buffer under the writer's lock; a flush thread hands the buffer to the OS outside that
// lock, so a slow disk never stalls the threads that record packets. The first disk error
// disables the writer for good (one ERROR line); later writes return no offset.
// Every `flush_interval` records raise a flush request. Requests raised within `flush_gather` of the
// flush thread's last write are served together at the end of that time, so a burst of records costs
// one wake-up and one write(2) per gather time or per 256 KiB, not one per interval; flush() and
// close() never wait for it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

struct BinRecordWriterTimings {
  std::chrono::milliseconds close_join{2000};  // how long close() waits for the flush thread
  std::chrono::microseconds flush_gather{2000};  // least time between two background writes, see above
};

class BinRecordWriter {
 public:
  using Timings = BinRecordWriterTimings;
  // Told once, with the system's text of the error, when the first disk error disabled the writer; called
  // on the thread that met it, under the writer's lock: it must not call the writer.
  using FailureCallback = std::function<void(const std::string& reason)>;

  // Creates missing directories and the file (mode 0600, never through a symbolic link), truncating
  // an existing one, starts the flush thread "BinFlush-<file name>" and writes the HEADER record.
  // Throws std::system_error / std::filesystem::filesystem_error when the directory, the file or the
  // thread cannot be created. `flush_interval` below 1 counts as 1.
  explicit BinRecordWriter(std::string path, int flush_interval = DEFAULT_FLUSH_INTERVAL, Timings timings = {},
                           FailureCallback on_failure = {});
  ~BinRecordWriter();  // close()

  BinRecordWriter(const BinRecordWriter&) = delete;
  BinRecordWriter& operator=(const BinRecordWriter&) = delete;

  // Appends one record, preceded by a PRECISE_TS record with the same ts_ms when `perf_ns` is given,
  // and returns the offset of the main record. `ts_ms` defaults to the wall clock at the call.
  // Absent once the writer is closed or disabled, or when this append failed.
  // Inline, so that its optionals are made and read where they are used: passed to and from the library,
  // each cost a record a stalled load of its flag.
  std::optional<std::uint64_t> write_record(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                            std::optional<std::uint64_t> ts_ms = {},
                                            std::optional<std::uint64_t> perf_ns = {}) {
    // Taken before the lock; a clock set before 1970 counts as 0.
    const std::uint64_t stamp = ts_ms ? *ts_ms : static_cast<std::uint64_t>(std::max<std::int64_t>(wall_now_ms(), 0));
    const std::uint64_t at =
        perf_ns ? append_precise(record_type, payload, stamp, *perf_ns) : append(record_type, payload, stamp);
    if (at == NOT_WRITTEN) return std::nullopt;
    return at;
  }
  std::optional<std::uint64_t> write_data(std::span<const std::uint8_t> data);
  // Encodes first, on every call; an encoding failure reaches the caller and nothing is written.
  std::optional<std::uint64_t> write_config(const nlohmann::ordered_json& config);

  // Returns once every record appended before the call has reached the OS (no disk sync), or at
  // once when the writer is closed, closing or disabled.
  void flush();
  // Writes what is buffered, back-fills the HEADER's first/last DATA stamps, closes the file and
  // waits up to Timings::close_join for the flush thread. Idempotent.
  void close();

  bool failed() const noexcept;
  const std::string& path() const noexcept;

 private:
  static constexpr std::uint64_t NOT_WRITTEN = UINT64_MAX;
  // write_record() without and with the PRECISE_TS record: the offset of the main record, or NOT_WRITTEN.
  std::uint64_t append(std::uint8_t record_type, std::span<const std::uint8_t> payload, std::uint64_t ts_ms);
  std::uint64_t append_precise(std::uint8_t record_type, std::span<const std::uint8_t> payload, std::uint64_t ts_ms,
                               std::uint64_t perf_ns);

  struct Core;  // shared with the flush thread, which may outlive a timed-out close()
  std::shared_ptr<Core> core_;
  Timings timings_;
  std::mutex close_mutex_;  // serialises close() and the join of the flush thread
  NamedThread flusher_;
};

}  // namespace sensor::trace_store
