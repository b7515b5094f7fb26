#pragma once
// The package-index check of one device: decides for each package whether it is decoded now, repeated,
// parked until the missing packages arrive, or decoded with the skipped packages counted as lost; commits,
// drains and purges the parked packages. Runs on the device's data loop.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/frame_slot.hpp"
#include "sensor/toolbox/log_throttle.hpp"

namespace sensor {

// Turns accepted packages into samples of a slot.
class RowReader {
 public:
  // lostSampleCount 0 or less: decodes the package's rows from byte offset on, skipping gap bytes after each
  // row. Otherwise appends that many placeholder rows marked lost and reads nothing.
  virtual void readSamples(FrameSlot& slot, std::span<const std::uint8_t> data, int offset, int gap,
                           int lostSampleCount) = 0;
  // Decodes and hands on a package of a kind read whole (a negative gap: impedance, gestures), once counted.
  virtual void read_whole(FrameSlot& slot, std::span<const std::uint8_t> package) = 0;

 protected:
  ~RowReader() = default;
};

struct ParkedAhead;

class PackageSequencer {
 public:
  PackageSequencer(std::string device_mac, DecoderState& state, RowReader& reader)
      : mac_(std::move(device_mac)), state_(state), reader_(reader) {}

  static bool _is_consecutive_index(int last_idx, int new_idx, int max_idx);
  static int _forward_index_delta(int last_idx, int new_idx, int max_idx);

  // Judges one package of slot. A negative gap marks a kind read whole: no length check, no fill of lost
  // rows, and a small jump is decoded with the gap counted instead of waiting.
  ReadSamplesResult checkReadSamples(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap);

  // Decodes an accepted package: on new-EMG devices the skipped packages are counted and, for rows below 100,
  // filled with lost rows; then the package itself. Moves the last index to new_index.
  void _decode_one_package(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap, int new_index,
                           int max_index);
  // Parks a package out of order and starts the illegal-jump timer unless it runs.
  // `ahead`: how many index positions past the last index it lies.
  void _park_pending(FrameSlot& slot, int new_index, int ahead, ParkReason reason, std::span<const std::uint8_t> package);
  // Appends the package, dropping the oldest when the list is full.
  void _pending_push(PendingList& pending, int new_index, std::int64_t position, ParkReason reason,
                     std::span<const std::uint8_t> package);
  // Decodes parked small-jump packages nearest first while they lie 1 to 100 ahead; true when one was.
  bool _commit_pending_in_order(FrameSlot& slot, int offset, int gap);
  // Drops parked packages the last index has reached or that are known late: on a two-byte index those at
  // most 100 behind it, on a one-byte index repeats of what was taken.
  void _purge_stale_pending(FrameSlot& slot, int max_index);
  // After a purge, decodes the parked packages nearest ahead of the last index first, each in its place with
  // the gap before it counted, while they follow the last index or the packages parked beyond show that
  // nothing before them is still on its way (beyond the window: a run of three); drops a run known to be
  // late. True when anything was decoded.
  bool _drain_pending(FrameSlot& slot, int offset, int gap, int max_index);

  // Numbers the slot's samples from its package first_index on, as if none had come before it.
  static void start_numbering(FrameSlot& slot, int first_index, int max_index);

  // Names what decodes a capture in the lines about lost samples ("|SOURCE|replay"); empty: a live sensor.
  void set_capture_source(std::string source) { capture_source_ = std::move(source); }

  // Which slots the packages dispatched meanwhile reach (every slot when `only` is empty; the others answer
  // Repeated), and whether more packages follow for them. Ending: nothing is held or parked, a package ahead
  // of the last index is decoded with the skipped ones counted as lost, and a late one is dropped.
  struct DispatchScope {
    SlotSet only;
    bool ending = false;
  };
  // Sets the scope until the returned guard ends, which puts the one before back.
  class ScopeGuard {
   public:
    ScopeGuard(PackageSequencer& sequencer, DispatchScope scope)
        : sequencer_(sequencer), before_(std::exchange(sequencer.scope_, scope)) {}
    ~ScopeGuard() { sequencer_.scope_ = before_; }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

   private:
    PackageSequencer& sequencer_;
    DispatchScope before_;
  };
  bool ending() const { return scope_.ending; }

  // Empties the slot's parked packages and hands out their bytes, nearest ahead of the last index first.
  std::vector<std::vector<std::uint8_t>> take_parked(FrameSlot& slot);
  // What the holds of the kinds' first packages handed back, to be dispatched again.
  HandBack& hand_back() { return hand_back_; }

 private:
  bool length_ok(const FrameSlot& slot, std::size_t length, int offset, int gap) const;
  ReadSamplesResult check_indexed(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap);
  // A fresh numbering's first packages; true while the hold has the package.
  bool hold_first_packages(FrameSlot& slot, std::span<const std::uint8_t> package, int new_index, int max_index);
  // How many packages before the one the numbering started from `new_index` was sent, while it lies within the
  // window behind the last index that the parking takes as late; 0 for any other package.
  static int sent_before_first(const FrameSlot& slot, int new_index, int max_index);
  // Counts lost packages and logs it; answers how many placeholder samples fill them (0: none, or too many).
  // The caller moves the numbering past them.
  int count_lost_packages(FrameSlot& slot, int lost, bool fillable = false);
  // Reads the package and counts it: rows are numbered from the count before it, a package read whole
  // (a negative gap) from the count after it.
  void count_and_read(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap);
  void start_illegal_jump_timer();
  void clear_illegal_jump_timer() { state_._illegal_jump_start_time.store(0.0); }
  void decode_parked(FrameSlot& slot, ParkedPackage&& parked, int offset, int gap);
  // Decodes a package `ahead` index positions past the last index, the ones between counted as lost.
  void decode_ahead(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap, int new_index,
                    int ahead);
  // An in-order package shows the stream in step: packages parked beyond the window that no run confirms are
  // strays or late, dropped and told.
  void drop_strays(FrameSlot& slot);
  // A package the kit knows to be late, not one after a jump ahead.
  static bool known_late(const FrameSlot& slot, int index, std::span<const std::uint8_t> package, int max_index);
  // One-byte index: the package repeats the one taken at its index.
  static bool repeats_taken(const FrameSlot& slot, int index, std::span<const std::uint8_t> package);
  // How many positions past the last index a package lies that is not in order: on a one-byte index a new
  // package with the last index, and one after it, lie a lap further on.
  static int positions_ahead(const FrameSlot& slot, int delta, int max_index);
  // Drops the first run of three parked when all three are known late; true when it did.
  bool drop_late_run(FrameSlot& slot, const ParkedAhead& ahead, int max_index);
  // Whether the packages parked beyond the nearest ahead show that none before it is still on its way.
  bool confirmed(const FrameSlot& slot, const ParkedAhead& ahead) const;
  void log_lost_samples(const FrameSlot& slot, std::int64_t lost_samples, bool over_fill_limit);

  std::string mac_;
  DecoderState& state_;
  RowReader& reader_;
  DispatchScope scope_;
  std::string capture_source_;
  HandBack hand_back_;
  LogThrottle lost_log_{LOST_SAMPLE_LOG_LINES_PER_SECOND, 1.0};
};

}  // namespace sensor
