#pragma once
// Bytes waiting for a socket, in chunks of fixed capacity: a backlog grows without moving what it
// already holds, so a sender may read the front chunks while bytes are appended behind them, and
// spent chunks are used again instead of allocated anew.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sensor/toolbox/ring.hpp"

namespace sensor {

class SendBacklog {
 public:
  static constexpr std::size_t CHUNK_BYTES = 64 * 1024;
  // Spent chunks are kept for the next bytes: as many as the backlog used since the last trim_spares(),
  // and always at least this many.
  static constexpr std::size_t SPARE_CHUNKS = 16;

  // Makes the SPARE_CHUNKS spare chunks up front: a burst that needed more chunks than any before took
  // them anew while streaming. Only the pages that bytes fill are touched.
  SendBacklog();

  void append(std::span<const std::uint8_t> bytes);
  // Puts `bytes` ahead of everything held. Moves what is held: no gathered bytes may be in use.
  void prepend(std::span<const std::uint8_t> bytes);
  bool empty() const { return chunks_.empty(); }
  // Points `iov` at the bytes from the front, in order; returns how many entries it used. The bytes
  // stay where they are until consume() drops them, whatever is appended meanwhile.
  std::size_t gather(std::span<iovec> iov) const;
  // Drops the first `n` bytes, which were sent.
  void consume(std::size_t n);
  void clear();
  // Gives back the spare chunks beyond what the backlog needed since the last call: called now and
  // then, it keeps a burst's memory while bursts come and frees it once they stop.
  void trim_spares();
  bool holds_extra_spares() const { return spares_.size() > SPARE_CHUNKS; }

 private:
  std::vector<std::uint8_t> take_chunk();  // empty, with CHUNK_BYTES of capacity

  // Every chunk has CHUNK_BYTES of capacity. A ring, which keeps its slots, where a deque would allocate
  // and free a block of slots as chunks pass through.
  Ring<std::vector<std::uint8_t>> chunks_{std::numeric_limits<std::size_t>::max()};
  std::size_t front_sent_ = 0;                     // bytes of the front chunk already consumed
  std::vector<std::vector<std::uint8_t>> spares_;
  std::size_t peak_chunks_ = 0;  // the most chunks in use at once since the last trim
};

}  // namespace sensor
