#pragma once
// A "signal_frame" message read straight from its record's bytes. The data queue carries a steady stream
// of them: the intake reads the few fields it routes by without building the record, and the batches'
// bytes stay where the queue holds them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/worker_link/record_queue.hpp"

namespace sensor {

struct BatchRecord {
  std::optional<std::string_view> device_mac;  // none when absent or null
  std::uint64_t stream_generation = 0;         // the start the batches are of; 0 when absent
  std::vector<FrameTransferView> batches;      // "data", in order
  std::vector<std::size_t> tail_lengths;       // the record's declaration, kept for the next record
};

// True when `record` is a "signal_frame" message in the form the worker writes ("type", "device_mac",
// "stream_generation" and "data" with transfer maps, their bytes inline or in the tail); `out` then holds
// it, valid while the record's bytes are. False for anything else, which the caller decodes whole, as it would any
// record; `out` is then undefined.
bool read_batch_record(RecordBytes record, BatchRecord& out);

}  // namespace sensor
