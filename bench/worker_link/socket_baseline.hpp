#pragma once
// The baselines of the worker_link benchmarks: a record's bytes as they travel on a queue, moved
// through a bare socket pair with blocking calls.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sensor/worker_link/record_queue.hpp"

namespace sensor::bench {

// [u32 little-endian length][CBOR].
inline std::vector<std::uint8_t> wire_bytes(const WireRecord& record) {
  std::vector<std::uint8_t> bytes(4);
  WireRecord::to_cbor(record, bytes);
  const auto n = bytes.size() - 4;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bytes;
}

inline void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t off = 0; off < bytes.size();)
    off += static_cast<std::size_t>(::send(fd, bytes.data() + off, bytes.size() - off, 0));
}

inline void recv_all(int fd, std::vector<std::uint8_t>& buf) {
  for (std::size_t off = 0; off < buf.size();)
    off += static_cast<std::size_t>(::recv(fd, buf.data() + off, buf.size() - off, 0));
}

}  // namespace sensor::bench
