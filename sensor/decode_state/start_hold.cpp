#include "sensor/decode_state/start_hold.hpp"

#include <algorithm>
#include <utility>

namespace sensor {

void StartHold::push(trace_store::BinRecord packet) {
  if (trace_store::stamp_is_date(packet.ts_ms)) newest_ = packet.ts_ms;
  bytes_ += packet.payload.size();
  held_.push_back(std::move(packet));
}

std::optional<trace_store::BinRecord> StartHold::take_due() {
  if (held_.empty()) return std::nullopt;
  // A packet whose stamp is no date would look like a clock that stepped back: it goes with the first dated
  // packet behind it.
  const auto dated = std::find_if(held_.begin(), held_.end(),
                                  [](const trace_store::BinRecord& p) { return trace_store::stamp_is_date(p.ts_ms); });
  bool too_old = false, clock_stepped_back = false;
  if (dated != held_.end()) {
    const std::uint64_t oldest = dated->ts_ms;
    too_old = newest_ > oldest && newest_ - oldest > START_RECORD_LAG_MS;
    clock_stepped_back = oldest > newest_ && oldest - newest_ > START_RECORD_LAG_MS;
  }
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
