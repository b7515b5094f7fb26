#pragma once
// What a capture's records tell of its streams: the switch each record marks, the streams they begin, and
// what a first reading of the whole capture tells the decoding of its records in file order.

#include <cstdint>
#include <map>
#include <set>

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

// A configuration record whose payload decodes; one that does not configures nothing.
bool config_decodes(const trace_store::BinRecord& record);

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

}  // namespace sensor
