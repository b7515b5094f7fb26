#include "sensor/frame_pool/frame_pool.hpp"

namespace sensor {

FramePool::FramePool(std::size_t signal_frame_slots) : _signal_frame_slots(signal_frame_slots) {
  for (std::size_t i = 0; i < signal_frame_slots; ++i) _signal_frame_pool.push_back(std::make_unique<SignalFrame>());
}

std::unique_ptr<SignalFrame> FramePool::acquire_signal_frame() {
  if (_signal_frame_pool.empty()) return std::make_unique<SignalFrame>();
  std::unique_ptr<SignalFrame> frame = std::move(_signal_frame_pool.front());
  _signal_frame_pool.pop_front();
  return frame;
}

void FramePool::release_signal_frame(std::unique_ptr<SignalFrame> frame) {
  if (!frame || _signal_frame_pool.size() >= _signal_frame_slots) return;
  frame->reset();
  _signal_frame_pool.push_back(std::move(frame));
}

}  // namespace sensor
