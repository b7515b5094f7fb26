/*
 * Finds checksummed frames in a byte buffer that grows as data arrives. A pass runs begin_pass(),
 * then next() with consume() or skip() after each frame it returns, then end_pass(). During a pass
 * consume() only moves indices, and the consumed bytes are erased together in end_pass(). next()
 * leaves index_ on the header of the frame it returns, so without an answer it returns the same
 * frame again.
 */
#include "sensor/decode_state/frame_scanner.hpp"

#include <stdexcept>

#include "sensor/toolbox/crc.hpp"

namespace sensor {

namespace {
constexpr std::uint8_t DATA_HEADER = 0x55;
constexpr std::uint8_t RESPONSE_HEADER = 0xAA;
constexpr std::size_t MIN_PAYLOAD = 2;
}  // namespace

FrameScanner::FrameScanner(Framing framing, std::size_t max_buffer) : framing_(framing), max_buffer_(max_buffer) {
  buffer_.reserve(max_buffer_ + 4096);
}

void FrameScanner::append(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameScanner::clear() {
  buffer_.clear();
  index_ = data_size_ = frame_end_ = 0;
  cut_.reset();
}

bool FrameScanner::is_header(std::uint8_t b) const {
  return b == DATA_HEADER || (framing_ == Framing::Universal && b == RESPONSE_HEADER);
}

// The caller must have checked that the whole trailer is in the buffer. The checksum covers the
// payload alone, not the header or length byte.
bool FrameScanner::checksum_ok(std::size_t at, std::size_t n) const {
  const std::span<const std::uint8_t> payload(buffer_.data() + at + 2, n);
  if (framing_ == Framing::Concatenated) return buffer_[at + 2 + n] == calc_crc8(payload);
  // Low byte first: trailer bytes 0x34 0x12 give 0x1234.
  const unsigned received = buffer_[at + 3 + n] * 256u + buffer_[at + 2 + n];
  return received == crc16_cal(payload, static_cast<std::ptrdiff_t>(n));
}

void FrameScanner::begin_pass(Input input) {
  input_ = input;
  index_ = 0;
  data_size_ = buffer_.size();
  frame_end_ = 0;
  cut_.reset();
}

std::optional<FrameScanner::Frame> FrameScanner::next() {
  while (index_ < data_size_) {
    const std::uint8_t head = buffer_[index_];
    if (!is_header(head)) {
      ++index_;
      continue;
    }
    const bool ended = input_ == Input::Ended;
    if (index_ + 1 >= data_size_) {  // the length byte has not arrived
      if (!ended) break;
      ++index_;
      continue;
    }
    const std::size_t n = buffer_[index_ + 1];
    if (n < MIN_PAYLOAD) {
      ++index_;
      continue;
    }
    // A Universal frame at index 0 with n = 10 ends at 0 + 2 + 10 + 2 = 14.
    const std::size_t end = index_ + 2 + n + trailer_size();
    if (end > data_size_ && !ended) break;  // the rest of this frame has not arrived
    if (end > data_size_ || !checksum_ok(index_, n)) {
      // Moves one byte, not a whole frame: this header may be a payload byte, with a real frame
      // starting inside the supposed one.
      ++index_;
      continue;
    }
    frame_end_ = end;
    return Frame{head == DATA_HEADER ? FrameType::Data : FrameType::Response,
                 std::span<const std::uint8_t>(buffer_.data() + index_ + 2, n)};
  }
  index_ = data_size_;
  return std::nullopt;
}

void FrameScanner::consume() {
  if (frame_end_ <= index_) throw std::logic_error("FrameScanner::consume without a frame");
  cut_ = frame_end_;
  index_ = frame_end_;
}

void FrameScanner::skip() { ++index_; }

bool FrameScanner::end_pass() {
  // The size limit applies only to a pass that consumed nothing.
  if (cut_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*cut_));
  } else if (buffer_.size() > max_buffer_) {
    buffer_.clear();
    return true;
  }
  return false;
}

}  // namespace sensor
