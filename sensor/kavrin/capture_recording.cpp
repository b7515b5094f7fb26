// The protocol object's side of capture recording and its stream time marks.

#include <chrono>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor::kavrin {

namespace {

std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t monotonic_ns_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::int64_t Kavrin::_write_bin_record(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                       std::optional<std::int64_t> perf_ns, std::optional<std::int64_t> ts_ms) {
  const std::int64_t ts = ts_ms.value_or(wall_ms_now());
  if (auto writer = _bin_writer()) {
    std::optional<std::uint64_t> perf;
    if (perf_ns) perf = static_cast<std::uint64_t>(*perf_ns);
    writer->write_record(record_type, payload, static_cast<std::uint64_t>(ts), perf);
  }
  return ts;
}

std::int64_t Kavrin::log_bin_event(std::string_view name, std::optional<std::int64_t> perf_ns,
                                   std::optional<std::int64_t> ts_ms) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(name.data());
  return _write_bin_record(trace_store::BIN_RECORD_EVENT, std::span(text, name.size()), perf_ns, ts_ms);
}

void Kavrin::_open_trace_store() {
  // Not yet: opening a capture file (its name, the free-space check, finalising the previous one and
  // the recovery of dropped packets) comes with the stream operations. Until then a connection
  // records nothing, as when the temporary directory is full.
}

void Kavrin::_set_bin_writer(std::shared_ptr<trace_store::BinRecordWriter> writer) {
  std::lock_guard lock(_state_mutex);
  _capture = std::move(writer);
}

std::shared_ptr<trace_store::BinRecordWriter> Kavrin::_bin_writer() const {
  std::lock_guard lock(_state_mutex);
  return _capture;
}

std::int64_t Kavrin::_backend_perf_ns(PerfStamp which) const {
  std::optional<std::int64_t> stamp;
  if (auto c = client()) stamp = which == PerfStamp::last_write ? c->last_write_perf_ns() : c->last_notify_perf_ns();
  return stamp.value_or(monotonic_ns_now());
}

std::int64_t Kavrin::_backend_write_wall_ms() const {
  std::optional<std::int64_t> stamp;
  if (auto c = client()) stamp = c->last_write_wall_ms();
  return stamp.value_or(wall_ms_now());
}

void Kavrin::_note_stream_start_ts(std::int64_t ts_ms) {
  const auto low = static_cast<std::uint32_t>(ts_ms);
  _stream_start_ts_ms.store(low);
  _stream_start_wall_ms.store(ts_ms);
  _await_first_packet.store(true);
  std::function<void(std::uint32_t, std::int64_t)> cb;
  {
    std::lock_guard lock(_state_mutex);
    cb = _on_stream_start_ts;
  }
  if (cb) cb(low, ts_ms);
}

void Kavrin::set_on_stream_start_ts(std::function<void(std::uint32_t, std::int64_t)> cb) {
  std::lock_guard lock(_state_mutex);
  _on_stream_start_ts = std::move(cb);
}

void Kavrin::_on_universal_response(std::span<const std::uint8_t> bs) {
  // Universal-stream packets go to the device's raw queue for its stream parser, which also finds
  // the command responses in them. Not yet here: their DATA capture records, the first-packet mark
  // and the recovery of packets that meet a full queue, which come with the stream operations.
  auto buf = raw_data_buf();
  if (buf && !buf->try_push(Bytes(bs.begin(), bs.end())))
    _log.w(TAG, fmt::format("raw notification queue full, {} byte packet not queued", bs.size()));
}

}  // namespace sensor::kavrin
