#include "sensor/trace_store/bin_reader.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sensor::trace_store {

namespace {

std::streamoff measure_end(std::istream& in) {
  const std::streamoff here = in.tellg();
  if (here < 0) return -1;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(here);
  return end;
}

// Reads the record at the stream's position. `known_end` caches the file size so that a record
// costs no extra seek while the cached size covers it.
std::optional<BinRecord> read_record(std::istream& in, std::streamoff& known_end) {
  std::array<std::uint8_t, HEADER_SIZE> raw{};
  in.read(reinterpret_cast<char*>(raw.data()), raw.size());
  if (in.gcount() != static_cast<std::streamsize>(raw.size())) return std::nullopt;
  const RecordHeader header = HEADER_STRUCT.unpack(raw);
  if (header.length > MAX_RECORD_LENGTH) return std::nullopt;

  const std::streamoff payload_start = in.tellg();
  if (payload_start < 0) return std::nullopt;
  if (payload_start + header.length > known_end) {
    known_end = measure_end(in);
    if (known_end < 0 || payload_start + header.length > known_end) return std::nullopt;
  }
  BinRecord record{header.type, header.timestamp_ms, Bytes(header.length)};
  in.read(reinterpret_cast<char*>(record.payload.data()), header.length);
  if (in.gcount() != static_cast<std::streamsize>(header.length)) return std::nullopt;
  return record;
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
    record = read_record(in_, known_end_);
  } catch (...) {
    ended_ = true;
    in_.close();
    throw;
  }
  if (!record) {
    ended_ = true;
    in_.close();
  }
  return record;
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
    return read_record(f, end);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace sensor::trace_store
