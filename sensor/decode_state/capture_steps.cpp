/*
 * Files a capture's records into a queue of decoding steps that next() hands out in order. read()
 * lets held packets go before it files any other record, so each packet gets the number of the
 * stream it belongs to. Each step enters through push(), which may first put in the recording's
 * first configuration that decodes.
 */
#include "sensor/decode_state/capture_steps.hpp"

#include <utility>

namespace sensor {

namespace ts = trace_store;

void CaptureSteps::read(ts::BinRecord record) {
  if (record.record_type == ts::BIN_RECORD_PRECISE_TS) return;
  if (record.record_type == ts::BIN_RECORD_DATA) {
    held_.push(std::move(record));
    while (auto due = held_.take_due()) push_packet(std::move(*due));
    return;
  }
  const StreamMark mark = stream_mark(record);
  // Comes before release_held(), because push_packet() numbers packets by streams_.current():
  // after a start, the held ones must get the new stream's number.
  const bool begins = streams_.follow(mark);
  using Kind = CaptureStep::Kind;
  // The packets held before a start are its stream's; before any other record, the stream's they came in.
  if (begins) push({Kind::stream_begins, std::move(record), streams_.current(), false});
  release_held();
  if (begins) return;
  std::optional<Kind> kind;
  if (record.record_type == ts::BIN_RECORD_HEADER) {
    kind = Kind::recording_begins;
    // Counted only after the release above, so packets still held take their configuration from
    // the recording they came in.
    ++recording_;
    config_taken_ = false;
  } else if (record.record_type == ts::BIN_RECORD_CONFIG) {
    kind = Kind::config;
    // One that does not decode takes nothing: the recording's first that does is still taken ahead.
    config_taken_ = config_taken_ || config_decodes(record);
  } else if (mark == StreamMark::switch_on) {
    kind = Kind::stream_switch;
  }
  // Other records leave kind empty: they release the held packets but add no step.
  if (kind) push({*kind, std::move(record), streams_.current(), false});
}

std::optional<CaptureStep> CaptureSteps::next() {
  if (steps_.empty()) return std::nullopt;
  CaptureStep step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

void CaptureSteps::push(CaptureStep step) {
  using Kind = CaptureStep::Kind;
  const bool decodes = step.kind == Kind::packet || step.kind == Kind::stream_begins || step.kind == Kind::stream_switch;
  if (decodes && !config_taken_) {
    // Set even if the outline has no configuration, so it is asked at most once per recording.
    config_taken_ = true;
    if (const auto* config = outline_.first_config(recording_))
      steps_.push_back({Kind::config_ahead, *config, step.stream, false});
  }
  steps_.push_back(std::move(step));
}

void CaptureSteps::push_packet(ts::BinRecord packet) {
  const std::uint64_t stream = streams_.current();
  const bool abandoned = outline_.abandoned().contains(stream);
  push({CaptureStep::Kind::packet, std::move(packet), stream, abandoned});
}

void CaptureSteps::release_held() {
  while (auto packet = held_.take()) push_packet(std::move(*packet));
}

}  // namespace sensor
