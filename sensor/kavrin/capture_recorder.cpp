#include "sensor/kavrin/capture_recorder.hpp"

#include <asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "sensor/trace_store/bin_writer.hpp"
#include "sensor/trace_store/format_mac.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/toolbox/unique_fd.hpp"
#include "sensor/toolbox/wake_broadcast.hpp"
#include "sensor/toolbox/written_file.hpp"

namespace sensor::kavrin {
namespace {

// Name part of a capture file: the rest of the name must stay within NAME_MAX (255).
constexpr std::size_t kMaxNamePart = 64;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns -1 for an ill-formed byte (i moves by one).
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_alnum(long cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0) return false;
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Keeps Unicode letters and digits and the characters of `keep`; everything else becomes "_".
// Stops before `max_bytes` without splitting a character.
std::string sanitize(std::string_view text, std::string_view keep, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = next_code_point(text, i);
    const bool pass = is_unicode_alnum(cp) || (cp >= 0 && cp < 0x80 && keep.find(static_cast<char>(cp)) != keep.npos);
    const std::string_view piece = pass ? text.substr(start, i - start) : std::string_view("_");
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  return out;
}

// Why `dir` is not a directory that only we may enter, or nothing when it is one.
std::optional<std::string> not_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "cannot be examined: " + std::generic_category().message(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::getuid()) return "is owned by another user";
  if ((st.st_mode & 0077) != 0) return fmt::format("is open to other users (mode {:o})", st.st_mode & 0777);
  return std::nullopt;
}

std::uint64_t statvfs_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir.string());
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Appends the capture at `from` to the open file `to`.
void copy_capture(const std::filesystem::path& from, int to) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + from.string());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + from.string());
    if (n == 0) return;
    if (const int err = write_all(to, buffer.data(), static_cast<std::size_t>(n)))
      throw std::system_error(err, std::generic_category(), "write");
  }
}

// The file at `out` that a capture is appended to, or none when nothing is at that name; creates the
// missing directories. Throws std::system_error (RefusedFile) for anything a capture must not go into.
UniqueFd open_existing_export(const std::filesystem::path& out) {
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
  try {
    return open_for_append(out, false);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  return {};
}

struct stat stat_of(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  return st;
}

// Where an export put a capture: after earlier bytes or not, and the file as it was once the capture was in.
struct Exported {
  bool appended = false;
  struct stat file {};
};

// Appends the capture at `temp` to the file at `out`, or gives it that name when nothing is there. A failed
// append cuts the file back to where it began, so the file stays a sequence of whole captures.
Exported export_capture(const std::filesystem::path& temp, const std::filesystem::path& out) {
  const UniqueFd existing = open_existing_export(out);
  if (!existing) {
    // A new export appears whole or not at all: whoever waits for the file never reads half of it.
    FileBeside part(out);
    copy_capture(temp, part.fd());
    const struct stat file = stat_of(part.fd(), out);  // the name takes this file as it is
    part.commit(false);
    return {false, file};
  }
  const struct stat before = stat_of(existing.get(), out);
  try {
    copy_capture(temp, existing.get());
  } catch (...) {
    // Should the cut fail too, the file ends in a cut capture, where its readers stop.
    [[maybe_unused]] const int cut = ::ftruncate(existing.get(), before.st_size);
    throw;
  }
  return {before.st_size > 0, stat_of(existing.get(), out)};
}

// A capture that holds neither a configuration nor data, whatever events it holds: a stream start refused
// before anything was recorded, perhaps just after a lost link recorded its disconnect. Nothing of it replays,
// and appended to an export it would be a recording without a configuration. A capture that cannot be read
// is taken to hold one: its export then fails and keeps it.
bool holds_no_recording(const std::string& path) {
  try {
    trace_store::BinRecordReader reader(path);
    while (const auto record = reader.next()) {
      if (record->record_type == trace_store::BIN_RECORD_CONFIG || record->record_type == trace_store::BIN_RECORD_DATA)
        return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An event record as a capture holds it: the record header, then the name.
std::vector<std::uint8_t> event_record(std::string_view name, std::int64_t ts_ms) {
  std::vector<std::uint8_t> record(trace_store::HEADER_SIZE + name.size());
  trace_store::pack_record(trace_store::BIN_RECORD_EVENT, static_cast<std::uint64_t>(ts_ms),
                           {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, record.data());
  return record;
}

}  // namespace

struct CaptureRecorder::Shared {
  explicit Shared(std::string m, CaptureOptions o) : mac(std::move(m)), options(std::move(o)) {}
  const std::string mac;
  const CaptureOptions options;

  mutable std::mutex mutex;  // guards the fields below, never held across I/O
  std::shared_ptr<trace_store::BinRecordWriter> writer;
  std::uint64_t capture_id = 0;  // names the capture an offset belongs to
  std::optional<std::string> failure;  // why no capture is recorded
  std::shared_ptr<RawQueue> raw_queue;
  std::string device_name, record_name, address;

  // Counts the streams started: a packet set aside belongs to the stream of its count, and goes back into the
  // raw queue only while that stream runs.
  std::atomic<std::uint64_t> stream{0};
  struct TaggedOffset {
    std::uint64_t capture_id;
    std::uint64_t stream;
    std::uint64_t offset;
  };
  struct CachedPacket {
    std::uint64_t stream;
    Bytes payload;
  };
  BoundedQueue<TaggedOffset> dropped_offsets{BIN_RECOVERY_OFFSET_MAX};
  BoundedQueue<CachedPacket> mem_dropped{MEM_FALLBACK_QUEUE_MAX};
  // Packets in the two queues above or in the recovery thread's hands (parked_packets()).
  std::atomic<std::size_t> parked{0};
  WakeBroadcast none_parked;  // woken when `parked` comes down to 0

  // Queues a packet for recovery, counted; a refused put leaves `item` intact.
  template <class T>
  bool park(BoundedQueue<T>& queue, T&& item) {
    parked.fetch_add(1);  // before the put: a recovery that takes it at once never counts below zero
    if (queue.try_push(std::move(item))) return true;
    unpark();
    return false;
  }
  // A parked packet is done with: put back (the put returned) or given up.
  void unpark() {
    if (parked.fetch_sub(1, std::memory_order_acq_rel) == 1) none_parked.wake_all();
  }
  // Unparks the packet the recovery thread took, however its handling ends.
  struct Unpark {
    Shared& shared;
    ~Unpark() { shared.unpark(); }
  };

  std::pair<std::shared_ptr<trace_store::BinRecordWriter>, std::uint64_t> current() const {
    std::lock_guard lock(mutex);
    return {writer, capture_id};
  }

  void set_failure(std::optional<std::string> why) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
  }

  // The writer of capture `id` failed: only the latest capture's failure stands.
  static void on_writer_failure(const std::weak_ptr<Shared>& weak, std::uint64_t id, const std::string& reason) {
    const auto shared = weak.lock();
    if (!shared) return;
    const std::string why = "capture write failed: " + reason;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->capture_id != id) return;
      shared->failure = why;
    }
    if (shared->options.on_write_failure) shared->options.on_write_failure(why);
  }
};

std::string capture_file_name(std::string_view device_name, std::string_view record_name, std::string_view address,
                              const std::tm& local_time) {
  const std::string_view chosen = !device_name.empty() ? device_name : !record_name.empty() ? record_name : "unknown";
  const std::string name = sanitize(chosen, "-_", kMaxNamePart);
  std::string mac = trace_store::format_mac(address, "-");
  if (mac.empty()) mac = "unknown";
  mac = sanitize(mac, "-", kMaxNamePart);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local_time);
  return fmt::format("{}_{}_{}.bin", name, mac, stamp);
}

std::filesystem::path private_capture_dir(const std::filesystem::path& root) {
  const auto dir = root / fmt::format("biolane-captures-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), dir.string());
  const auto why = not_private(dir);
  if (!why) return dir;
  // Anyone may make that name first in a shared temporary directory; we neither write into what is
  // there nor let it stop our recordings.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::filesystem::path> made;  // per root, the one made beside
  std::lock_guard lock(mutex);
  if (const auto own = made.find(root); own != made.end() && !not_private(own->second)) return own->second;
  std::string fresh = dir.string() + "-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + fresh);
  made.insert_or_assign(root, fresh);
  Journal::w(TAG, fmt::format("capture directory {} {}: recording in {}", dir.string(), *why, fresh));
  return fresh;
}

CaptureRecorder::CaptureRecorder(std::string mac, CaptureOptions options)
    : shared_(std::make_shared<Shared>(std::move(mac), std::move(options))) {}

CaptureRecorder::~CaptureRecorder() { close_trace_store(); }

void CaptureRecorder::set_identity(std::string device_name, std::string record_name, std::string address) {
  std::lock_guard lock(shared_->mutex);
  shared_->device_name = std::move(device_name);
  shared_->record_name = std::move(record_name);
  shared_->address = std::move(address);
}

void CaptureRecorder::set_raw_queue(std::shared_ptr<RawQueue> queue) {
  std::lock_guard lock(shared_->mutex);
  shared_->raw_queue = std::move(queue);
}

void CaptureRecorder::_open_trace_store() {
  std::lock_guard ending(ending_mutex_);
  end_capture({});
  kept_.reset();  // a stream started from here on is recorded in the capture that opens, or in none
  _start_bin_recovery();
  const auto& opt = shared_->options;
  try {
    const auto root = opt.temp_root.empty() ? std::filesystem::temp_directory_path() : opt.temp_root;
    try {
      const std::uint64_t free = opt.free_bytes ? opt.free_bytes(root) : statvfs_free_bytes(root);
      if (free < opt.min_free_bytes) {
        Journal::w(TAG, fmt::format("磁盘剩余空间不足 ({}MB)，跳过 bin 记录", free / 1024 / 1024), shared_->mac);
        shared_->set_failure(fmt::format("only {} MiB free in {}, {} MiB needed", free / 1024 / 1024, root.string(),
                                         opt.min_free_bytes / 1024 / 1024));
        return;
      }
    } catch (const std::exception& e) {
      Journal::w(TAG, std::string("检查磁盘空间失败，仍尝试开启 bin 记录: ") + e.what(), shared_->mac);
    }
    std::string device_name, record_name, address;
    {
      std::lock_guard lock(shared_->mutex);
      device_name = shared_->device_name;
      record_name = shared_->record_name;
      address = shared_->address;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const auto path =
        create_exclusive(private_capture_dir(root), capture_file_name(device_name, record_name, address, local), 0600)
            .first;
    const std::uint64_t id = shared_->current().second + 1;  // openings are not concurrent
    auto writer = std::make_shared<trace_store::BinRecordWriter>(
        path.string(), trace_store::DEFAULT_FLUSH_INTERVAL, trace_store::BinRecordWriter::Timings{},
        [weak = std::weak_ptr<Shared>(shared_), id](const std::string& reason) { Shared::on_writer_failure(weak, id, reason); });
    {
      std::lock_guard lock(shared_->mutex);
      shared_->writer = std::move(writer);
      shared_->capture_id = id;
      shared_->failure.reset();
    }
    Journal::i(TAG, "Trace store opened: " + path.string(), shared_->mac);
  } catch (const std::exception& e) {
    Journal::exception(TAG, std::string("Failed to open trace store: ") + e.what(), shared_->mac);
    std::lock_guard lock(shared_->mutex);
    shared_->writer.reset();
    shared_->failure = std::string("capture could not be opened: ") + e.what();
  }
}

void CaptureRecorder::close_trace_store() {
  {
    std::lock_guard lock(recovery_mutex_);
    if (recovery_.stop) recovery_.stop->store(true);
    if (recovery_.thread) recovery_.thread->timed_join(shared_->options.recovery_join);
    recovery_ = {};
  }
  std::shared_ptr<trace_store::BinRecordWriter> writer;
  {
    std::lock_guard lock(shared_->mutex);
    writer = std::exchange(shared_->writer, nullptr);
  }
  if (writer) {
    try {
      writer->close();
    } catch (...) {
      // A capture that cannot be closed cleanly is still given up.
    }
  }
}

void CaptureRecorder::finalize_trace_store(std::string_view export_path) {
  std::lock_guard ending(ending_mutex_);
  end_capture(export_path);
}

void CaptureRecorder::end_capture(std::string_view export_path) {
  const auto [writer, id] = shared_->current();
  const std::string temp = writer ? writer->path() : std::string();
  Journal::d(TAG, [&] {
    return fmt::format("finalize trace store: temp={}, export={}", writer ? temp : "None",
                       export_path.empty() ? std::string_view("disabled") : export_path);
  }, shared_->mac);
  close_trace_store();
  if (!writer) return;
  kept_.reset();
  if (!export_path.empty() && holds_no_recording(temp)) {
    Journal::i(TAG, fmt::format("Capture holds no configuration and no data, not exported to {}: {}", export_path, temp),
               shared_->mac);
  } else if (!export_path.empty()) {
    try {
      const Exported exported = export_capture(temp, std::filesystem::path(export_path));
      kept_ = KeptCapture{export_path, exported.file.st_dev, exported.file.st_ino, exported.file.st_size};
      Journal::i(TAG, fmt::format("{}{}", exported.appended ? "Bin appended to: " : "Bin exported to: ", export_path),
                 shared_->mac);
    } catch (const std::exception& e) {
      // The temporary capture is the recording's only copy: it stays, and the application hears where.
      Journal::w(TAG, fmt::format("Bin export failed: {}: {}; the capture is kept at {}", export_path, e.what(), temp),
                 shared_->mac);
      kept_ = kept_as_it_is(temp);
      if (shared_->options.on_export_failure)
        shared_->options.on_export_failure(
            fmt::format("Capture export failed: {}: {}; the recording is kept at {}", export_path, e.what(), temp));
      return;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
}

std::optional<CaptureRecorder::KeptCapture> CaptureRecorder::kept_as_it_is(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KeptCapture{path, st.st_dev, st.st_ino, st.st_size};
}

std::optional<std::filesystem::path> CaptureRecorder::keep_trace_store() {
  std::lock_guard ending(ending_mutex_);
  if (const auto writer = shared_->current().first) {
    close_trace_store();
    kept_ = kept_as_it_is(writer->path());
  }
  if (!kept_) return std::nullopt;
  return kept_->path;
}

void CaptureRecorder::mark_stream_abandoned() {
  const std::string_view name = trace_store::BIN_EVENT_STREAM_ABANDONED;
  std::lock_guard ending(ending_mutex_);
  if (shared_->current().first) {
    log_bin_event(name);
    return;
  }
  if (!kept_) return;  // no capture, or one deleted as its connection ended: nothing replays the stream
  try {
    kept_->end = append_behind(*kept_, event_record(name, wall_ms()));
  } catch (const std::exception& e) {
    Journal::w(TAG, fmt::format("Bin abandon mark failed: {}: {}", kept_->path.string(), e.what()), shared_->mac);
    if (shared_->options.on_export_failure)
      shared_->options.on_export_failure(
          fmt::format("Capture not marked: {}: {}; its replay delivers a stream a synchronised start gave up",
                      kept_->path.string(), e.what()));
  }
}

off_t CaptureRecorder::append_behind(const KeptCapture& kept, std::span<const std::uint8_t> record) {
  const UniqueFd file = open_for_append(kept.path, false);
  const struct stat now = stat_of(file.get(), kept.path);
  if (now.st_dev != kept.device || now.st_ino != kept.inode)
    throw std::runtime_error("is no longer the file the capture went into");
  if (now.st_size != kept.end)
    throw std::runtime_error("has changed since the capture went into it");
  if (const int err = write_all(file.get(), record.data(), record.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(file.get(), kept.end);  // the capture ends as it did
    throw std::system_error(err, std::generic_category(), "write");
  }
  return kept.end + static_cast<off_t>(record.size());
}

std::optional<std::string> capture_export_refusal(const std::string& export_path) {
  if (auto why = path_text_refusal(export_path)) return why;
  try {
    if (!open_existing_export(std::filesystem::path(export_path))) FileBeside probe{std::filesystem::path(export_path)};
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

void CaptureRecorder::write_bin_config(const nlohmann::ordered_json& config) {
  if (auto writer = shared_->current().first) writer->write_config(config);
}

std::optional<std::uint64_t> CaptureRecorder::_write_bin_data(std::span<const std::uint8_t> data,
                                                              std::optional<std::int64_t> ts_ms,
                                                              std::optional<std::int64_t> perf_ns) {
  auto writer = shared_->current().first;
  if (!writer) return std::nullopt;
  return writer->write_record(trace_store::BIN_RECORD_DATA, data,
                              ts_ms ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*ts_ms)) : std::nullopt,
                              perf_ns ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*perf_ns)) : std::nullopt);
}

std::int64_t CaptureRecorder::_write_bin_record(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                                std::optional<std::int64_t> perf_ns, std::optional<std::int64_t> ts_ms) {
  const std::int64_t stamp = ts_ms ? *ts_ms : wall_ms();
  if (auto writer = shared_->current().first)
    writer->write_record(record_type, payload, static_cast<std::uint64_t>(stamp),
                         perf_ns ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*perf_ns)) : std::nullopt);
  return stamp;
}

std::int64_t CaptureRecorder::log_bin_event(std::string_view name, std::optional<std::int64_t> perf_ns,
                                            std::optional<std::int64_t> ts_ms) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  return _write_bin_record(trace_store::BIN_RECORD_EVENT, {bytes, name.size()}, perf_ns, ts_ms);
}

void CaptureRecorder::_queue_bin_recovery(std::optional<std::uint64_t> offset) {
  if (!offset) return;
  if (!shared_->park(shared_->dropped_offsets,
                     Shared::TaggedOffset{shared_->current().second, shared_->stream.load(), *offset}))
    Journal::w(TAG, "Bin recovery offset queue full, skip recovery for one packet", shared_->mac);
}

void CaptureRecorder::_queue_mem_recovery(Bytes data) {
  Shared::CachedPacket packet{shared_->stream.load(), std::move(data)};
  if (shared_->park(shared_->mem_dropped, std::move(packet))) return;
  if (shared_->mem_dropped.try_pop()) shared_->unpark();  // the oldest is given up
  shared_->park(shared_->mem_dropped, std::move(packet));
  const auto now = std::chrono::steady_clock::now();
  if (!mem_drop_logged_ || now - mem_drop_last_log_ >= shared_->options.mem_warn_interval) {
    mem_drop_logged_ = true;
    mem_drop_last_log_ = now;
    Journal::w(TAG, "Memory fallback cache full, dropping oldest packet", shared_->mac);
  }
}

void CaptureRecorder::give_up_parked() {
  shared_->stream.fetch_add(1);
  while (shared_->dropped_offsets.try_pop()) shared_->unpark();
  while (shared_->mem_dropped.try_pop()) shared_->unpark();
}

void CaptureRecorder::_start_bin_recovery() {
  std::lock_guard lock(recovery_mutex_);
  if (recovery_.thread) return;
  std::string name;
  {
    std::lock_guard state_lock(shared_->mutex);
    name = shared_->device_name;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  recovery_.stop = stop;
  recovery_.thread = std::make_unique<NamedThread>("BinRecovery-" + (name.empty() ? std::string("unknown") : name),
                                                   [shared = shared_, stop] { recovery_loop(shared, stop); });
}

void CaptureRecorder::recovery_loop(const std::shared_ptr<Shared>& shared,
                                    const std::shared_ptr<std::atomic<bool>>& stop) {
  std::ifstream reader;
  std::string reader_path;
  try {
    while (!stop->load()) {
      std::shared_ptr<RawQueue> queue;
      {
        std::lock_guard lock(shared->mutex);
        queue = shared->raw_queue;
      }
      if (auto packet = shared->mem_dropped.try_pop()) {
        const Shared::Unpark done{*shared};
        if (queue) recover_payload(*shared, *queue, std::move(packet->payload), packet->stream, *stop);
        continue;
      }
      auto tagged = shared->dropped_offsets.pop_for(shared->options.offset_wait);
      if (!tagged) continue;
      const Shared::Unpark done{*shared};
      const auto [writer, capture_id] = shared->current();
      // An offset means something only in the capture that was open when it was queued.
      if (!writer || writer->failed() || !queue || tagged->capture_id != capture_id ||
          tagged->stream != shared->stream.load())
        continue;
      std::optional<trace_store::BinRecord> record;
      try {
        if (reader_path != writer->path()) {
          reader.close();
          reader.clear();
          reader.open(writer->path(), std::ios::binary);
          if (!reader) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), writer->path());
          reader_path = writer->path();
        }
        writer->flush();
        record = trace_store::read_bin_record_at(reader, static_cast<std::int64_t>(tagged->offset));
      } catch (...) {
        Journal::exception(TAG, "Bin recovery read failed", shared->mac);
        continue;
      }
      if (!record || record->record_type != trace_store::BIN_RECORD_DATA) {
        Journal::w(TAG, fmt::format("Bin recovery got invalid record at offset {}", tagged->offset), shared->mac);
        continue;
      }
      recover_payload(*shared, *queue, std::move(record->payload), tagged->stream, *stop);
    }
  } catch (...) {
    // The thread ends; the next capture opening starts a new one.
  }
}

void CaptureRecorder::recover_payload(Shared& shared, RawQueue& queue, Bytes payload, std::uint64_t stream,
                                      const std::atomic<bool>& stop) {
  while (!stop.load() && shared.stream.load() == stream) {
    if (queue.push_for(std::move(payload), shared.options.put_wait)) {  // refused: payload stays ours
      Journal::i(TAG, "Recovered one packet into raw queue", shared.mac);
      return;
    }
  }
}

std::optional<std::string> CaptureRecorder::capture_path() const {
  auto writer = shared_->current().first;
  if (!writer) return std::nullopt;
  return writer->path();
}

std::optional<std::string> CaptureRecorder::recording_failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

void CaptureRecorder::flush() {
  if (auto writer = shared_->current().first) writer->flush();
}

std::size_t CaptureRecorder::queued_offsets() const { return shared_->dropped_offsets.size(); }
std::size_t CaptureRecorder::cached_packets() const { return shared_->mem_dropped.size(); }
std::size_t CaptureRecorder::parked_packets() const { return shared_->parked.load(std::memory_order_acquire); }

asio::awaitable<std::size_t> CaptureRecorder::packets_unparked(std::chrono::steady_clock::time_point deadline) const {
  const auto shared = shared_;  // the broadcast outlives the wait
  // Registered before the look: the last unpark after it still wakes the wait.
  WakeBroadcast::Listener unparked(shared->none_parked, co_await asio::this_coro::executor, deadline);
  while (shared->parked.load(std::memory_order_acquire) > 0 && !unparked.expired()) {
    auto woken = unparked.wait();
    co_await std::move(woken);
  }
  co_return shared->parked.load(std::memory_order_acquire);
}

}  // namespace sensor::kavrin
