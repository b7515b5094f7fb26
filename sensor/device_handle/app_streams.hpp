#pragma once
// The stream generations the application was given, of the worker that numbered them: a confirmed start's,
// a stop's that named one, and any of which a batch was queued for onDataCallback (a stream the worker
// restarted by itself). A sensor's streams follow each other on the worker's data queue in the order of
// their generations, each one's batches before the next one's: once a batch of generation g arrives, every
// stream before g has gone by whole and is forgotten. Past CAPACITY streams none of whose batches came yet,
// the oldest is forgotten early: a batch of it, or of any generation up to it, can no longer be told from
// an abandoned attempt's. Not thread-safe: its owner guards it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sensor::detail {

class AppStreams {
 public:
  static constexpr std::size_t CAPACITY = 64;

  // What a batch's stream is to the application.
  enum class Kind {
    app,      // one it was given
    too_old,  // up to a generation forgotten early: perhaps one it was given
    other,    // none it was given: of an abandoned attempt, of no stream, or of one not yet confirmed
  };

  // Its room is made here, so that no batch on its way to onDataCallback allocates.
  AppStreams() { generations_.reserve(CAPACITY); }

  // Generation 0 names no stream and is never the application's.
  bool holds(std::uint64_t worker, std::uint64_t generation) const {
    return worker == worker_ && std::binary_search(generations_.begin(), generations_.end(), generation);
  }

  void add(std::uint64_t worker, std::uint64_t generation) {
    keep_for(worker);
    if (generation == 0 || std::binary_search(generations_.begin(), generations_.end(), generation)) return;
    if (generations_.size() == CAPACITY) {
      const auto oldest = std::min(generations_.front(), generation);
      too_old_through_ = std::max(too_old_through_, oldest);
      if (oldest == generation) return;
      generations_.erase(generations_.begin());
    }
    generations_.insert(std::lower_bound(generations_.begin(), generations_.end(), generation), generation);
  }

  // A batch of `generation` arrived: the streams before it are over.
  Kind arrived(std::uint64_t worker, std::uint64_t generation) {
    keep_for(worker);
    if (generation == 0) return Kind::other;
    const auto at = std::lower_bound(generations_.begin(), generations_.end(), generation);
    const bool app = at != generations_.end() && *at == generation;
    generations_.erase(generations_.begin(), at);
    if (app) return Kind::app;
    return generation <= too_old_through_ ? Kind::too_old : Kind::other;
  }

 private:
  // Another worker numbers its streams anew.
  void keep_for(std::uint64_t worker) {
    if (worker == worker_) return;
    worker_ = worker;
    generations_.clear();
    too_old_through_ = 0;
  }

  std::uint64_t worker_ = 0;
  std::vector<std::uint64_t> generations_;  // ascending, at most CAPACITY
  std::uint64_t too_old_through_ = 0;       // the newest generation forgotten early; 0: none
};

}  // namespace sensor::detail
