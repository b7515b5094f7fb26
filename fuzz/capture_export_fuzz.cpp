// A capture file of any bytes: what getBinFileInfo reads of it, and its whole conversion to CSV through
// the decoding pipeline, which either completes with its CSV or fails leaving none behind.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "sensor/table_export/table_export.hpp"
#include "sensor/trace_store/capture_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string bin = fuzz::scratch_file("capture_export_fuzz.bin");
  static const std::string csv = fuzz::scratch_file("capture_export_fuzz.csv");
  {
    std::ofstream out(bin, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (const auto info = sensor::trace_store::capture_info(bin); info && !(*info)["replay_duration"].is_number())
    __builtin_trap();
  try {
    sensor::capture_export::table_export(bin, csv);
    if (!std::filesystem::exists(csv)) __builtin_trap();
  } catch (const std::exception&) {
    // A capture of nothing the kit writes, a row that cannot be made: the caller hears why.
    if (std::filesystem::exists(csv)) __builtin_trap();
  }
  std::filesystem::remove(csv);
  return 0;
}
