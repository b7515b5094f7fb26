#include "sensor/decode_state/capture_steps.hpp"

#include <string_view>
#include <utility>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/trace_store/bin_config.hpp"

namespace sensor {

namespace ts = trace_store;

StreamMark stream_mark(const ts::BinRecord& record) {
  if (record.record_type == ts::BIN_RECORD_HEADER) return StreamMark::stop;
  if (record.record_type == ts::BIN_RECORD_EVENT) {
    const std::string_view name(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
    if (name == "stream_start") return StreamMark::start;
    if (name == "stream_stop") return StreamMark::stop;
    if (name == ts::BIN_EVENT_STREAM_ABANDONED) return StreamMark::abandoned;
    return StreamMark::none;
  }
  if (record.record_type != ts::BIN_RECORD_CMD_SEND || record.payload.size() < 5) return StreamMark::none;
  if (record.payload[0] != static_cast<std::uint8_t>(kavrin::Command::SET_DATA_NOTIF_SWITCH)) return StreamMark::none;
  const std::uint32_t mask = record.payload[1] | (record.payload[2] << 8) | (record.payload[3] << 16) |
                             (static_cast<std::uint32_t>(record.payload[4]) << 24);
  return mask != 0 ? StreamMark::switch_on : StreamMark::stop;
}

bool StreamCount::follow(StreamMark mark) {
  const bool begins = mark == StreamMark::start || (mark == StreamMark::switch_on && !begun_);
  if (begins) {
    begun_ = true;
    ++current_;
  }
  // The packets after a stop's record are still its stream's: live, a stream goes on delivering what comes
  // while its stop drains. A stream given up is stopped right after its event, whose stop may fail
  // unrecorded: the next switch command begins another stream either way.
  if (mark == StreamMark::stop || mark == StreamMark::abandoned) begun_ = false;
  return begins;
}

void CaptureOutline::read(const ts::BinRecord& record) {
  const StreamMark mark = stream_mark(record);
  if (mark == StreamMark::abandoned && streams_.begun()) abandoned_.insert(streams_.current());
  streams_.follow(mark);
  if (record.record_type == ts::BIN_RECORD_HEADER) ++recording_;
  if (record.record_type == ts::BIN_RECORD_CONFIG && !first_configs_.contains(recording_) &&
      ts::decode_bin_config(record.payload))
    first_configs_.emplace(recording_, record);
}

const ts::BinRecord* CaptureOutline::first_config(std::uint64_t recording) const {
  const auto it = first_configs_.find(recording);
  return it == first_configs_.end() ? nullptr : &it->second;
}

void CaptureSteps::read(ts::BinRecord record) {
  if (record.record_type == ts::BIN_RECORD_PRECISE_TS) return;
  if (record.record_type == ts::BIN_RECORD_DATA) {
    held_.push(std::move(record));
    while (auto due = held_.take_due()) push_packet(std::move(*due));
    return;
  }
  const StreamMark mark = stream_mark(record);
  const bool begins = streams_.follow(mark);
  using Kind = CaptureStep::Kind;
  // The packets held before a start are its stream's; before any other record, the stream's they came in.
  if (begins) push({Kind::stream_begins, std::move(record), streams_.current(), false});
  release_held();
  if (begins) return;
  std::optional<Kind> kind;
  if (record.record_type == ts::BIN_RECORD_HEADER) {
    kind = Kind::recording_begins;
    ++recording_;
    config_taken_ = false;
  } else if (record.record_type == ts::BIN_RECORD_CONFIG) {
    kind = Kind::config;
    config_taken_ = true;
  } else if (mark == StreamMark::switch_on) {
    kind = Kind::stream_switch;
  }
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
