#pragma once
// The streams a capture's records tell of, and what they ask of its decoding, in the order the live stream
// decoded them: a capture replay and a capture's conversion to CSV decode a capture through the same steps,
// so both give the batches the application got live.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "sensor/decode_state/start_hold.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor {

// A stream switch a record tells of.
enum class StreamMark { none, start, switch_on, stop, abandoned };

// The "stream_start" and "stream_stop" events, the switch command (on unless its mask is zero), the event of
// a stream a synchronised start gave up, and a recording's header, which ends the stream of the recording
// before it (a lost link leaves that one without a stop).
StreamMark stream_mark(const trace_store::BinRecord& record);

// The streams of a capture as its records begin them, numbered from 1 in file order.
class StreamCount {
 public:
  // Follows one record's mark; true when it begins a stream, numbered current() from then on. A start's
  // record is written once its write has completed; a switch command within a begun stream begins none.
  bool follow(StreamMark mark);
  // Since the last start, with no stop after it.
  bool begun() const { return begun_; }
  // The stream the records belong to; 0 before the first start.
  std::uint64_t current() const { return current_; }

 private:
  bool begun_ = false;
  std::uint64_t current_ = 0;
};

// The streams a synchronised start gave up, by number, from a first reading of the whole capture: the event
// that says so comes after their packets.
class AbandonedStreams {
 public:
  void read(const trace_store::BinRecord& record);
  const std::set<std::uint64_t>& numbers() const { return numbers_; }

 private:
  StreamCount streams_;
  std::set<std::uint64_t> numbers_;
};

// One thing a capture's records ask of its decoding.
struct CaptureStep {
  enum class Kind {
    packet,           // decode the packet, unless its stream was given up (`abandoned`)
    recording_begins, // a recording's header: the stream before it ended, the decoding starts afresh
    stream_begins,    // a start's record begins a stream, whose first packets may have been recorded before it
    stream_switch,    // a switch command within a begun stream
    config,           // a configuration record
  };
  Kind kind = Kind::packet;
  trace_store::BinRecord record;
  std::uint64_t stream = 0;  // the stream the step belongs to (StreamCount::current)
  bool abandoned = false;    // of a packet: its stream was given up, and the application never got it
};

// Turns a capture's records, in file order, into the steps of its decoding. Packets are held until the next
// record that is not one shows whether a start follows them: live, the first packets of a stream can arrive
// before its start's record is written, and they are that stream's.
class CaptureSteps {
 public:
  explicit CaptureSteps(std::set<std::uint64_t> abandoned) : abandoned_(std::move(abandoned)) {}

  // Takes the capture's next record; the steps it lets go follow from next().
  void read(trace_store::BinRecord record);
  // The capture ended: every packet held is due.
  void end() { release_held(); }
  std::optional<CaptureStep> next();

 private:
  void push_packet(trace_store::BinRecord packet);
  void release_held();

  const std::set<std::uint64_t> abandoned_;
  StreamCount streams_;
  StartHold held_;
  std::deque<CaptureStep> steps_;
};

}  // namespace sensor
