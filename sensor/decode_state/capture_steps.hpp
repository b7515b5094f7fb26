#pragma once
// The streams a capture's records tell of, and what they ask of its decoding, in the order the live stream
// decoded them: a capture replay and a capture's conversion to CSV decode a capture through the same steps,
// so both give the batches the application got live.

#include <cstdint>
#include <deque>
#include <map>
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

// What a first reading of the whole capture tells its decoding, which the records in file order come too late
// for: the streams a synchronised start gave up, by number (the event that says so comes after their
// packets), and each recording's first configuration (a recording opened at a stream's start holds the
// stream's first packets before it).
class CaptureOutline {
 public:
  void read(const trace_store::BinRecord& record);
  const std::set<std::uint64_t>& abandoned() const { return abandoned_; }
  // The first configuration record that decodes of recording `recording` (counted as CaptureSteps counts them).
  const trace_store::BinRecord* first_config(std::uint64_t recording) const;

 private:
  StreamCount streams_;
  std::set<std::uint64_t> abandoned_;
  std::uint64_t recording_ = 0;
  std::map<std::uint64_t, trace_store::BinRecord> first_configs_;
};

// One thing a capture's records ask of its decoding.
struct CaptureStep {
  enum class Kind {
    packet,           // decode the packet, unless its stream was given up (`abandoned`)
    recording_begins, // a recording's header: the stream before it ended, the decoding starts afresh
    stream_begins,    // a start's record begins a stream, whose first packets may have been recorded before it
    stream_switch,    // a switch command within a begun stream
    config,           // a configuration record
    config_ahead,     // a recording's first configuration, for what the recording holds before its record
  };
  Kind kind = Kind::packet;
  trace_store::BinRecord record;
  std::uint64_t stream = 0;  // the stream the step belongs to (StreamCount::current)
  bool abandoned = false;    // of a packet: its stream was given up, and the application never got it
};

// Turns a capture's records, in file order, into the steps of its decoding. Packets are held until the next
// record that is not one shows whether a start follows them: live, the first packets of a stream can arrive
// before its start's record is written, and they are that stream's. A recording whose start or packets come
// before its first configuration record has that configuration taken ahead of them: live, the stream was
// decoded with it from its start.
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
  bool config_taken_ = false;  // the recording's configuration was read, or taken ahead
};

}  // namespace sensor
