#pragma once
// A kind's first packages of a numbering. The sensor numbers its samples from the first package it sent,
// which may arrive just behind its successor: the first to arrive is held until the next one shows which was
// sent first, and both then go out again in that order. A package sent before the one the numbering started
// from that comes only later is counted once. Lives in its frame slot, on the device's data loop; the held
// bytes stay in storage the slot keeps across numberings.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"

namespace sensor {

struct FrameSlot;

class FirstPackageHold {
 public:
  bool holding() const { return holding_; }
  int held_index() const { return held_index_; }
  // The held package; readable until the next hold, so a hand-back may point at it.
  std::span<const std::uint8_t> held_bytes() const { return held_; }
  void hold(int index, std::span<const std::uint8_t> package);
  void release() { holding_ = false; }

  // The numbering starts from the package first_index: nothing sent before it counted yet.
  void start(int first_index);
  int first_index() const { return first_index_; }
  // True the first time the package `behind` packages before the first is counted.
  bool count_once(int behind);

  // A fresh numbering: nothing held, nothing counted. Keeps the storage.
  void clear();

 private:
  bool holding_ = false;
  int held_index_ = 0;
  std::vector<std::uint8_t> held_;
  int first_index_ = 0;
  // A package counts as sent before the first only within the window the parking takes a package as late.
  std::bitset<MAX_ALLOWED_PACKAGE_INDEX_DELTA + 2> counted_;
};

// Frame slots, at most one of each.
class SlotSet {
 public:
  bool empty() const { return size_ == 0; }
  bool contains(const FrameSlot* slot) const;
  void add(const FrameSlot* slot);

 private:
  std::array<const FrameSlot*, NOTIFY_KIND_COUNT> slots_{};
  std::size_t size_ = 0;
};

// The packages the holds handed back while packets were dispatched: each pair goes out again, in the order
// sent, to the slots that held it and to no other (the others took it as it came). Fixed room: a slot hands
// back once per numbering, and a numbering starts only outside a dispatch.
class HandBack {
 public:
  struct Entry {
    std::span<const std::uint8_t> first;
    std::span<const std::uint8_t> second;
    SlotSet slots;
  };

  // The sections of one IMU packet each hand the same pair back: it goes out once, to all of them.
  void add(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, const FrameSlot& slot);
  bool empty() const { return count_ == 0; }
  // The oldest entry, taken off.
  std::optional<Entry> take();

 private:
  std::array<Entry, NOTIFY_KIND_COUNT> entries_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace sensor
