#include "sensor/trace_store/bin_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/toolbox/written_file.hpp"

namespace sensor::trace_store {

namespace {

// Buffered bytes that raise a flush request on their own, as a full file buffer would, so that
// large records do not wait for the record count. A burst of records costs the flush thread a wake-up,
// two thread switches and a timed wait for every full buffer, together about 15 us on a virtual machine,
// which at 64 KiB was more than the write itself; at 256 KiB it is a small part of it, and both buffers
// still fit a core's cache.
constexpr std::size_t BUFFER_FLUSH_BYTES = 256 * 1024;
// Storage each of the two buffers starts with: a full buffer and the records appended until the flush
// thread takes it. A buffer that doubled once it was full was a fresh mapping for every writer, each of
// its pages a fault on first touch, where a buffer of one size is, from a process's second writer on,
// memory that a closed writer gave back.
// Only the pages a writer fills are touched: a capture at a sensor's rate uses a few of them.
constexpr std::size_t BUFFER_START_BYTES = BUFFER_FLUSH_BYTES + 4096;

// Appended records waiting for the flush thread. Its storage stays between uses, so a steady stream of
// records allocates nothing, and a record is framed in place: a vector's insert and resize cost a record
// as much as the copy.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  explicit RecordBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  // Room for `n` more bytes at the end, to be filled by the caller.
  std::uint8_t* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void swap(RecordBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(std::size_t least) {
    const std::size_t capacity = std::max({least, 2 * capacity_, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

struct BinRecordWriter::Core {
  Core(std::string p, int interval, std::chrono::microseconds gather, FailureCallback failure)
      : path(std::move(p)), flush_interval(interval > 1 ? interval : 1), flush_gather(gather),
        on_failure(std::move(failure)), until_request(flush_interval) {}
  ~Core() {
    if (fd >= 0) ::close(fd);
  }

  // What the flush thread is doing, so that an append wakes it only when it waits for that append.
  enum class Flusher { IDLE, GATHERING, WRITING };

  const std::string path;
  const std::uint64_t flush_interval;
  const std::chrono::microseconds flush_gather;
  const FailureCallback on_failure;
  std::atomic<bool> failed{false};  // read without the lock

  std::mutex mutex;
  std::condition_variable work_cv;  // the flush thread waits here for requests or closing
  std::condition_variable done_cv;  // flush() and close() wait here for completions
  // Guarded by `mutex`:
  int fd = -1;
  bool file_open = false;  // false once closed or disabled; the fd itself goes when no write is in flight
  bool writing = false;    // a swapped-out buffer is being written outside the lock
  bool closing = false;
  Flusher flusher = Flusher::WRITING;  // until the thread first waits
  RecordBuffer pending{BUFFER_START_BYTES};  // appended, not yet handed to the OS
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_completed = 0;
  std::uint64_t urgent_requested = 0;  // the latest request of a flush() that waits for it
  std::uint64_t until_request = 0;     // records left before the next background request
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> first_data_ts;
  std::optional<std::uint64_t> last_data_ts;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::time_point::min();

  // The file stays open after a failure that was not the disk's until what it accepted is written.
  void close_fd_if_idle_locked() {
    if (!file_open && !writing && pending.empty() && fd >= 0) {
      ::close(fd);  // a failing close changes nothing for the capture
      fd = -1;
    }
  }

  bool buffer_full_locked() const { return pending.size() >= BUFFER_FLUSH_BYTES; }

  // Appends one record to the buffer (_write_one). Bookkeeping follows only a complete append.
  // True when the flush thread waits for what this append brought (a request, or a full buffer): the
  // caller wakes it once it has let go of the lock, so that the thread does not wake only to wait for it.
  bool write_one_locked(std::uint8_t record_type, std::uint64_t ts_ms, std::span<const std::uint8_t> payload) {
    if (payload.size() > UINT32_MAX) {
      throw std::length_error(fmt::format("payload of {} bytes does not fit a record", payload.size()));
    }
    const bool was_full = buffer_full_locked();
    pack_record(record_type, ts_ms, payload, pending.extend(HEADER_SIZE + payload.size()));
    offset += HEADER_SIZE + payload.size();
    if (record_type == BIN_RECORD_DATA) {
      if (!first_data_ts) first_data_ts = ts_ms;
      last_data_ts = ts_ms;
    }
    const bool interval_done = --until_request == 0;  // a countdown: a division per record cost as much as the copy
    if (interval_done) until_request = flush_interval;
    const bool filled = !was_full && buffer_full_locked();
    if (!interval_done && !filled) return false;
    ++flush_requested;
    return flusher == Flusher::IDLE || (filled && flusher == Flusher::GATHERING);
  }

  // Disables the writer on its first failure (_handle_write_error); `err` is an errno or 0. Records
  // accepted before it are still written unless the file itself failed: their offsets were handed out.
  void handle_write_error_locked(int err, std::string_view what, bool file_failed) {
    if (failed.load()) return;
    failed.store(true);
    std::string_view reason = what;
    if (err == ENOSPC) {
      reason = "磁盘空间不足";
    } else if (err == EACCES || err == EPERM) {
      reason = "没有写入权限或文件被占用";
    }
    Journal::e(TAG, fmt::format("bin 文件写入失败，已停止记录: {} ({})", path, reason));
    file_open = false;
    if (file_failed) {
      pending.clear();
    } else if (!pending.empty()) {
      ++flush_requested;  // the flush thread writes the rest, then closes the file
      urgent_requested = flush_requested;
      work_cv.notify_one();
    }
    close_fd_if_idle_locked();
    if (on_failure) on_failure(std::string(what));
  }

  void handle_errno_locked(int err) { handle_write_error_locked(err, std::system_category().message(err), true); }

  // A record refused before it reached the buffer (too large, no memory for it).
  void handle_exception_locked(const std::exception& e) {
    const auto* sys = dynamic_cast<const std::system_error*>(&e);
    handle_write_error_locked(sys ? sys->code().value() : 0, e.what(), false);
  }

  std::uint64_t write_record(std::uint8_t record_type, std::span<const std::uint8_t> payload, std::uint64_t ts_ms,
                             std::optional<std::uint64_t> perf_ns) {
    std::unique_lock lock(mutex);
    if (!file_open) return BinRecordWriter::NOT_WRITTEN;
    const std::uint64_t at = perf_ns ? offset + HEADER_SIZE + PreciseTsPayloadStruct::size : offset;
    bool wake = false;
    try {
      if (perf_ns) {
        std::array<std::uint8_t, PreciseTsPayloadStruct::size> stamp{};
        PRECISE_TS_PAYLOAD_STRUCT.pack(*perf_ns, stamp);
        wake = write_one_locked(BIN_RECORD_PRECISE_TS, ts_ms, stamp);
      }
      wake = write_one_locked(record_type, ts_ms, payload) || wake;
    } catch (const std::exception& e) {
      handle_exception_locked(e);
      return BinRecordWriter::NOT_WRITTEN;
    }
    lock.unlock();
    if (wake) work_cv.notify_one();
    return at;
  }

  // After a write the flush thread rests for `flush_gather`, woken early only by a full buffer, a waiting
  // flush() or closing, so that requests raised meanwhile wake nobody and share the next write. Then it
  // waits for a request. False when the writer is closing.
  bool wait_for_due_request(std::unique_lock<std::mutex>& lock) {
    flusher = Flusher::GATHERING;
    work_cv.wait_until(lock, last_write + flush_gather,
                       [&] { return closing || urgent_requested > flush_completed || buffer_full_locked(); });
    flusher = Flusher::IDLE;
    work_cv.wait(lock, [&] { return closing || flush_completed < flush_requested; });
    flusher = Flusher::WRITING;
    return !closing;
  }

  // The flush thread: one write serves every request raised before it took the buffer.
  void flush_loop() {
    RecordBuffer out(BUFFER_START_BYTES);
    std::unique_lock lock(mutex);
    while (wait_for_due_request(lock)) {
      const std::uint64_t target = flush_requested;
      last_write = std::chrono::steady_clock::now();
      if (fd >= 0 && !pending.empty()) {
        out.swap(pending);
        writing = true;
        const int file = fd;
        lock.unlock();
        const int err = write_all(file, out.bytes().data(), out.bytes().size());
        out.clear();
        lock.lock();
        writing = false;
        if (err != 0) handle_errno_locked(err);
        close_fd_if_idle_locked();
      }
      flush_completed = target;
      done_cv.notify_all();
    }
  }

  void flush() {
    std::unique_lock lock(mutex);
    if (!file_open || closing) return;
    const std::uint64_t target = ++flush_requested;
    urgent_requested = target;
    work_cv.notify_one();
    done_cv.wait(lock, [&] { return flush_completed >= target || closing; });
  }

  // The remainder and the back-filled range are written outside the lock: a stuck file must not
  // hold appends or a waiting flush(), which closing releases.
  void close() {
    std::unique_lock lock(mutex);
    closing = true;
    work_cv.notify_all();
    done_cv.notify_all();
    if (!file_open && !writing && pending.empty()) return;
    done_cv.wait(lock, [&] { return !writing; });
    if (file_open || !pending.empty()) {
      // A writer disabled by a refused record writes what it accepted, without the back-fill.
      const bool back_fill = file_open;
      file_open = false;  // later appends are refused; the fd stays while this write is in flight
      RecordBuffer rest;
      rest.swap(pending);
      writing = true;
      const int file = fd;
      std::array<std::uint8_t, HeaderPayloadStruct::size> range{};
      HEADER_PAYLOAD_STRUCT.pack({first_data_ts.value_or(0), last_data_ts.value_or(0)}, range);
      lock.unlock();
      int err = write_all(file, rest.bytes().data(), rest.bytes().size());
      if (err == 0 && back_fill) err = write_all(file, range.data(), range.size(), static_cast<off_t>(HEADER_SIZE));
      lock.lock();
      writing = false;
      if (err != 0) handle_errno_locked(err);
    }
    close_fd_if_idle_locked();
  }
};

BinRecordWriter::BinRecordWriter(std::string path, int flush_interval, Timings timings, FailureCallback on_failure)
    : core_(std::make_shared<Core>(std::move(path), flush_interval, timings.flush_gather, std::move(on_failure))),
      timings_(timings) {
  const std::filesystem::path fs_path(core_->path);
  if (fs_path.has_parent_path()) std::filesystem::create_directories(fs_path.parent_path());
  // Captures hold health data: owner-only, and never written through a planted symbolic link.
  const int fd = open_written_file(core_->path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + core_->path);
  {
    std::lock_guard lock(core_->mutex);
    core_->fd = fd;
    core_->file_open = true;
  }
  flusher_ = NamedThread("BinFlush-" + fs_path.filename().string(), [core = core_] { core->flush_loop(); });
  write_record(BIN_RECORD_HEADER, std::array<std::uint8_t, HEADER_PAYLOAD_SIZE>{});
}

BinRecordWriter::~BinRecordWriter() { close(); }

std::uint64_t BinRecordWriter::append(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                      std::uint64_t ts_ms) {
  return core_->write_record(record_type, payload, ts_ms, std::nullopt);
}

std::uint64_t BinRecordWriter::append_precise(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                              std::uint64_t ts_ms, std::uint64_t perf_ns) {
  return core_->write_record(record_type, payload, ts_ms, perf_ns);
}

std::optional<std::uint64_t> BinRecordWriter::write_data(std::span<const std::uint8_t> data) {
  return write_record(BIN_RECORD_DATA, data);
}

std::optional<std::uint64_t> BinRecordWriter::write_config(const nlohmann::ordered_json& config) {
  return write_record(BIN_RECORD_CONFIG, encode_bin_config(config));
}

void BinRecordWriter::flush() { core_->flush(); }

void BinRecordWriter::close() {
  std::lock_guard guard(close_mutex_);
  core_->close();
  flusher_.timed_join(timings_.close_join);
}

bool BinRecordWriter::failed() const noexcept { return core_->failed.load(); }

const std::string& BinRecordWriter::path() const noexcept { return core_->path; }

}  // namespace sensor::trace_store
