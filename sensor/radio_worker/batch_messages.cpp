#include "sensor/radio_worker/batch_messages.hpp"

#include "sensor/signal_frame/frame_transfer.hpp"

namespace sensor {

WireRecord BatchMessages::make(const std::string& mac, ParsedBatch& batch, StreamTimeBase time_base) {
  WireRecord message = take_spare(mac).value_or(WireRecord());
  if (!message.is_object())
    message = WireRecord{{"type", "signal_frame"}, {"device_mac", mac}, {"data", WireRecord::array()}};
  WireRecord& frames = message["data"];
  shed_frames(mac, frames, batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i == frames.size()) frames.push_back(take_spare_frame(mac));
    if (!refill_frame_transfer(frames[i], batch[i], time_base.start_ms, time_base.first_delay_ms,
                               time_base.start_sec)) {
      frames[i] = encode_frame_transfer(std::move(batch[i]), time_base.start_ms, time_base.first_delay_ms,
                                        time_base.start_sec);
    }
  }
  return message;
}

void BatchMessages::recycle(WireRecord&& message) {
  const auto mac = message.find("device_mac");
  const auto data = message.find("data");
  if (mac == message.end() || !mac->is_string() || data == message.end() || !data->is_array()) return;
  std::lock_guard lock(mutex_);
  auto& messages = spares_[mac->get_ref<const std::string&>()].messages;
  if (messages.size() < SPARES_PER_DEVICE) messages.push_back(std::move(message));
}

std::optional<WireRecord> BatchMessages::take_spare(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = spares_.find(mac);
  if (it == spares_.end() || it->second.messages.empty()) return std::nullopt;
  WireRecord message = std::move(it->second.messages.back());
  it->second.messages.pop_back();
  return message;
}

WireRecord BatchMessages::take_spare_frame(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = spares_.find(mac);
  if (it == spares_.end() || it->second.frames.empty()) return nullptr;
  WireRecord frame = std::move(it->second.frames.back());
  it->second.frames.pop_back();
  return frame;
}

void BatchMessages::shed_frames(const std::string& mac, WireRecord& frames, std::size_t count) {
  if (frames.size() <= count) return;
  std::lock_guard lock(mutex_);
  auto& spare = spares_[mac].frames;
  while (frames.size() > count) {
    if (spare.size() < SPARE_FRAMES_PER_DEVICE) spare.push_back(std::move(frames.back()));
    frames.erase(frames.size() - 1);
  }
}

}  // namespace sensor
