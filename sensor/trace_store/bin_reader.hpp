#pragma once
// Readers of capture files. They read one record per request and never size a buffer beyond what the
// file still holds. Bytes that do not frame as records (zeros a crash left, a changed length, garbage) cost
// only themselves: the sequential reader goes on at the next record that reads consistently, and tells every
// stretch it did not read as a record, a record cut at the file's end included.

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensor/toolbox/unique_fd.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

// A stretch of a capture not read as records of a known kind: a run of records of no known kind (a damaged
// kind byte, zeros that frame as records), stepped over by their lengths, or bytes that frame as no record at
// all, passed over unread.
struct CaptureDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes_unread = 0;
  std::uint64_t records = 0;  // the records of no known kind stepped over; 0 for bytes passed over unread
  bool operator==(const CaptureDamage&) const = default;
};

// Every record of a file, in order, whatever its kind. The file is opened at the first next()
// and closed when the records end or the reader is dropped. A file that cannot be opened or read
// throws std::system_error from next(); records handed out before stay valid.
//
// A record is taken where it stands when its kind is known, its length fits the file and what follows it
// frames too, whenever the records were stamped. Anywhere else the reader looks for the next record that reads
// consistently: a known kind, a length that fits, a stamp in the capture's time, and the record after it framing
// too. The bytes before it are handed out as records of no known kind when records chain through them exactly
// (or, at the file's end, as far as whole records go), and are otherwise passed over unread.
class BinRecordReader {
 public:
  explicit BinRecordReader(std::filesystem::path path);
  std::optional<BinRecord> next();
  // The damage the last next() passed, in file order: the run of records of no known kind that ended there,
  // then the bytes passed over unread just before the record it returned, or before the file's end.
  std::span<const CaptureDamage> damage() const { return std::span(passed_).first(passed_count_); }
  // File offset of the record the last next() returned.
  std::uint64_t record_offset() const { return record_offset_; }

 private:
  void open();
  void finish();
  BinRecord take(const RecordHeader& header);
  std::uint64_t measured_size();
  bool fits(std::uint64_t at, std::uint64_t length) const;
  bool fits_now(std::uint64_t at, std::uint64_t length);
  bool frames_in_step(std::uint64_t at, const RecordHeader& header);
  // Whether what follows a record that ends at `next` frames: the file's end, or a record whole in the file
  // and the header after it.
  bool follows_in_step(std::uint64_t next);
  // The header after a record that ends at `next`: absent at the file's end or a header cut at it, each told
  // once reached.
  std::optional<RecordHeader> header_after(std::uint64_t next);
  // The latest stamp a record may carry: a day past `ref`, or past the reading.
  std::uint64_t latest_near(std::optional<std::uint64_t> ref) const;
  std::uint64_t latest_far() const;
  bool consistent(std::uint64_t at, const RecordHeader& header, std::uint64_t latest);
  std::uint64_t resync(std::uint64_t from, std::uint64_t limit, std::uint64_t latest);
  std::uint64_t chained_until(std::uint64_t from, std::uint64_t to);
  void end_run();
  void pass_unread(std::uint64_t from, std::uint64_t to);

  // The file, read ahead in blocks so that framing looks at a record's header and the next one's without a
  // system call each.
  std::span<const std::uint8_t> view(std::uint64_t at, std::size_t count);
  std::optional<RecordHeader> header_at(std::uint64_t at);
  std::optional<RecordHeader> peek_header(std::uint64_t at);
  void read_exact(std::uint64_t at, std::uint8_t* out, std::size_t count);
  std::size_t read_some(std::uint64_t at, std::uint8_t* out, std::size_t count);

  std::filesystem::path path_;
  UniqueFd fd_;
  std::vector<std::uint8_t> window_;
  std::size_t window_size_ = 0;   // bytes of window_ read from the file
  std::uint64_t window_at_ = 0;   // file offset of window_[0]
  std::uint64_t size_ = 0;        // last measured; measured again when a record needs more
  std::uint64_t now_ms_ = 0;      // the wall clock at the opening: no record of the file comes much later
  std::uint64_t position_ = 0;    // where the next record starts
  std::uint64_t record_offset_ = 0;
  std::uint64_t chained_until_ = 0;  // records are handed out as they chain up to here
  std::optional<std::uint64_t> last_ts_ms_;  // of the last record read whose stamp is a date
  std::optional<CaptureDamage> run_;         // records of no known kind handed out in a row
  std::array<CaptureDamage, 2> passed_{};
  std::size_t passed_count_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// The same records with PRECISE_TS records folded into the record after them.
class PreciseBinRecordReader {
 public:
  explicit PreciseBinRecordReader(std::filesystem::path path);
  std::optional<PreciseBinRecord> next();

 private:
  BinRecordReader records_;
};

// "1 record of unknown kind", "3000 records of unknown kind".
std::string unknown_kind_text(std::uint64_t records);

BinRecordReader iter_bin_records(std::filesystem::path path);
PreciseBinRecordReader iter_bin_records_precise(std::filesystem::path path);

// The one record that begins at `offset` of `f`; absent when none is complete there or anything
// fails. Leaves `f` after the record (or wherever the failure left it); clears its error state first,
// so a handle that once read past the end can be used again after the file has grown.
std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset);

}  // namespace sensor::trace_store
