#pragma once
// The "signal_frame" messages of the data pumps. A parsed batch's encodings move into its message as
// they are, and a message the publisher is done with comes back here, so a steady stream reuses the
// maps, the lists and the byte buffers of earlier messages: the buffers the batch gave up return
// to the decoding path's pool in exchange. A batch shorter than the message it gets leaves the frame
// maps it does not use for a longer one, so batches of every size and kind in turn allocate nothing
// once the stream runs. Thread-safe; each device's spares have a lock of their own, so every sensor's
// pump making its message at the same moment waits for no other.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sensor/decode_state/batch_delivery.hpp"
#include "sensor/radio_worker/worker_records.hpp"

namespace sensor {

class BatchMessages {
 public:
  // Spent messages kept per device: enough for those in flight between a pump and the data queue.
  static constexpr std::size_t SPARES_PER_DEVICE = 16;
  // Spare frame maps kept per device, each with the buffer of an earlier encoding.
  static constexpr std::size_t SPARE_FRAMES_PER_DEVICE = 64;

  // The message of one parsed batch of `mac`. Each encoding of `batch` moves into the message; the
  // buffer it leaves behind in `batch` is an earlier message's, for the caller's pool.
  WireRecord make(const std::string& mac, ParsedBatch& batch, StreamTimeBase time_base);
  // Takes back a message the publisher is done with (any "signal_frame"; foreign ones are dropped).
  void recycle(WireRecord&& message);

 private:
  struct Spares {
    std::mutex mutex;
    std::vector<WireRecord> messages;
    std::vector<WireRecord> frames;
  };
  // The device's spares, made on first use and kept while this lives.
  Spares& spares_of(const std::string& mac);
  static std::optional<WireRecord> take_spare(Spares& spares);
  // A spare frame map; null when there is none.
  static WireRecord take_spare_frame(Spares& spares);
  // Keeps the frame maps of `frames` past the first `count` as spares and drops them from the list.
  static void shed_frames(Spares& spares, WireRecord& frames, std::size_t count);

  std::shared_mutex devices_mutex_;  // guards the map; each device's spares have their own lock
  std::map<std::string, std::unique_ptr<Spares>, std::less<>> spares_;
};

}  // namespace sensor
