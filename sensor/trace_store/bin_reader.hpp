#pragma once
// Readers of capture files. They read one record per request and never size a buffer beyond what the
// file still holds. Reading ends at the first record that cannot be read: quietly when it is the cut
// last record of a writer that was never closed, with a report when records follow the damage.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

// Where reading ended early: the offset of the record that could not be read and the bytes from there
// to the end of the file, none of which were read.
struct CaptureDamage {
  std::uint64_t offset = 0;
  std::uint64_t bytes_unread = 0;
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

BinRecordReader iter_bin_records(std::filesystem::path path);
PreciseBinRecordReader iter_bin_records_precise(std::filesystem::path path);

// The one record that begins at `offset` of `f`; absent when none is complete there or anything
// fails. Leaves `f` after the record (or wherever the failure left it); clears its error state first,
// so a handle that once read past the end can be used again after the file has grown.
std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset);

}  // namespace sensor::trace_store
