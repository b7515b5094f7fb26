/*
 * Keeps what a slot carries from packet to packet: open sample lists, parked packages and the
 * numbering that places samples in time. Memory is reused throughout: closed lists are emptied but
 * stay allocated, and the byte buffers of removed packages go to spare_, where push() picks them
 * up again. FrameSlot::clear() resets all of this together, so samples, waiting packages and
 * counters start over in step.
 */
#include "sensor/decode_state/frame_slot.hpp"

#include <utility>

namespace sensor {

int FrameConfig::present_channel_count() const {
  int n = 0;
  for (int c = 0; c < _channelCount; ++c) n += present(c) ? 1 : 0;
  return n;
}

int FrameConfig::lowest_present_channel() const {
  for (int c = 0; c < _channelCount; ++c)
    if (present(c)) return c;
  return -1;
}

void SampleLanes::ensure(std::size_t count) {
  if (count_ >= count) return;
  if (lanes_.size() < count) lanes_.resize(count);
  count_ = count;
}

void SampleLanes::close() {
  for (std::size_t c = 0; c < count_; ++c) lanes_[c].clear();
  count_ = 0;
}

void SampleLanes::reset_to(std::size_t count) {
  close();
  ensure(count);
}

void SampleLanes::set_count(std::size_t count) {
  // Lists are emptied before count_ drops, so a later ensure() reopens them without old samples.
  for (std::size_t c = count; c < count_; ++c) lanes_[c].clear();
  if (lanes_.size() < count) lanes_.resize(count);
  count_ = count;
}

void SampleLanes::reserve(std::size_t count, std::size_t samples) {
  if (lanes_.size() < count) lanes_.resize(count);
  for (std::size_t c = 0; c < count; ++c) {
    auto& lane = lanes_[c];
    if (lane.capacity() >= samples) continue;
    const std::size_t held = lane.size();
    lane.resize(samples);  // the room is written once, so its pages are in place
    // Shrinking a vector leaves its capacity alone, so the room stays while the list holds its
    // former samples again.
    lane.resize(held);
  }
}

void PendingList::push(int index, std::int64_t position, ParkReason reason, std::span<const std::uint8_t> bytes) {
  ParkedPackage p{index, position, reason, {}};
  if (!spare_.empty()) {
    p.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  p.bytes.assign(bytes.begin(), bytes.end());
  items_.push_back(std::move(p));
}

ParkedPackage PendingList::take(std::size_t i) {
  ParkedPackage p = std::move(items_[i]);
  // Later entries move down one place: the order is kept, but indices past i change.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return p;
}

void PendingList::recycle(ParkedPackage&& p) {
  p.bytes.clear();
  spare_.push_back(std::move(p.bytes));
}

void PendingList::clear() {
  while (!items_.empty()) erase(items_.size() - 1);
}

// With a shift of 2 s, counter 5, 10 samples per package and 250 Hz, the result is 2 + 50 / 250 =
// 2.2 s.
double FrameSlot::numbered_seconds() const {
  if (!(config._sampleRate > 0.0) || _lastPackageCounter <= 0) return time_shift;
  // The counter is the number of packages taken, so the next sample's index is counter * package size.
  const double next_index = static_cast<double>(_lastPackageCounter) * config._packageSampleCount;
  return time_shift + next_index / config._sampleRate;
}

void FrameSlot::drop_waiting() {
  pending.clear();
  hold.clear();
}

void FrameSlot::clear() {
  _channelSamples.close();
  drop_waiting();
  _lastPackageCounter = -1;
  _lastPackageIndex = 0;
  index_position = 0;
  _lostPackageCount = 0;
  lost_told = 0;
  taken_prints.fill(0);
  // To go on in time across a clear, numbered_seconds() must be read before it and time_shift set
  // after it.
  time_shift = 0.0;
}

}  // namespace sensor
