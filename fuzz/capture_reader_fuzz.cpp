// A capture file of any bytes: both readers read it to the end, the reader at an offset reads each start.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "sensor/trace_store/bin_reader.hpp"

using namespace sensor::trace_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The readers take a path: each input is written to a file.
  static const std::string path = fuzz::scratch_file("capture_reader_fuzz.bin");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Records and the bytes passed over unread tile the file, in order; a run of records of no known kind ends
  // where the records it holds do.
  BinRecordReader records(path);
  std::uint64_t at = 0;
  const auto take_damage = [&] {
    for (const auto& stretch : records.damage()) {
      if (stretch.bytes_unread == 0) std::abort();
      if (stretch.records > 0 ? stretch.offset + stretch.bytes_unread != at : stretch.offset != at) std::abort();
      if (stretch.records == 0) at += stretch.bytes_unread;
    }
  };
  while (const auto record = records.next()) {
    take_damage();
    if (records.record_offset() != at) std::abort();
    at += HEADER_SIZE + record->payload.size();
  }
  take_damage();
  if (at != size) std::abort();
  PreciseBinRecordReader precise(path);
  while (precise.next()) {
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(size) && offset < 64; ++offset)
    read_bin_record_at(in, offset);
  return 0;
}
