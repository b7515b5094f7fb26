#pragma once
// The protocol object's capture: one file per recording in a private temporary directory, the record
// operations the rest of the object writes through, the export of a finished capture, and the recovery
// of packets the raw notification queue could not take.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/toolbox/raw_queue.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace sensor::trace_store {
class BinRecordWriter;
}

namespace sensor::kavrin {

using RawQueue = sensor::RawQueue;

struct CaptureOptions {
  // Root under which the private capture directory is made; the system temporary directory if empty.
  std::filesystem::path temp_root;
  // Free bytes of the file system holding a path; throws when it cannot tell. statvfs if empty.
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes;
  std::uint64_t min_free_bytes = BIN_MIN_FREE_BYTES;
  std::chrono::milliseconds offset_wait{500};        // recovery thread's wait for an offset
  std::chrono::milliseconds put_wait{500};           // each attempt to put a packet back
  std::chrono::milliseconds recovery_join{2000};     // bound of the recovery thread's join
  std::chrono::milliseconds mem_warn_interval{2000}; // at most one cache-full warning per interval
  // Told why, once, when a write failure ended the capture being recorded; on the thread that met it,
  // which must not be kept waiting.
  std::function<void(const std::string& reason)> on_write_failure;
  // Told, with the reason and where the capture is kept, when a finished capture could not be exported, or
  // could not be marked afterwards (mark_stream_abandoned).
  std::function<void(const std::string& message)> on_export_failure;
};

// "<name>_<mac>_<YYYYMMDD_HHMMSS>.bin" for a capture opened at `local_time`.
std::string capture_file_name(std::string_view device_name, std::string_view record_name, std::string_view address,
                              const std::tm& local_time);

// Why captures cannot be exported to `export_path`, or nothing when they can: it holds a NUL byte, its
// directory cannot be created or written, or what is at that name must not receive them (see
// written_file.hpp). Creates the missing directories, as an export does.
std::optional<std::string> capture_export_refusal(const std::string& export_path);

// A private (0700, owned by us) directory under `root` for temporary captures: "biolane-captures-<uid>",
// created when missing; when something else has that name, one made beside it once per process and
// `root` (and named in the log), then reused.
std::filesystem::path private_capture_dir(const std::filesystem::path& root);

class CaptureRecorder {
 public:
  // `mac` routes the log lines to the device's log.
  explicit CaptureRecorder(std::string mac, CaptureOptions options = {});
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  // What names the capture file and the recovery thread.
  void set_identity(std::string device_name, std::string record_name, std::string address);
  // Where recovered packets go (null: recovered packets are dropped).
  void set_raw_queue(std::shared_ptr<RawQueue> queue);

  void _open_trace_store();
  void close_trace_store();
  // Ends the capture and deletes its temporary file, after exporting it to `export_path` when one is
  // given; an export that fails keeps the file and tells on_export_failure.
  void finalize_trace_store(std::string_view export_path = {});
  // The worker ends: the open capture ends where it is, kept whole in its temporary file, neither exported nor
  // deleted. Where the capture is kept: that file, or the one where an end before put it (its export, or the
  // temporary file an export failed to move); nothing when that end deleted it or none was recorded. Looked at
  // and ended in one step with the capture's end, so that no stop can end it in between.
  std::optional<std::filesystem::path> keep_trace_store();
  // The stream recorded last was given up by a synchronised start: its capture says so, the open one, or,
  // when that capture has ended already (a lost link closes it first), the file it was kept in, behind it.
  // Only while that file is still the one the capture went into and ends where the capture ended: a mark
  // anywhere else would give up another stream, so it is then left out and on_export_failure told.
  void mark_stream_abandoned();
  void write_bin_config(const nlohmann::ordered_json& config);
  // Offset of the DATA record, or nothing when no capture records it.
  std::optional<std::uint64_t> _write_bin_data(std::span<const std::uint8_t> data,
                                               std::optional<std::int64_t> ts_ms = std::nullopt,
                                               std::optional<std::int64_t> perf_ns = std::nullopt);
  // The record's millisecond stamp, also when nothing was written.
  std::int64_t _write_bin_record(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                 std::optional<std::int64_t> perf_ns = std::nullopt,
                                 std::optional<std::int64_t> ts_ms = std::nullopt);
  std::int64_t log_bin_event(std::string_view name, std::optional<std::int64_t> perf_ns = std::nullopt,
                             std::optional<std::int64_t> ts_ms = std::nullopt);

  // Called on the notification thread when the raw queue stayed full; never wait. A packet goes back into the
  // raw queue only within the stream it came in.
  void _queue_bin_recovery(std::optional<std::uint64_t> offset);
  void _queue_mem_recovery(Bytes data);
  void _start_bin_recovery();
  // A stream starts: the packets set aside so far are of the streams before it and are given up. One the
  // recovery thread holds is given up at its next attempt to put it back (packets_unparked() waits for it).
  void give_up_parked();

  std::optional<std::string> capture_path() const;
  // Why no capture is recorded: the last opening was refused (too little free space, or it failed) or a
  // write failure ended the capture; nothing once a capture opens.
  std::optional<std::string> recording_failure() const;
  // Hands every record appended so far to the file, for readers of the open capture.
  void flush();
  std::size_t queued_offsets() const;
  std::size_t cached_packets() const;
  // Packets handed to recovery that are neither back in the raw queue nor given up; a packet leaves the
  // count only once its put is done. Any thread.
  std::size_t parked_packets() const;
  // Returns once no packet is parked, or at `deadline`, with how many still are. On a single-threaded loop.
  asio::awaitable<std::size_t> packets_unparked(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Shared;
  struct Recovery {
    std::shared_ptr<std::atomic<bool>> stop;  // each thread has its own: a late one never resumes
    std::unique_ptr<NamedThread> thread;
  };
  static void recovery_loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<std::atomic<bool>>& stop);
  static void recover_payload(Shared& shared, RawQueue& queue, Bytes payload, std::uint64_t stream,
                              const std::atomic<bool>& stop);

  // The file an ended capture was kept in (its export, or the temporary file an export failed to move), as
  // it was right after: which file, and where the capture ended in it.
  struct KeptCapture {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t end = 0;
  };
  // The file at `path` as it is now, or nothing when it cannot be examined.
  static std::optional<KeptCapture> kept_as_it_is(const std::filesystem::path& path);
  // finalize_trace_store() with ending_mutex_ held.
  void end_capture(std::string_view export_path);
  // Appends `record` to the file `kept` describes, while it still is that file and ends there; returns its
  // new end. Throws with the reason otherwise, or when the write fails (then cut back to where it was).
  static off_t append_behind(const KeptCapture& kept, std::span<const std::uint8_t> record);

  std::shared_ptr<Shared> shared_;
  // Serialises a capture's end, export included, with a mark that may have to follow it into its file.
  std::mutex ending_mutex_;
  std::optional<KeptCapture> kept_;  // guarded by ending_mutex_; none once another capture opened
  std::mutex recovery_mutex_;
  Recovery recovery_;
  std::chrono::steady_clock::time_point mem_drop_last_log_{};  // notification thread only
  bool mem_drop_logged_ = false;
};

}  // namespace sensor::kavrin
