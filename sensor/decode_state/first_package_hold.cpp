/*
 * Keeps a package until its place in the order is known, and queues package pairs for another
 * delivery. FirstPackageHold copies the package's bytes and marks in a bitset which earlier
 * packages were counted. HandBack is a fixed ring whose entries pair two byte spans with the slots
 * to receive them. The spans own nothing, so an entry must be used before the storage behind it
 * changes.
 */
#include "sensor/decode_state/first_package_hold.hpp"

#include <algorithm>
#include <stdexcept>

namespace sensor {

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void FirstPackageHold::hold(int index, std::span<const std::uint8_t> package) {
  held_.assign(package.begin(), package.end());
  held_index_ = index;
  holding_ = true;
}

void FirstPackageHold::start(int first_index) {
  first_index_ = first_index;
  counted_.reset();
}

// Accepts offsets from 1 to the bitset's last index. After start, 2 gives true once and false when
// repeated; 0 and -1 give false.
bool FirstPackageHold::count_once(int behind) {
  if (behind < 1 || static_cast<std::size_t>(behind) >= counted_.size() || counted_.test(static_cast<std::size_t>(behind)))
    return false;
  counted_.set(static_cast<std::size_t>(behind));
  return true;
}

void FirstPackageHold::clear() {
  holding_ = false;
  held_.clear();
  first_index_ = 0;
  counted_.reset();
}

bool SlotSet::contains(const FrameSlot* slot) const {
  return std::find(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_), slot) !=
         slots_.begin() + static_cast<std::ptrdiff_t>(size_);
}

void SlotSet::add(const FrameSlot* slot) {
  if (contains(slot)) return;
  if (size_ == slots_.size()) throw std::length_error("more frame slots than a decoder has");
  slots_[size_++] = slot;
}

void HandBack::add(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, const FrameSlot& slot) {
  for (std::size_t i = 0; i < count_; ++i) {
    // Indices wrap, so the search runs from oldest to newest.
    Entry& e = entries_[(head_ + i) % entries_.size()];
    if (same_bytes(e.first, first) && same_bytes(e.second, second)) {
      e.slots.add(&slot);
      return;
    }
  }
  if (count_ == entries_.size()) throw std::length_error("more packages handed back than a decoder has slots");
  Entry& e = entries_[(head_ + count_) % entries_.size()];
  e = Entry{first, second, {}};
  e.slots.add(&slot);
  ++count_;
}

std::optional<HandBack::Entry> HandBack::take() {
  if (count_ == 0) return std::nullopt;
  Entry e = entries_[head_];
  head_ = (head_ + 1) % entries_.size();
  --count_;
  return e;
}

}  // namespace sensor
