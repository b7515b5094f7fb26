#pragma once
// The packets a capture replay has read ahead of the record that shows whether a stream start follows
// them. A start's record is written once its write has completed, within the write's time-out of its
// stream's first packets, so only packets recorded that close to the newest one read can still be the
// next stream's: older ones, and newer ones where the recording's clock stepped back, are due at once.
// A stamp that is no date tells neither: such a packet is due with the first dated one behind it.
// What is held is bounded in packets and bytes, whatever the stamps say.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor {

class StartHold {
 public:
  // How much later than its stream's first packets a start's record can be written: its write's
  // time-out, with margin.
  static constexpr std::uint64_t START_RECORD_LAG_MS = 10'000;
  // A full raw queue of a live stream, and a byte budget far above what that many notifications carry.
  static constexpr std::size_t MAX_PACKETS = 2000;
  static constexpr std::size_t MAX_BYTES = std::size_t{4} << 20;

  void push(trace_store::BinRecord packet);
  // The oldest packet when it can no longer belong to a start that follows; else none.
  std::optional<trace_store::BinRecord> take_due();
  // The oldest packet, due or not.
  std::optional<trace_store::BinRecord> take();
  std::size_t size() const { return held_.size(); }

 private:
  std::deque<trace_store::BinRecord> held_;
  std::size_t bytes_ = 0;
  std::uint64_t newest_ = 0;  // stamp of the packet pushed last whose stamp is a date
};

}  // namespace sensor
