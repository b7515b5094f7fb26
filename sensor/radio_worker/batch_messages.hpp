#pragma once
// The "signal_frame" messages of the data pumps. A parsed batch's encodings move into its message as
// they are, and a message the publisher is done with comes back here, so a steady stream reuses the
// maps, the lists and the byte buffers of earlier messages: the buffers the batch gave up return
// to the decoding path's pool in exchange. A batch shorter than the message it gets leaves the frame
// maps it does not use for a longer one, so batches of every size and kind in turn allocate nothing
// once the stream runs. Thread-safe.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    std::vector<WireRecord> messages;
    std::vector<WireRecord> frames;
  };
  std::optional<WireRecord> take_spare(const std::string& mac);
  // A spare frame map of `mac`; null when there is none.
  WireRecord take_spare_frame(const std::string& mac);
  // Keeps the frame maps of `frames` past the first `count` as spares and drops them from the list.
  void shed_frames(const std::string& mac, WireRecord& frames, std::size_t count);

  std::mutex mutex_;
  std::map<std::string, Spares, std::less<>> spares_;
};

}  // namespace sensor
