#pragma once
// Readers of capture files. They read one record per request, end quietly at the first damaged
// or incomplete record, and never size a buffer beyond what the file still holds.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

// Every record of a file, in order, whatever its kind. The file is opened at the first next()
// and closed when the records end or the reader is dropped. A file that cannot be opened or read
// throws std::system_error from next(); records handed out before stay valid.
class BinRecordReader {
 public:
  explicit BinRecordReader(std::filesystem::path path);
  std::optional<BinRecord> next();

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::streamoff known_end_ = 0;  // file size last measured; measured again when a record needs more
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

BinRecordReader iter_bin_records(std::filesystem::path path);
PreciseBinRecordReader iter_bin_records_precise(std::filesystem::path path);

// The one record that begins at `offset` of `f`; absent when none is complete there or anything
// fails. Leaves `f` after the record (or wherever the failure left it); clears its error state first,
// so a handle that once read past the end can be used again after the file has grown.
std::optional<BinRecord> read_bin_record_at(std::istream& f, std::int64_t offset);

}  // namespace sensor::trace_store
