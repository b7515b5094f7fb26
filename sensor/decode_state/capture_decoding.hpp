#pragma once
// A capture's decoding steps carried out on a feed as the live stream took them: the configurations where
// they were recorded (a recording's first one ahead of a stream that came before it), each stream's
// beginning with its time base and first-packet delay, the packets. The capture replay and the CSV export
// both decode through it, so the export's parsed rows are the replay's batches.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "sensor/decode_state/capture_feed.hpp"
#include "sensor/decode_state/capture_steps.hpp"

namespace sensor {

class CaptureDecoding {
 public:
  CaptureDecoding(EventLoop& loop, CaptureFeed::Options options) : feed_(loop, std::move(options)) {}

  // Carries out the step of a recording's or a stream's beginning or of a switch command; refuses
  // (std::invalid_argument) a configuration's or a packet's.
  asio::awaitable<void> take(const CaptureStep& step);
  // Carries out a configuration's step. A damaged record, one that does not decode or whose configuration
  // the data context refuses, is passed over, the configuration in force staying: the answer says why.
  // Other failures (the loops closing, a cancellation) are thrown.
  asio::awaitable<std::optional<std::string>> take_config(const CaptureStep& step);
  // Of a packet's step: whether it is decoded (a configuration is in force and the application got its
  // stream).
  bool decodes(const CaptureStep& packet) const;
  // Of a packet's step that decodes, before it is fed: the first data packet after its stream's start gives
  // the stream its first-packet delay, and the first whose stamp is a date the time base that a start's or a
  // configuration's stamp that is no date could not give.
  void note_first_packet(const CaptureStep& packet);

  CaptureFeed& feed() { return feed_; }
  const CaptureFeed& feed() const { return feed_; }

 private:
  // A start that begins a new stream ends the one before it; either gives the stream its time base.
  asio::awaitable<void> mark_stream_start(std::uint64_t ts_ms, bool begins);
  // The stream's time base from a start's or a configuration's stamp; one that is no date leaves it unknown.
  void set_time_base(std::uint64_t ts_ms);
  bool universal_stream() const;

  CaptureFeed feed_;
  // Of the last start (or configuration giving the time base); none while its stamp is no date and no dated
  // packet has placed it.
  std::optional<std::uint64_t> start_ts_ = 0;
  std::uint32_t start_ms_ = 0;  // its low 32 bits, the reference of the first-packet delay
  bool first_packet_pending_ = false;
};

}  // namespace sensor
