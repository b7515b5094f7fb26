#include "sensor/trace_store/bin_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "sensor/journal/journal.hpp"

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
// costs no extra seek while the cached size covers it. The position is the caller's to know: asking a
// file stream for it costs a system call, two a record.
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

// How far past a record that cannot be read the reader looks for records that follow it.
constexpr std::streamoff PROBE_WINDOW = 1 << 20;
// A record that follows is stamped within a day of the last one read.
constexpr std::uint64_t PLAUSIBLE_TS_SPREAD_MS = 24ull * 3600 * 1000;

// The header at `at` of `window` (which starts at file offset `base`) when the writer could have written
// it and its record lies wholly inside the file.
std::optional<RecordHeader> plausible_header(std::span<const std::uint8_t> window, std::streamoff base,
                                             std::streamoff at, std::streamoff end,
                                             std::optional<std::uint64_t> last_ts) {
  if (at - base + static_cast<std::streamoff>(HEADER_SIZE) > static_cast<std::streamoff>(window.size()))
    return std::nullopt;
  const RecordHeader h = HEADER_STRUCT.unpack(
      std::span<const std::uint8_t, HEADER_SIZE>(window.data() + (at - base), HEADER_SIZE));
  const bool known_kind = is_known_record_kind(h.type);
  const bool near_in_time = !last_ts || (h.timestamp_ms + PLAUSIBLE_TS_SPREAD_MS >= *last_ts &&
                                         h.timestamp_ms <= *last_ts + PLAUSIBLE_TS_SPREAD_MS);
  if (!known_kind || !near_in_time || h.length > MAX_RECORD_LENGTH ||
      at + static_cast<std::streamoff>(HEADER_SIZE + h.length) > end)
    return std::nullopt;
  return h;
}

// Bytes [from, from + count) of the file, fewer where it ends.
Bytes read_span(std::istream& in, std::streamoff from, std::streamoff count) {
  Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(count, 0)));
  in.clear();
  in.seekg(from);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Whether two whole records in a row begin somewhere after `stop`: then the record at `stop` was damage,
// not the cut end of an unclosed writer's file. The window is read once.
bool records_follow(std::istream& in, std::streamoff stop, std::streamoff end, std::optional<std::uint64_t> last_ts) {
  constexpr auto header_size = static_cast<std::streamoff>(HEADER_SIZE);
  const std::streamoff base = stop + 1;
  const Bytes window = read_span(in, base, std::min(end - base, PROBE_WINDOW + header_size));
  const auto second_at = [&](std::streamoff at) {
    if (at - base + header_size <= static_cast<std::streamoff>(window.size()))
      return plausible_header(window, base, at, end, last_ts);
    return plausible_header(read_span(in, at, header_size), at, at, end, last_ts);  // beyond the window
  };
  for (std::streamoff at = base; at < std::min(end, stop + PROBE_WINDOW); ++at) {
    const auto first = plausible_header(window, base, at, end, last_ts);
    if (first && second_at(at + header_size + static_cast<std::streamoff>(first->length))) return true;
  }
  return false;
}

}  // namespace

BinRecordReader::BinRecordReader(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<BinRecord> BinRecordReader::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    in_.open(path_, std::ios::binary);
    if (!in_.is_open()) {
      const int err = errno;
      ended_ = true;
      throw std::system_error(err ? err : EIO, std::generic_category(), "open " + path_.string());
    }
    // A read error (not an end of file) reaches the consumer.
    in_.exceptions(std::ios::badbit);
  }
  std::optional<BinRecord> record;
  try {
    record = read_record(in_, position_, known_end_);
    if (!record) judge_end(position_);
  } catch (...) {
    ended_ = true;
    in_.close();
    throw;
  }
  if (!record) {
    ended_ = true;
    in_.close();
  } else {
    record_offset_ = position_;
    position_ += static_cast<std::streamoff>(HEADER_SIZE + record->payload.size());
    // A stamp that is no date is damage: it says nothing of when the records after it were written.
    if (stamp_is_date(record->ts_ms)) last_ts_ms_ = record->ts_ms;
  }
  return record;
}

void BinRecordReader::judge_end(std::streamoff stop) {
  in_.clear();
  const std::streamoff end = in_.seekg(0, std::ios::end).tellg();
  if (stop < 0 || end <= stop) return;
  std::array<std::uint8_t, HEADER_SIZE> raw{};
  in_.seekg(stop);
  in_.read(reinterpret_cast<char*>(raw.data()), raw.size());
  if (in_.gcount() != static_cast<std::streamsize>(raw.size())) return;  // a cut header: the writer's last
  const bool impossible_length = HEADER_STRUCT.unpack(raw).length > MAX_RECORD_LENGTH;
  if (!impossible_length && !records_follow(in_, stop, end, last_ts_ms_)) return;  // a cut last record
  damage_ = CaptureDamage{static_cast<std::uint64_t>(stop), static_cast<std::uint64_t>(end - stop)};
  Journal::w(TAG, fmt::format("Capture {} is damaged at offset {}: {} bytes left unread", path_.string(), stop,
                              end - stop));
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

std::optional<CaptureDamage> UnknownKindRuns::take(const BinRecord& record, std::uint64_t offset) {
  if (is_known_record_kind(record.record_type)) return end();
  if (!run_) run_ = CaptureDamage{offset, 0, 0};
  run_->bytes_unread += HEADER_SIZE + record.payload.size();
  ++run_->records;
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
