#pragma once
// Splits a byte stream of framed packets: Concatenated frames (0x55, n, payload, CRC-8) or Universal frames
// (0x55 data / 0xAA response, n, payload, CRC-16 low byte then high byte). Owned by one parse loop; not
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"

namespace sensor {

enum class Framing { Concatenated, Universal };

class FrameScanner {
 public:
  enum class FrameType { Data, Response };

  struct Frame {
    FrameType type;
    std::span<const std::uint8_t> payload;  // valid until the next call on the scanner
  };

  explicit FrameScanner(Framing framing, std::size_t max_buffer = MAX_CONCAT_BUFFER_SIZE);

  Framing framing() const { return framing_; }
  void append(std::span<const std::uint8_t> bytes);
  std::size_t size() const { return buffer_.size(); }
  void clear();

  // Whether bytes may still follow those in the buffer.
  enum class Input { Open, Ended };

  // One pass looks only at the bytes present when begin_pass() ran. next() finds the next complete frame
  // with a valid checksum; the caller answers each frame with consume() (cut through its last byte) or
  // skip() (scan on inside it). While input is open, the pass ends at a header whose length byte, or whose
  // frame bytes, have not all arrived yet: a partial frame keeps its head. Once input has ended, such a
  // header can never complete, so the pass scans on past it.
  void begin_pass(Input input = Input::Open);
  std::optional<Frame> next();
  void consume();
  void skip();

  // Trims through the last consumed frame. Without one, a buffer past the limit is emptied; the result
  // tells whether that happened.
  bool end_pass();

 private:
  std::size_t trailer_size() const { return framing_ == Framing::Universal ? 2 : 1; }
  bool is_header(std::uint8_t b) const;
  bool checksum_ok(std::size_t at, std::size_t n) const;

  Framing framing_;
  std::size_t max_buffer_;
  std::vector<std::uint8_t> buffer_;
  std::size_t index_ = 0;
  std::size_t data_size_ = 0;
  Input input_ = Input::Open;
  std::size_t frame_end_ = 0;       // one past the last byte of the frame handed out by next()
  std::optional<std::size_t> cut_;  // one past the last consumed byte
};

}  // namespace sensor
