/*
 * Recycles signal frames, channel vectors and byte buffers through rings, next to a list of shaped
 * frames that keep their vectors. Release puts a frame on that list whole if both limits allow,
 * and otherwise splits it between the rings. Acquiring by channel count tries a frame of that
 * shape, then the frame ring, then strips a shaped frame, and allocates last. Shaped frames count
 * against the frame ring's capacity and their vectors against the channel ring's, so list and
 * count must change together.
 */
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
  if (!_signal_frame_pool.empty()) return _signal_frame_pool.pop_front();
  if (_shaped_frames.empty()) return std::make_unique<SignalFrame>();
  std::unique_ptr<SignalFrame> frame = take_shaped_frame(_shaped_frames.size() - 1);
  // take_shaped_frame has already lowered the count, so the channel ring has room for all of these
  // vectors and none is freed.
  give_back_channels(*frame, 0);
  frame->reset();
  return frame;
}

std::unique_ptr<SignalFrame> FramePool::acquire_signal_frame(std::size_t channels) {
  for (std::size_t at = _shaped_frames.size(); at-- > 0;) {
    if (_shaped_frames[at]->_channelSamples.size() == channels) return take_shaped_frame(at);
  }
  std::unique_ptr<SignalFrame> frame = acquire_signal_frame();
  frame->_channelSamples.reserve(channels);
  while (frame->_channelSamples.size() < channels) frame->_channelSamples.push_back(acquire_channel());
  return frame;
}

std::unique_ptr<SignalFrame> FramePool::take_shaped_frame(std::size_t at) {
  std::unique_ptr<SignalFrame> frame = std::move(_shaped_frames[at]);
  _shaped_frames.erase(_shaped_frames.begin() + static_cast<std::ptrdiff_t>(at));
  // channel_room() subtracts this count, so leaving it stale would shrink the room for good.
  _channels_in_shaped_frames -= frame->_channelSamples.size();
  return frame;
}

void FramePool::give_back_channels(SignalFrame& frame, std::size_t keep) {
  std::vector<SignalFrame::Channel>& channels = frame._channelSamples;
  for (std::size_t i = keep; i < channels.size() && channel_room() > 0; ++i) {
    channels[i].clear();
    _channel_pool.push_back(std::move(channels[i]));
  }
  if (channels.size() > keep) channels.resize(keep);
}

void FramePool::release_signal_frame(std::unique_ptr<SignalFrame> frame) {
  if (!frame) return;
  const bool frame_may_wait = size() < _signal_frame_pool.capacity();
  std::vector<SignalFrame::Channel>& channels = frame->_channelSamples;
  // With 256 channel slots, 200 vectors in shaped frames and 50 loose, the room is 6: a frame of 8
  // fails this test, hands over 6 vectors, loses 2 and waits reset in the ring.
  if (frame_may_wait && !channels.empty() && channels.size() <= channel_room()) {
    // Not emptied: the next batch of this shape overwrites the samples, which copies them in one block.
    _channels_in_shaped_frames += channels.size();
    _shaped_frames.push_back(std::move(frame));
    return;
  }
  give_back_channels(*frame, 0);
  if (!frame_may_wait) return;
  frame->reset();
  _signal_frame_pool.push_back(std::move(frame));
}

SignalFrame::Channel FramePool::acquire_channel() {
  if (!_channel_pool.empty()) return _channel_pool.pop_front();
  if (_shaped_frames.empty()) return {};
  // The frame given back last gives one up; emptied, it waits as any other frame.
  std::unique_ptr<SignalFrame> frame = take_shaped_frame(_shaped_frames.size() - 1);
  SignalFrame::Channel channel = std::move(frame->_channelSamples.back());
  frame->_channelSamples.pop_back();
  channel.clear();
  // A frame that had 3 vectors returns to the back of the list with 2; one that had a single
  // vector is reset into the frame ring.
  release_signal_frame(std::move(frame));
  return channel;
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
