#pragma once
// What a capture's records ask of its decoding, in the order the live stream decoded them: a capture replay
// and a capture's conversion to CSV decode a capture through the same steps, so both give the batches the
// application got live.

#include <cstdint>
#include <deque>
#include <optional>

#include "sensor/decode_state/capture_outline.hpp"
#include "sensor/decode_state/start_hold.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor {

// One thing a capture's records ask of its decoding.
struct CaptureStep {
  enum class Kind {
    packet,           // decode the packet, unless its stream was given up (`abandoned`)
    recording_begins, // a recording's header: the stream before it ended, the decoding starts afresh
    stream_begins,    // a start's record begins a stream, whose first packets may have been recorded before it
    stream_switch,    // a switch command within a begun stream
    config,           // a configuration record
    config_ahead,     // a recording's first configuration that decodes, for what it holds before that record
  };
  Kind kind = Kind::packet;
  trace_store::BinRecord record;
  std::uint64_t stream = 0;  // the stream the step belongs to (StreamCount::current)
  bool abandoned = false;    // of a packet: its stream was given up, and the application never got it
};

// Turns a capture's records, in file order, into the steps of its decoding. Packets are held until the next
// record that is not one shows whether a start follows them: live, the first packets of a stream can arrive
// before its start's record is written, and they are that stream's. A recording whose start or packets come
// before its first configuration record that decodes has that configuration taken ahead of them: live, the
// stream was decoded with it from its start.
class CaptureSteps {
 public:
  explicit CaptureSteps(CaptureOutline outline) : outline_(std::move(outline)) {}

  // Takes the capture's next record; the steps it lets go follow from next().
  void read(trace_store::BinRecord record);
  // The capture ended: every packet held is due.
  void end() { release_held(); }
  std::optional<CaptureStep> next();

 private:
  void push(CaptureStep step);
  void push_packet(trace_store::BinRecord packet);
  void release_held();

  const CaptureOutline outline_;
  StreamCount streams_;
  StartHold held_;
  std::deque<CaptureStep> steps_;
  std::uint64_t recording_ = 0;
  bool config_taken_ = false;  // a configuration of the recording that decodes was read, or taken ahead
};

}  // namespace sensor
