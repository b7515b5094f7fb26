// The data notification handlers, the stream time marks and the back end's stamp readers.

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/clock_stamps.hpp"

namespace sensor::kavrin {

void Kavrin::_on_data_response(const std::shared_ptr<RawQueue>& q, std::span<const std::uint8_t> bs) {
  _take_notification(q, bs, true, "Raw data queue full after wait", _data_full_warned);
}

void Kavrin::_on_universal_response(std::span<const std::uint8_t> bs) {
  // The answer to the stream-start command arrives in this stream too; timing it would make the
  // first-packet delay the command's round trip.
  _take_notification(raw_data_buf(), bs, is_universal_data_frame(bs), "Universal raw data queue full after wait",
                     _universal_full_warned);
}

void Kavrin::_take_notification(const std::shared_ptr<RawQueue>& q, std::span<const std::uint8_t> bs,
                                bool counts_as_data, std::string_view full_warning,
                                std::optional<std::chrono::steady_clock::time_point>& last_full_warning) {
  // Handed on once the capture is kept, data would reach the application without being in it; an answer in
  // the universal stream holds no samples and still reaches its command.
  if (counts_as_data && _capture_kept.load()) return;
  const std::int64_t now_ms = wall_now_ms();
  const std::int64_t perf_ns = _backend_perf_ns(PerfStamp::last_notify);
  if (counts_as_data) {
    if (_recording_start_arrivals && _start_arrival_count < _start_arrivals.size())
      _start_arrivals[_start_arrival_count++] = static_cast<std::uint32_t>(now_ms);
    _note_raw_packet_arrival(static_cast<std::uint32_t>(now_ms));
  }
  Bytes payload = q ? q->copy(bs) : Bytes(bs.begin(), bs.end());
  // Never wait here: this loop carries every sensor's traffic. A packet the queue takes is recorded
  // after the hand-over, so its parser starts without waiting for the capture's copy; the packets are
  // recorded on this loop in the order they came either way.
  if (q && q->try_push(std::move(payload))) {
    _record_packet(bs, now_ms, perf_ns);
    return;
  }
  // A packet the queue cannot take now goes to recovery, which puts it back when the parser has made
  // room: from the capture where it was recorded, else from memory. A refused put leaves `payload` intact.
  const auto offset = _record_packet(payload, now_ms, perf_ns);
  const auto now = std::chrono::steady_clock::now();
  const bool warn = !last_full_warning || now - *last_full_warning >= _timings.queue_full_warn_interval;
  if (warn) last_full_warning = now;
  if (offset) {
    if (warn) _log.w(TAG, fmt::format("{}, scheduling bin recovery", full_warning));
    _queue_bin_recovery(offset);
  } else {
    if (warn) _log.w(TAG, fmt::format("{}, using in-memory fallback cache", full_warning));
    _queue_mem_recovery(std::move(payload));
  }
}

std::optional<std::uint64_t> Kavrin::_record_packet(std::span<const std::uint8_t> bs, std::int64_t ts_ms,
                                                    std::int64_t perf_ns) {
  if (!_start_window_open) return _write_bin_data(bs, ts_ms, perf_ns);
  _start_window_packets.push_back({Bytes(bs.begin(), bs.end()), ts_ms, perf_ns});
  if (_start_window_packets.size() >= START_WINDOW_PACKETS_MAX) _end_start_window();
  return std::nullopt;
}

void Kavrin::_begin_start_arrivals() {
  _await_first_packet.store(false);  // an earlier mark's packet that never came is no longer awaited
  _recording_start_arrivals = true;
  _start_arrival_count = 0;
  _end_start_window();  // an earlier window's packets come first
  _start_window_open = true;
}

void Kavrin::_end_start_window() {
  _start_window_open = false;
  for (const auto& packet : _start_window_packets) _write_bin_data(packet.data, packet.ts_ms, packet.perf_ns);
  _start_window_packets.clear();
}

std::optional<std::filesystem::path> Kavrin::keep_capture() {
  _capture_kept.store(true);
  if (kavrin_event_loop.in_loop_thread()) _end_start_window();  // those packets were handed on
  return _capture.keep_trace_store();
}

void Kavrin::_note_stream_start_ts(std::int64_t ts_ms) {
  _end_start_window();  // the mark's own record is written
  const auto low = static_cast<std::uint32_t>(ts_ms);
  _stream_start_ts_ms.store(low);
  _stream_start_wall_ms.store(ts_ms);
  _await_first_packet.store(true);
  StreamStartCallback cb;
  {
    std::lock_guard lock(_state_mutex);
    cb = _on_stream_start_ts;
  }
  if (cb) cb(low, ts_ms);
  if (!std::exchange(_recording_start_arrivals, false)) return;
  // The stream's first packets can come before its start's write has completed.
  for (std::size_t i = 0; i < _start_arrival_count; ++i) {
    const std::uint32_t arrival = _start_arrivals[i];
    if (static_cast<std::int32_t>(arrival - low) >= 0) {  // modulo 2^32, as the delay
      _note_raw_packet_arrival(arrival);
      return;
    }
  }
}

void Kavrin::_note_raw_packet_arrival(std::optional<std::uint32_t> now_ms) {
  if (!_await_first_packet.exchange(false)) return;
  const std::uint32_t now = now_ms.value_or(static_cast<std::uint32_t>(wall_now_ms()));
  const std::uint32_t start = _stream_start_ts_ms.load();
  const std::uint32_t delay = now - start;  // modulo 2^32: a wrap between start and packet still counts
  _log.d(TAG, [&] { return fmt::format("first packet delay: {}ms (start ts {})", delay, start); });
  FirstPacketDelayCallback cb;
  {
    std::lock_guard lock(_state_mutex);
    cb = _on_first_packet_delay;
  }
  if (cb) cb(delay);
}

void Kavrin::set_on_stream_start_ts(StreamStartCallback cb) {
  std::lock_guard lock(_state_mutex);
  _on_stream_start_ts = std::move(cb);
}

void Kavrin::set_on_first_packet_delay(FirstPacketDelayCallback cb) {
  std::lock_guard lock(_state_mutex);
  _on_first_packet_delay = std::move(cb);
}

std::int64_t Kavrin::_backend_perf_ns(PerfStamp which) const {
  std::optional<std::int64_t> stamp;
  if (auto c = client()) stamp = which == PerfStamp::last_write ? c->last_write_perf_ns() : c->last_notify_perf_ns();
  return stamp.value_or(perf_now_ns());
}

std::int64_t Kavrin::_backend_write_wall_ms() const {
  std::optional<std::int64_t> stamp;
  if (auto c = client()) stamp = c->last_write_wall_ms();
  return stamp.value_or(wall_now_ms());
}

}  // namespace sensor::kavrin
