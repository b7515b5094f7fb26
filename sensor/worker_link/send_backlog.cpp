/*
 * Holds outgoing bytes as a queue of chunks whose buffers are used in turn: append() and prepend()
 * fill chunks drawn from the spares, and consume() returns each emptied one there. A sender calls
 * gather(), writes, then passes consume() the count that went out. front_sent_ marks how far into
 * the front chunk that has come, so a partial write moves no bytes.
 */
#include "sensor/worker_link/send_backlog.hpp"

#include <algorithm>

namespace sensor {

SendBacklog::SendBacklog() {
  chunks_.reserve(SPARE_CHUNKS);
  spares_.reserve(SPARE_CHUNKS);
  while (spares_.size() < SPARE_CHUNKS) {
    spares_.emplace_back();
    spares_.back().reserve(CHUNK_BYTES);
  }
}

void SendBacklog::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == CHUNK_BYTES) {
      chunks_.push_back(take_chunk());
      peak_chunks_ = std::max(peak_chunks_, chunks_.size());
    }
    auto& chunk = chunks_.back();
    // Within the reserved capacity: the bytes already there do not move.
    const auto part = std::min(bytes.size(), CHUNK_BYTES - chunk.size());
    chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(part));
    bytes = bytes.subspan(part);
  }
}

void SendBacklog::prepend(std::span<const std::uint8_t> bytes) {
  if (front_sent_ > 0) {
    auto& front = chunks_.front();
    // front_sent_ can only describe the front chunk, so the sent bytes must go before another
    // chunk takes that place.
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(front_sent_));
    front_sent_ = 0;
  }
  // Chunk by chunk from the back, so the first bytes end at the front. Only the back chunk takes
  // appends, so a partly filled chunk ahead of others stays as it is.
  for (std::size_t end = bytes.size(); end > 0;) {
    // For 150000 bytes, begin is 131072, then 65536, then 0; end - 1 keeps an exact multiple from
    // yielding an empty chunk.
    const std::size_t begin = (end - 1) / CHUNK_BYTES * CHUNK_BYTES;
    auto chunk = take_chunk();
    chunk.assign(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    chunks_.push_front(std::move(chunk));
    end = begin;
  }
  peak_chunks_ = std::max(peak_chunks_, chunks_.size());
}

std::vector<std::uint8_t> SendBacklog::take_chunk() {
  std::vector<std::uint8_t> chunk;
  if (spares_.empty()) {
    chunk.reserve(CHUNK_BYTES);
  } else {
    chunk = std::move(spares_.back());
    spares_.pop_back();
  }
  return chunk;
}

std::size_t SendBacklog::gather(std::span<iovec> iov) const {
  std::size_t used = 0;
  std::size_t skip = front_sent_;
  // Only the front chunk can be partly sent, so skip falls to 0 after it.
  for (std::size_t i = 0; i < chunks_.size() && used < iov.size(); ++i, skip = 0) {
    const auto& chunk = chunks_[i];
    iov[used++] = {const_cast<std::uint8_t*>(chunk.data() + skip), chunk.size() - skip};
  }
  return used;
}

// `n` must not exceed the bytes held, since front() is taken without an emptiness check.
void SendBacklog::consume(std::size_t n) {
  while (n > 0) {
    auto& front = chunks_.front();
    const auto part = std::min(n, front.size() - front_sent_);
    front_sent_ += part;
    n -= part;
    if (front_sent_ == front.size()) {
      // Clearing keeps the capacity, which take_chunk() relies on.
      front.clear();
      spares_.push_back(std::move(front));
      chunks_.drop_front();
      front_sent_ = 0;
    }
  }
}

void SendBacklog::clear() {
  chunks_.clear();
  front_sent_ = 0;
}

void SendBacklog::trim_spares() {
  // The peak is never below the current count, so this cannot wrap: a peak of 40 with 10 in use
  // keeps 30.
  const auto keep = std::max(SPARE_CHUNKS, peak_chunks_ - chunks_.size());
  if (spares_.size() > keep) spares_.resize(keep);
  peak_chunks_ = chunks_.size();
}

}  // namespace sensor
