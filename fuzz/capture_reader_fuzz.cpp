// A capture file of any bytes: both readers read it to the end, the reader at an offset reads each start.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sensor/trace_store/bin_reader.hpp"

using namespace sensor::trace_store;

namespace {

// The readers take a path: each input is written to a file, in memory where the system offers it.
std::string scratch_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir && *tmpdir ? tmpdir : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  return dir + "/capture_reader_fuzz." + std::to_string(::getpid()) + ".bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratch_file();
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
