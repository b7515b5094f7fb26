#pragma once
// Test helpers: capture bytes laid out by hand from the file format.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::trace_store::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian bytes of the low `width` bytes of `value`.
inline void append_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint64_t read_le(const Bytes& in, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{in.at(offset + i)} << (8 * i);
  return v;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One record: [type u8][ts u64][length u32][payload]; `length` may differ from the payload size.
inline Bytes record(std::uint8_t type, std::uint64_t ts, const Bytes& payload, std::uint64_t length) {
  Bytes out{type};
  append_le(out, ts, 8);
  append_le(out, length, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline Bytes record(std::uint8_t type, std::uint64_t ts, const Bytes& payload = {}) {
  return record(type, ts, payload, payload.size());
}
inline Bytes stamp_record(std::uint64_t ts, std::uint64_t perf_ns) {
  Bytes payload;
  append_le(payload, perf_ns, 8);
  return record(7, ts, payload);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `count` copies of `bytes` back to back: a run of one record, as a damaged writer leaves it. Each pass copies
// all laid out so far, so a run of a million records takes twenty copies.
inline Bytes repeated(const Bytes& bytes, std::size_t count) {
  Bytes out(bytes.size() * count);
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  for (std::size_t done = bytes.size(); done < out.size(); done *= 2)
    std::copy_n(out.begin(), std::min(done, out.size() - done), out.begin() + static_cast<std::ptrdiff_t>(done));
  return out;
}

// `capture` with every record stamped `ts`, as its writer stamps them while its clock reads that time.
inline Bytes restamped(Bytes capture, std::uint64_t ts) {
  for (std::size_t at = 0; at + 13 <= capture.size(); at += 13 + read_le(capture, at + 9, 4)) {
    for (int i = 0; i < 8; ++i) capture[at + 1 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
  }
  return capture;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace sensor::trace_store::test
