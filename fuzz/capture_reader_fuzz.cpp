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
  BinRecordReader records(path);
  while (records.next()) {
  }
  if (const auto& damage = records.damage(); damage && damage->offset + damage->bytes_unread != size) std::abort();
  PreciseBinRecordReader precise(path);
  while (precise.next()) {
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(size) && offset < 64; ++offset)
    read_bin_record_at(in, offset);
  return 0;
}
