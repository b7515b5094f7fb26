#pragma once
// The baselines of the worker_link benchmarks: a record's bytes as they travel on a queue, moved
// through a bare socket pair with blocking calls.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sensor/worker_link/record_queue.hpp"
#include "sensor/worker_link/record_wire.hpp"

namespace sensor::bench {

// The bytes a queue sends for `record`: [u32 little-endian length][CBOR map][binary tail].
inline std::vector<std::uint8_t> wire_bytes(const WireRecord& record) {
  return record_wire::encode(record, RecordQueueLimits{}.max_record_bytes);
}

inline void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t off = 0; off < bytes.size();)
    off += static_cast<std::size_t>(::send(fd, bytes.data() + off, bytes.size() - off, 0));
}

// Fills `buf`; false when the peer closed its end (or the socket failed) first.
inline bool recv_all(int fd, std::vector<std::uint8_t>& buf) {
  for (std::size_t off = 0; off < buf.size();) {
    const auto n = ::recv(fd, buf.data() + off, buf.size() - off, 0);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sensor::bench
