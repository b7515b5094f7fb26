#pragma once
// Readers of capture files. They read one record per request and never size a buffer beyond what the
// file still holds. Reading ends at the first record that cannot be read: quietly when it is the cut
// last record of a writer that was never closed, with a report when records follow the damage.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <string>
#include <utility>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

// A stretch of a capture that could not be read: where reading ended early (the offset of the record that
// could not be read and the bytes from there to the end of the file), or records stepped over by their lengths.
struct CaptureDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes_unread = 0;
  std::uint64_t records = 0;  // the records stepped over; 0 where reading ended
};

// Every record of a file, in order, whatever its kind. The file is opened at the first next()
// and closed when the records end or the reader is dropped. A file that cannot be opened or read
// throws std::system_error from next(); records handed out before stay valid.
class BinRecordReader {
 public:
  explicit BinRecordReader(std::filesystem::path path);
  std::optional<BinRecord> next();
  // Set once next() has ended at damage with readable records after it (also logged as a warning);
  // empty at a clean end or a cut last record.
  const std::optional<CaptureDamage>& damage() const { return damage_; }
  // File offset of the record the last next() returned.
  std::uint64_t record_offset() const { return static_cast<std::uint64_t>(record_offset_); }

 private:
  void judge_end(std::streamoff stop);

  std::filesystem::path path_;
  std::ifstream in_;
  std::optional<CaptureDamage> damage_;
  std::optional<std::uint64_t> last_ts_ms_;  // of the last record read whose stamp is a date
  std::streamoff position_ = 0;   // where the next record starts
  std::streamoff record_offset_ = 0;
  std::streamoff known_end_ = 0;  // file size last measured; measured again when a record needs more
  bool started_ = false;
  bool ended_ = false;
};

// The same records with PRECISE_TS records folded into the record after them.
class PreciseBinRecordReader {
 public:
  explicit PreciseBinRecordReader(std::filesystem::path path);
  std::optional<PreciseBinRecord> next();
  const std::optional<CaptureDamage>& damage() const { return records_.damage(); }

 private:
  BinRecordReader records_;
};

// Gathers the records a reader hands out, in file order, into runs of records of no known kind (a damaged
// kind byte, the zeros a crash leaves behind a capture): each run is one stretch of damage, its first record's
// offset, its records and their bytes, however many records it holds.
class UnknownKindRuns {
 public:
  // Takes the record that begins at `offset`; gives the run that this record, of a known kind, ends.
  std::optional<CaptureDamage> take(const BinRecord& record, std::uint64_t offset);
  // The records ended: gives the run they ended in.
  std::optional<CaptureDamage> end() { return std::exchange(run_, std::nullopt); }

 private:
  std::optional<CaptureDamage> run_;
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
