#include "sensor/trace_store/bin_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace sensor::trace_store {

namespace {

// The stream's size, leaving it at `here`.
std::streamoff measure_end(std::istream& in, std::streamoff here) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(here);
  return end;
}

// Reads the record at `start`, the stream's position. `known_end` caches the file size so that a record
// costs no extra seek while the cached size covers it.
std::optional<BinRecord> read_record(std::istream& in, std::streamoff start, std::streamoff& known_end) {
  std::array<std::uint8_t, HEADER_SIZE> raw{};
  in.read(reinterpret_cast<char*>(raw.data()), raw.size());
  if (in.gcount() != static_cast<std::streamsize>(raw.size())) return std::nullopt;
  const RecordHeader header = HEADER_STRUCT.unpack(raw);
  if (header.length > MAX_RECORD_LENGTH) return std::nullopt;

  const std::streamoff payload_start = start + static_cast<std::streamoff>(HEADER_SIZE);
  if (payload_start + header.length > known_end) {
    known_end = measure_end(in, payload_start);
    if (known_end < 0 || payload_start + header.length > known_end) return std::nullopt;
  }
  BinRecord record{header.type, header.timestamp_ms, Bytes(header.length)};
  in.read(reinterpret_cast<char*>(record.payload.data()), header.length);
  if (in.gcount() != static_cast<std::streamsize>(header.length)) return std::nullopt;
  return record;
}

// How much of the file the sequential reader holds at once.
constexpr std::size_t WINDOW = 64 * 1024;
// A record that follows is stamped within a day of the last one read.
constexpr std::uint64_t PLAUSIBLE_TS_SPREAD_MS = 24ull * 3600 * 1000;

RecordHeader unpack_header(const std::uint8_t* bytes) {
  return HEADER_STRUCT.unpack(std::span<const std::uint8_t, HEADER_SIZE>(bytes, HEADER_SIZE));
}

// Whether a stamp lies in the capture's time: a date no earlier than a day before the last one read, and no
// later than `latest`. Zero is what zeroed bytes read as: it never marks where reading goes on after damage.
bool stamp_in_time(std::uint64_t ts, std::optional<std::uint64_t> ref, std::uint64_t latest) {
  if (ts == 0 || !stamp_is_date(ts)) return false;
  return ts <= latest && (!ref || ts + PLAUSIBLE_TS_SPREAD_MS >= *ref);
}

// Whether a header may follow a record: a known kind, a length a reader accepts and a stamp that is a date, as
// every writer stamps, whatever its clock read.
bool may_follow(const RecordHeader& after) {
  return is_known_record_kind(after.type) && after.length <= MAX_RECORD_LENGTH && stamp_is_date(after.timestamp_ms);
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

BinRecordReader::BinRecordReader(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<BinRecord> BinRecordReader::next() {
  passed_count_ = 0;
  if (ended_) return std::nullopt;
  try {
    if (!started_) open();
    for (;;) {
      const auto header = header_at(position_);
      if (!header) {  // the file's end, or a header cut at it
        end_run();
        pass_unread(position_, size_);
        finish();
        return std::nullopt;
      }
      if (position_ < chained_until_ || frames_in_step(position_, *header)) return take(*header);
      // Bytes that do not frame: reading goes on at the next record that reads consistently.
      const std::uint64_t next = resync(position_ + 1, size_, latest_far());
      chained_until_ = chained_until(position_, next);
      if (chained_until_ > position_) continue;
      end_run();
      pass_unread(position_, next);
      position_ = next;
    }
  } catch (...) {
    finish();
    throw;
  }
}

void BinRecordReader::open() {
  started_ = true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "open " + path_.string());
  }
  fd_.reset(fd);
  window_.resize(WINDOW);
  now_ms_ = wall_clock_ms();
  measured_size();
}

void BinRecordReader::finish() {
  ended_ = true;
  fd_.reset();
  window_ = {};
  window_size_ = 0;
}

BinRecord BinRecordReader::take(const RecordHeader& header) {
  BinRecord record{header.type, header.timestamp_ms, Bytes(header.length)};
  read_exact(position_ + HEADER_SIZE, record.payload.data(), header.length);
  record_offset_ = position_;
  position_ += HEADER_SIZE + header.length;
  if (is_known_record_kind(header.type)) {
    end_run();
    // A stamp that is no date is damage: it says nothing of when the records after it were written.
    if (stamp_is_date(header.timestamp_ms)) last_ts_ms_ = header.timestamp_ms;
  } else {
    if (!run_) run_ = CaptureDamage{record_offset_, 0, 0};
    run_->bytes_unread += HEADER_SIZE + header.length;
    ++run_->records;
  }
  return record;
}

std::uint64_t BinRecordReader::measured_size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path_.string());
  size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return size_;
}

bool BinRecordReader::fits(std::uint64_t at, std::uint64_t length) const {
  return length <= MAX_RECORD_LENGTH && at + HEADER_SIZE + length <= size_;
}

bool BinRecordReader::fits_now(std::uint64_t at, std::uint64_t length) {
  // A writer still appending may have made the file longer since it was measured.
  return fits(at, length) || (measured_size(), fits(at, length));
}

bool BinRecordReader::frames_in_step(std::uint64_t at, const RecordHeader& header) {
  if (!is_known_record_kind(header.type) || !fits_now(at, header.length)) return false;
  const std::uint64_t next = at + HEADER_SIZE + header.length;
  if (follows_in_step(next)) return true;
  // What follows does not frame: either this length or the bytes after the record are damaged. A record that
  // reads consistently inside the one this length claims, stamped close to the records read, says it is the
  // length.
  return resync(at + 1, next, latest_near(last_ts_ms_)) == next;
}

// Two records in a row seldom frame by chance where a damaged length points. Their stamps' time is not asked: a
// writer whose clock read 1970, or was set while it recorded, still wrote its records in step.
bool BinRecordReader::follows_in_step(std::uint64_t next) {
  const auto after = header_after(next);
  if (!after) return true;
  if (!may_follow(*after) || !fits_now(next, after->length)) return false;
  const auto then = header_after(next + HEADER_SIZE + after->length);
  return !then || may_follow(*then);
}

std::optional<RecordHeader> BinRecordReader::header_after(std::uint64_t next) {
  if (next + HEADER_SIZE > size_) return std::nullopt;
  return peek_header(next);
}

std::uint64_t BinRecordReader::latest_near(std::optional<std::uint64_t> ref) const {
  return ref.value_or(now_ms_) + PLAUSIBLE_TS_SPREAD_MS;
}

// Recordings appended to one file may lie days apart, but none lies ahead of the reading.
std::uint64_t BinRecordReader::latest_far() const {
  return std::max(last_ts_ms_.value_or(0), now_ms_) + PLAUSIBLE_TS_SPREAD_MS;
}

bool BinRecordReader::consistent(std::uint64_t at, const RecordHeader& header, std::uint64_t latest) {
  if (!is_known_record_kind(header.type) || !stamp_in_time(header.timestamp_ms, last_ts_ms_, latest) ||
      !fits(at, header.length))
    return false;
  const std::uint64_t next = at + HEADER_SIZE + header.length;
  const auto after = header_after(next);
  if (!after) return true;
  // Before any stamp was read, the capture's time is the candidate's own: the record after it must keep it.
  if (!last_ts_ms_)
    return may_follow(*after) &&
           stamp_in_time(after->timestamp_ms, header.timestamp_ms, latest_near(header.timestamp_ms));
  // The record after it frames: whole in the file, or of a known kind cut at its end.
  return after->length <= MAX_RECORD_LENGTH && (is_known_record_kind(after->type) || fits(next, after->length));
}

std::uint64_t BinRecordReader::resync(std::uint64_t from, std::uint64_t limit, std::uint64_t latest) {
  std::uint64_t at = from;
  while (at < limit && at + HEADER_SIZE <= size_) {
    const auto bytes = view(at, static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, size_ - at)));
    if (bytes.size() < HEADER_SIZE) break;  // the file shrank
    const std::uint64_t candidates = std::min<std::uint64_t>(bytes.size() - HEADER_SIZE + 1, limit - at);
    for (std::uint64_t i = 0; i < candidates; ++i) {
      // The kind byte first: most bytes are no kind at all.
      if (!is_known_record_kind(bytes[i])) continue;
      if (consistent(at + i, unpack_header(bytes.data() + i), latest)) return at + i;
    }
    at += candidates;
  }
  return limit;
}

std::uint64_t BinRecordReader::chained_until(std::uint64_t from, std::uint64_t to) {
  std::uint64_t at = from;
  while (to - at >= HEADER_SIZE) {
    const auto bytes = view(at, HEADER_SIZE);
    if (bytes.size() < HEADER_SIZE) break;
    const RecordHeader header = unpack_header(bytes.data());
    if (header.length > MAX_RECORD_LENGTH || to - at - HEADER_SIZE < header.length) break;
    at += HEADER_SIZE + header.length;
  }
  // At the file's end, the records as far as they go: a record cut there is told as unread.
  return at == to || to == size_ ? at : from;
}

void BinRecordReader::end_run() {
  if (run_) passed_[passed_count_++] = *std::exchange(run_, std::nullopt);
}

void BinRecordReader::pass_unread(std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  if (passed_count_ > 0) {
    CaptureDamage& last = passed_[passed_count_ - 1];
    if (last.records == 0 && last.offset + last.bytes_unread == from) {
      last.bytes_unread += to - from;
      return;
    }
  }
  passed_[passed_count_++] = CaptureDamage{from, to - from, 0};
}

std::span<const std::uint8_t> BinRecordReader::view(std::uint64_t at, std::size_t count) {
  if (at < window_at_ || at + count > window_at_ + window_size_) {
    window_at_ = at;
    window_size_ = read_some(at, window_.data(), window_.size());
  }
  const auto offset = static_cast<std::size_t>(at - window_at_);
  return {window_.data() + offset, std::min(count, window_size_ - offset)};
}

std::optional<RecordHeader> BinRecordReader::header_at(std::uint64_t at) {
  if (at + HEADER_SIZE > size_ && at + HEADER_SIZE > measured_size()) return std::nullopt;
  const auto bytes = view(at, HEADER_SIZE);
  if (bytes.size() < HEADER_SIZE) return std::nullopt;  // the file shrank
  return unpack_header(bytes.data());
}

std::optional<RecordHeader> BinRecordReader::peek_header(std::uint64_t at) {
  if (at >= window_at_ && at + HEADER_SIZE <= window_at_ + window_size_)
    return unpack_header(window_.data() + (at - window_at_));
  std::array<std::uint8_t, HEADER_SIZE> raw{};
  if (read_some(at, raw.data(), raw.size()) < raw.size()) return std::nullopt;
  return unpack_header(raw.data());
}

void BinRecordReader::read_exact(std::uint64_t at, std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    const auto bytes = view(at, std::min(count, WINDOW));
    if (bytes.empty()) throw std::system_error(EIO, std::generic_category(), "read " + path_.string() + ": the file shrank");
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
    at += bytes.size();
    count -= bytes.size();
  }
}

std::size_t BinRecordReader::read_some(std::uint64_t at, std::uint8_t* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd_.get(), out + got, count - got, static_cast<off_t>(at + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path_.string());
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

PreciseBinRecordReader::PreciseBinRecordReader(std::filesystem::path path) : records_(std::move(path)) {}

std::optional<PreciseBinRecord> PreciseBinRecordReader::next() {
  std::optional<std::uint64_t> pending;
  while (auto record = records_.next()) {
    if (record->record_type != BIN_RECORD_PRECISE_TS) {
      return PreciseBinRecord{std::move(*record), pending};
    }
    // A stamp of the wrong size is passed over and leaves an earlier one in force.
    if (record->payload.size() == PreciseTsPayloadStruct::size) {
      pending = PRECISE_TS_PAYLOAD_STRUCT.unpack(std::span<const std::uint8_t, PreciseTsPayloadStruct::size>(
          record->payload.data(), PreciseTsPayloadStruct::size));
    }
  }
  return std::nullopt;
}

std::string unknown_kind_text(std::uint64_t records) {
  return fmt::format("{} record{} of unknown kind", records, records == 1 ? "" : "s");
}

BinRecordReader iter_bin_records(std::filesystem::path path) { return BinRecordReader(std::move(path)); }

PreciseBinRecordReader iter_bin_records_precise(std::filesystem::path path) {
  return PreciseBinRecordReader(std::move(path));
}

std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset) {
  if (offset < 0) return std::nullopt;
  try {
    f.clear();
    f.seekg(offset);
    if (!f) return std::nullopt;
    std::streamoff end = 0;
    return read_record(f, offset, end);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace sensor::trace_store
