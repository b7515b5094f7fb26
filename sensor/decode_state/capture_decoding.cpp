#include "sensor/decode_state/capture_decoding.hpp"

#include <limits>
#include <stdexcept>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/trace_store/bin_config.hpp"

namespace sensor {

asio::awaitable<void> CaptureDecoding::take(const CaptureStep& step) {
  using Kind = CaptureStep::Kind;
  switch (step.kind) {
    case Kind::recording_begins:
      co_await feed_.begin_stream();
      break;
    case Kind::stream_begins:
      co_await mark_stream_start(step.record.ts_ms, true);
      break;
    case Kind::stream_switch:
      // On the universal stream the switch command is the start itself, and one within a begun stream (sent
      // again after an attempt whose stop went unrecorded) moves the time base, as live. Elsewhere it is an
      // initialisation's or a parameter's subscription write, which leaves the stream alone.
      if (universal_stream()) co_await mark_stream_start(step.record.ts_ms, false);
      break;
    case Kind::config:
    case Kind::config_ahead:
    case Kind::packet:
      throw std::invalid_argument("a configuration's or a packet's step is not a stream's");
  }
}

asio::awaitable<std::optional<std::string>> CaptureDecoding::take_config(const CaptureStep& step) {
  using Kind = CaptureStep::Kind;
  if (step.kind != Kind::config && step.kind != Kind::config_ahead)
    throw std::invalid_argument("not a configuration's step");
  const trace_store::BinRecord& record = step.record;
  auto config = trace_store::decode_bin_config(record.payload);
  if (!config) co_return "it does not decode";
  std::optional<std::string> refusal;
  try {
    auto applying = feed_.apply_config(std::move(*config));
    co_await std::move(applying);
  } catch (const std::invalid_argument& e) {
    refusal = e.what();
  }
  if (refusal) co_return refusal;
  // The stream time base is the recorded start's: a configuration's only while the capture has shown no start
  // (a later one, an initialisation's after a lost link included, leaves it to the next start).
  if (step.stream == 0) set_time_base(record.ts_ms);
  co_return std::nullopt;
}

bool CaptureDecoding::decodes(const CaptureStep& packet) const {
  // Undecodable before any configuration; never delivered live in a stream a synchronised start gave up.
  return feed_.configured() && !packet.abandoned;
}

void CaptureDecoding::note_first_packet(const CaptureStep& packet) {
  const trace_store::BinRecord& record = packet.record;
  // Modulo 2^32: the true difference also when the low 32 bits wrapped between the start and the packet.
  const std::uint32_t since_start = static_cast<std::uint32_t>(record.ts_ms) - start_ms_;
  if (!start_ts_ && trace_store::stamp_is_date(record.ts_ms)) {
    // Read as signed, the difference places the start also from a packet recorded before it.
    start_ts_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(record.ts_ms) -
                                           static_cast<std::int32_t>(since_start));
    feed_.context()->state()._stream_start_ts_sec = static_cast<double>(*start_ts_) / 1000.0;
  }
  // Without two dates to compare, the low 32 bits tell: a difference with bit 31 set is a packet before the start.
  const bool before_start = start_ts_ && trace_store::stamp_is_date(record.ts_ms)
                                ? record.ts_ms < *start_ts_
                                : since_start > std::uint32_t{std::numeric_limits<std::int32_t>::max()};
  // As live, the delay is the first data packet's that came after the start was marked: the start command's
  // answer on the universal stream does not count.
  if (!first_packet_pending_ || before_start ||
      (universal_stream() && !kavrin::is_universal_data_frame(record.payload)))
    return;
  first_packet_pending_ = false;
  feed_.context()->state()._stream_first_delay_ms = since_start;
}

bool CaptureDecoding::universal_stream() const {
  const auto& ctx = feed_.context();
  return ctx && ctx->isUniversalStream();
}

asio::awaitable<void> CaptureDecoding::mark_stream_start(std::uint64_t ts_ms, bool begins) {
  if (begins) co_await feed_.begin_stream();
  set_time_base(ts_ms);
  first_packet_pending_ = true;
  if (const auto& ctx = feed_.context()) ctx->state()._stream_first_delay_ms = 0;
}

void CaptureDecoding::set_time_base(std::uint64_t ts_ms) {
  // A stamp that is no date was damaged in its high bytes: its low 32 bits still hold.
  start_ms_ = static_cast<std::uint32_t>(ts_ms);
  start_ts_ = trace_store::stamp_is_date(ts_ms) ? std::optional(ts_ms) : std::nullopt;
  if (const auto& ctx = feed_.context()) {
    auto& state = ctx->state();
    state._stream_start_ts_ms = start_ms_;
    state._stream_start_ts_sec = start_ts_ ? static_cast<double>(*start_ts_) / 1000.0 : 0.0;  // 0.0: not known
  }
}

}  // namespace sensor
