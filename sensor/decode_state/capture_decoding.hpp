#pragma once
// A capture's decoding steps carried out on a feed as the live stream took them: the configurations where
// they were recorded (a recording's first one ahead of a stream that came before it), each stream's
// beginning with its time base and first-packet delay, the packets. The capture replay and the CSV export
// both decode through it, so the export's parsed rows are the replay's batches.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "sensor/decode_state/capture_feed.hpp"
#include "sensor/decode_state/capture_steps.hpp"

namespace sensor {

class CaptureDecoding {
 public:
  CaptureDecoding(EventLoop& loop, CaptureFeed::Options options) : feed_(loop, std::move(options)) {}

  // Carries out a step other than a packet's. False for a configuration that does not decode, which is
  // passed over; one that fails to load throws what loading throws. Either leaves the one in force.
  asio::awaitable<bool> take(const CaptureStep& step);
  // Of a packet's step: whether it is decoded (a configuration is in force and the application got its
  // stream). The first one after its stream's start gives the stream its first-packet delay.
  bool admit(const CaptureStep& packet);

  CaptureFeed& feed() { return feed_; }
  const CaptureFeed& feed() const { return feed_; }

 private:
  asio::awaitable<bool> apply_config(const CaptureStep& step);
  // A start that begins a new stream ends the one before it; either gives the stream its time base.
  asio::awaitable<void> mark_stream_start(std::uint64_t ts_ms, bool begins);
  bool universal_stream() const;

  CaptureFeed feed_;
  std::uint64_t start_ts_ = 0;  // of the last start
  std::uint32_t start_ms_ = 0;  // its low 32 bits, the reference of the first-packet delay
  bool first_packet_pending_ = false;
};

}  // namespace sensor
