#pragma once
// The "signal_frame" messages of the data pumps. A parsed batch's encodings move into its message as
// they are, and a message the publisher is done with comes back here, so a steady stream reuses the
// maps, the lists and the byte buffers of earlier messages: the buffers the batch gave up return
// to the decoding path's pool in exchange. Thread-safe.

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

  // The message of one parsed batch of `mac`. Each encoding of `batch` moves into the message; the
  // buffer it leaves behind in `batch` is an earlier message's, for the caller's pool.
  WireRecord make(const std::string& mac, ParsedBatch& batch, StreamTimeBase time_base);
  // Takes back a message the publisher is done with (any "signal_frame"; foreign ones are dropped).
  void recycle(WireRecord&& message);

 private:
  std::optional<WireRecord> take_spare(const std::string& mac);

  std::mutex mutex_;
  std::map<std::string, std::vector<WireRecord>, std::less<>> spares_;
};

}  // namespace sensor
