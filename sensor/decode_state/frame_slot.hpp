#pragma once
// One per-kind frame slot of a device's decoder: its configuration, package-index state, parked packages
// and the decoded samples that wait to be emitted. Lives on the device's data loop; every container keeps
// its capacity across packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sensor/decode_state/first_package_hold.hpp"
#include "sensor/signal_frame/notify_kind.hpp"
#include "sensor/signal_frame/sample.hpp"

namespace sensor {

// How a slot's packages are laid out and scaled; set by the initialisation or a replay configuration.
struct FrameConfig {
  std::string _deviceMac{};
  NotifyKind _notifyKind = NotifyKind::NTF_EEG;
  double _sampleRate = 0.0;
  int _resolutionBits = 0;
  bool _resolutionSigned = false;
  int _channelCount = 0;
  std::uint64_t _channelMask = 0;
  int _packageSampleCount = 0;
  int _minPackageSampleCount = 0;
  int _packageIndexLength = 2;
  double K = 0.0;

  // Set bits of the mask among positions 0 .. _channelCount - 1.
  int present_channel_count() const;
  // Lowest channel position whose mask bit is set, or -1.
  int lowest_present_channel() const;
  bool present(int channel) const { return channel >= 0 && channel < 64 && (_channelMask >> channel & 1u) != 0; }
  bool operator==(const FrameConfig&) const = default;
};

// Per-channel lists of samples. "Open" means the lists exist (possibly empty); a closed set has none.
// Closing and reopening keeps every list's capacity.
class SampleLanes {
 public:
  bool open() const { return count_ > 0; }
  std::size_t count() const { return count_; }
  // Opens lists up to count; open lists keep their samples. A batch opened with fewer lists (a gesture
  // packet opens one) still takes every channel of the configuration.
  void ensure(std::size_t count);
  // Empties and closes every list.
  void close();
  // Closes, then opens exactly count empty lists.
  void reset_to(std::size_t count);
  // Keeps exactly count lists open: lists past count are emptied and closed, missing ones opened empty.
  void set_count(std::size_t count);
  // Gives the first count lists room for `samples` samples each, written once so that its pages are in
  // place, without opening or closing a list or changing what one holds.
  void reserve(std::size_t count, std::size_t samples);
  std::vector<Sample>& operator[](std::size_t c) { return lanes_[c]; }
  const std::vector<Sample>& operator[](std::size_t c) const { return lanes_[c]; }
  // Length of list c, 0 when it does not exist.
  std::size_t length(std::size_t c) const { return c < count_ ? lanes_[c].size() : 0; }

 private:
  std::vector<std::vector<Sample>> lanes_;
  std::size_t count_ = 0;
};

// Why a package waits: a small jump, for the few packages before it that may still come; a jump beyond that,
// for the packages after it that show none before it still comes; a jump beyond the window that counts as
// loss, for a run of three that confirms where the stream went on.
enum class ParkReason { SmallJump, Jump, FarJump };

struct ParkedPackage {
  int index = 0;
  std::int64_t position = 0;  // where it lies in the slot's index positions (FrameSlot::index_position)
  ParkReason reason = ParkReason::SmallJump;
  std::vector<std::uint8_t> bytes;
};

// Packages parked out of index order, oldest first. Removed entries keep their byte buffers for reuse.
class PendingList {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const ParkedPackage& operator[](std::size_t i) const { return items_[i]; }
  // Appends a copy of bytes; the caller keeps the list within its bound.
  void push(int index, std::int64_t position, ParkReason reason, std::span<const std::uint8_t> bytes);
  // Removes entry i and hands it out; give it back with recycle() when done with its bytes.
  ParkedPackage take(std::size_t i);
  void recycle(ParkedPackage&& p);
  void erase(std::size_t i) { recycle(take(i)); }
  void clear();

 private:
  std::vector<ParkedPackage> items_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

struct FrameSlot {
  FrameConfig config;
  int _lastPackageIndex = 0;
  // How far the last index has moved since the numbering began, laps included: parked packages keep their
  // place in it whatever the index reads.
  std::int64_t index_position = 0;
  // Negative: fresh, no package taken since the last clear; its first may wait in `hold` for the next.
  std::int64_t _lastPackageCounter = 0;
  std::int64_t _lostPackageCount = 0;
  std::int64_t lost_told = 0;  // the lost count the slot's last batch carried
  // Seconds added to its samples' absolute time stamps: a kind configured anew within a stream numbers its
  // samples from 0 again and goes on in time where its numbering left off.
  double time_shift = 0.0;
  PendingList pending;
  // One-byte index only: a print of the package last taken at each index, to tell a repeat of it from a new
  // package after a silence that went round the index (0: none taken).
  std::array<std::uint32_t, 256> taken_prints{};
  FirstPackageHold hold;
  SampleLanes _channelSamples;

  // Seconds from the stream's time base to where the samples numbered so far end: the next sample's place
  // in time. Just the time shift before the first package, and without a sample rate.
  double numbered_seconds() const;
  // Lets go of the packages parked or held for ones still to come.
  void drop_waiting();
  // Empties the samples, the parked and held packages and restarts the index bookkeeping and the time shift;
  // keeps the configuration.
  void clear();
  // Replaces the configuration and clears.
  void configure(FrameConfig c) {
    config = std::move(c);
    clear();
  }
};

}  // namespace sensor
