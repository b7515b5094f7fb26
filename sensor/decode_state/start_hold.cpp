#include "sensor/decode_state/start_hold.hpp"

#include <utility>

namespace sensor {

void StartHold::push(trace_store::BinRecord packet) {
  newest_ = packet.ts_ms;
  bytes_ += packet.payload.size();
  held_.push_back(std::move(packet));
}

std::optional<trace_store::BinRecord> StartHold::take_due() {
  if (held_.empty()) return std::nullopt;
  const std::uint64_t oldest = held_.front().ts_ms;
  const bool too_old = newest_ > oldest && newest_ - oldest > START_RECORD_LAG_MS;
  const bool clock_stepped_back = oldest > newest_ && oldest - newest_ > START_RECORD_LAG_MS;
  const bool over_bound = held_.size() > MAX_PACKETS || bytes_ > MAX_BYTES;
  if (!too_old && !clock_stepped_back && !over_bound) return std::nullopt;
  return take();
}

std::optional<trace_store::BinRecord> StartHold::take() {
  if (held_.empty()) return std::nullopt;
  trace_store::BinRecord packet = std::move(held_.front());
  held_.pop_front();
  bytes_ -= packet.payload.size();
  return packet;
}

}  // namespace sensor
