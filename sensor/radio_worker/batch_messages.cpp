#include "sensor/radio_worker/batch_messages.hpp"

#include "sensor/signal_frame/frame_transfer.hpp"

namespace sensor {

WireRecord BatchMessages::make(const std::string& mac, ParsedBatch& batch, StreamTimeBase time_base) {
  WireRecord message = take_spare(mac).value_or(WireRecord());
  if (!message.is_object())
    message = WireRecord{{"type", "signal_frame"}, {"device_mac", mac}, {"data", WireRecord::array()}};
  WireRecord& frames = message["data"];
  while (frames.size() > batch.size()) frames.erase(frames.size() - 1);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i < frames.size() &&
        refill_frame_transfer(frames[i], batch[i], time_base.start_ms, time_base.first_delay_ms, time_base.start_sec))
      continue;
    WireRecord frame =
        encode_frame_transfer(std::move(batch[i]), time_base.start_ms, time_base.first_delay_ms, time_base.start_sec);
    if (i < frames.size()) {
      frames[i] = std::move(frame);
    } else {
      frames.push_back(std::move(frame));
    }
  }
  return message;
}

void BatchMessages::recycle(WireRecord&& message) {
  const auto mac = message.find("device_mac");
  const auto data = message.find("data");
  if (mac == message.end() || !mac->is_string() || data == message.end() || !data->is_array()) return;
  std::lock_guard lock(mutex_);
  auto it = spares_.find(mac->get_ref<const std::string&>());
  if (it == spares_.end()) it = spares_.emplace(mac->get<std::string>(), std::vector<WireRecord>()).first;
  if (it->second.size() < SPARES_PER_DEVICE) it->second.push_back(std::move(message));
}

std::optional<WireRecord> BatchMessages::take_spare(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const auto it = spares_.find(mac);
  if (it == spares_.end() || it->second.empty()) return std::nullopt;
  WireRecord message = std::move(it->second.back());
  it->second.pop_back();
  return message;
}

}  // namespace sensor
