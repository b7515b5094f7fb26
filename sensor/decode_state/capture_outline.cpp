#include "sensor/decode_state/capture_outline.hpp"

#include <string_view>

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

bool config_decodes(const ts::BinRecord& record) {
  return record.record_type == ts::BIN_RECORD_CONFIG && ts::decode_bin_config(record.payload).has_value();
}

void CaptureOutline::read(const ts::BinRecord& record) {
  const StreamMark mark = stream_mark(record);
  if (mark == StreamMark::abandoned && streams_.begun()) abandoned_.insert(streams_.current());
  streams_.follow(mark);
  if (record.record_type == ts::BIN_RECORD_HEADER) ++recording_;
  if (!first_configs_.contains(recording_) && config_decodes(record)) first_configs_.emplace(recording_, record);
}

const ts::BinRecord* CaptureOutline::first_config(std::uint64_t recording) const {
  const auto it = first_configs_.find(recording);
  return it == first_configs_.end() ? nullptr : &it->second;
}

}  // namespace sensor
