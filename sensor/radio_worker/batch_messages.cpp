/*
 * Builds a batch's message out of a recycled one when the device has a spare: the generation is
 * overwritten, the frame list is fitted to the batch and its frames are refilled in place.
 * recycle() closes the circle by filing spent messages under their device. Locks cover the spare
 * lists and the device map, not the filling, which works on a message the caller alone holds.
 */
#include "sensor/radio_worker/batch_messages.hpp"

#include <string>
#include <string_view>

#include "sensor/signal_frame/frame_transfer.hpp"

namespace sensor {

WireRecord BatchMessages::make(const std::string& mac, ParsedBatch& batch, StreamTimeBase time_base) {
  Spares& spares = spares_of(mac);
  WireRecord message = take_spare(spares).value_or(WireRecord());
  // Without a spare the record is null and gets the full skeleton. A reused message keeps its
  // device_mac, which fits because recycle() files by that field.
  if (!message.is_object()) {
    message = WireRecord{{"type", "signal_frame"}, {"device_mac", mac}, {"stream_generation", 0},
                         {"data", WireRecord::array()}};
  }
  // Found without making the key, which is too long for a string's own room: a message refilled allocates nothing.
  constexpr std::string_view GENERATION = "stream_generation";
  if (const auto it = message.find(GENERATION); it != message.end()) {
    *it = time_base.generation;
  } else {
    message[std::string(GENERATION)] = time_base.generation;
  }
  WireRecord& frames = message["data"];
  // Afterwards the list is no longer than the batch, so the loop only appends: 8 old frames for a
  // batch of 5 give up 3, while a batch of 10 adds 2.
  shed_frames(spares, frames, batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i == frames.size()) frames.push_back(take_spare_frame(spares));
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
  // Looked up before the move below, since the address is a reference into the message itself.
  Spares& spares = spares_of(mac->get_ref<const std::string&>());
  std::lock_guard lock(spares.mutex);
  if (spares.messages.size() < SPARES_PER_DEVICE) spares.messages.push_back(std::move(message));
}

BatchMessages::Spares& BatchMessages::spares_of(const std::string& mac) {
  {
    std::shared_lock lock(devices_mutex_);
    if (const auto it = spares_.find(mac); it != spares_.end()) return *it->second;
  }
  // Another thread may have added the device between the two locks, hence the second lookup and
  // the null check. Entries are not erased, so the returned reference stays valid.
  std::lock_guard lock(devices_mutex_);
  auto& spares = spares_[mac];
  if (!spares) spares = std::make_unique<Spares>();
  return *spares;
}

std::optional<WireRecord> BatchMessages::take_spare(Spares& spares) {
  std::lock_guard lock(spares.mutex);
  if (spares.messages.empty()) return std::nullopt;
  WireRecord message = std::move(spares.messages.back());
  spares.messages.pop_back();
  return message;
}

WireRecord BatchMessages::take_spare_frame(Spares& spares) {
  std::lock_guard lock(spares.mutex);
  if (spares.frames.empty()) return nullptr;
  WireRecord frame = std::move(spares.frames.back());
  spares.frames.pop_back();
  return frame;
}

void BatchMessages::shed_frames(Spares& spares, WireRecord& frames, std::size_t count) {
  if (frames.size() <= count) return;
  std::lock_guard lock(spares.mutex);
  auto& spare = spares.frames;
  while (frames.size() > count) {
    // The moved-from element still sits in the list, so the erase follows either way; once 64
    // spares are held, it frees the frame.
    if (spare.size() < SPARE_FRAMES_PER_DEVICE) spare.push_back(std::move(frames.back()));
    frames.erase(frames.size() - 1);
  }
}

}  // namespace sensor
