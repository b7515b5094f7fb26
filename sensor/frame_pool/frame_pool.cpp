#include "sensor/frame_pool/frame_pool.hpp"

namespace sensor {

FramePool::FramePool(std::size_t signal_frame_slots, std::size_t channel_slots, std::size_t flatbuffer_slots,
                     std::size_t flatbuffer_size)
    : _flatbuffer_size(flatbuffer_size),
      _signal_frame_pool(signal_frame_slots),
      _channel_pool(channel_slots),
      _flatbuffer_pool(flatbuffer_slots) {
  // Byte buffers are made as the stream needs them: only the few in flight at once ever exist.
  while (!_signal_frame_pool.full()) _signal_frame_pool.push_back(std::make_unique<SignalFrame>());
}

std::unique_ptr<SignalFrame> FramePool::acquire_signal_frame() {
  if (_signal_frame_pool.empty()) return std::make_unique<SignalFrame>();
  return _signal_frame_pool.pop_front();
}

void FramePool::release_signal_frame(std::unique_ptr<SignalFrame> frame) {
  if (!frame) return;
  for (SignalFrame::Channel& channel : frame->_channelSamples) {
    if (_channel_pool.full()) break;
    channel.clear();
    _channel_pool.push_back(std::move(channel));
  }
  if (_signal_frame_pool.full()) return;
  frame->reset();
  _signal_frame_pool.push_back(std::move(frame));
}

SignalFrame::Channel FramePool::acquire_channel() {
  if (_channel_pool.empty()) return {};
  return _channel_pool.pop_front();
}

std::vector<std::uint8_t> FramePool::acquire_flatbuffer() {
  if (_flatbuffer_pool.empty()) return std::vector<std::uint8_t>(_flatbuffer_size, 0);
  std::vector<std::uint8_t> buf = _flatbuffer_pool.pop_front();
  buf.clear();
  return buf;
}

void FramePool::release_flatbuffer(std::vector<std::uint8_t> buf) {
  if (_flatbuffer_pool.full()) return;
  buf.clear();
  _flatbuffer_pool.push_back(std::move(buf));
}

}  // namespace sensor
