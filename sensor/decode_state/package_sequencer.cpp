#include "sensor/decode_state/package_sequencer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/signal_frame/notify_kind.hpp"

namespace sensor {

namespace {

int backward_distance(int last_idx, int idx, int max_idx) {
  return PackageSequencer::_forward_index_delta(idx, last_idx, max_idx);
}

// The index can tell a package ahead from a late one only within half its range: beyond that, the late
// reading is the nearer one.
bool lies_ahead(int last_idx, int idx, int max_idx) {
  return PackageSequencer::_forward_index_delta(last_idx, idx, max_idx) <= (max_idx + 1) / 2;
}

int max_index_of(int index_length) { return index_length == 2 ? 65535 : 255; }

struct IndexRead {
  int index = 0;
  int max_index = 0;
};

IndexRead read_index(const FrameSlot& slot, std::span<const std::uint8_t> package) {
  const int length = slot.config._packageIndexLength;
  if (length != 1 && length != 2) return {};
  if (package.size() < static_cast<std::size_t>(1 + length))
    throw std::out_of_range(fmt::format("package of {} bytes too short for its {}-byte index", package.size(), length));
  if (length == 1) return {package[1], max_index_of(length)};
  return {package[1] | package[2] << 8, max_index_of(length)};
}

}  // namespace

bool PackageSequencer::_is_consecutive_index(int last_idx, int new_idx, int max_idx) {
  return new_idx == last_idx + 1 || (last_idx == max_idx && new_idx == 0);
}

int PackageSequencer::_forward_index_delta(int last_idx, int new_idx, int max_idx) {
  const int modulus = max_idx + 1;
  const int d = (new_idx - last_idx) % modulus;
  return d < 0 ? d + modulus : d;
}

bool PackageSequencer::length_ok(const FrameSlot& slot, std::size_t length, int offset, int gap) const {
  const auto& c = slot.config;
  const std::int64_t expected =
      static_cast<std::int64_t>(offset) +
      std::int64_t{bytes_per_channel(c._resolutionBits)} * c.present_channel_count() * c._packageSampleCount +
      std::int64_t{gap} * (c._packageSampleCount - 1);
  const auto actual = static_cast<std::int64_t>(length);
  const bool exact = gap == 0;
  if (exact ? actual == expected : actual >= expected) return true;
  Journal::data(
      TAG,
      [&] {
        return fmt::format("Invalid dataLength:{} (expected {}{}) for data type {}", actual, exact ? "" : "at least ",
                           expected, to_string(c._notifyKind));
      },
      mac_);
  return false;
}

ReadSamplesResult PackageSequencer::checkReadSamples(FrameSlot& slot, std::span<const std::uint8_t> package, int offset,
                                                     int gap) {
  if (!scope_.only.empty() && !scope_.only.contains(&slot)) return ReadSamplesResult::Repeated;
  if (!state_._is_data_transfering.load()) return ReadSamplesResult::Error;
  const auto& c = slot.config;
  if (c._packageSampleCount <= 0 || c._channelCount <= 0 || c._minPackageSampleCount <= 0 || !(c.K > 0.0))
    return ReadSamplesResult::Error;
  if (gap >= 0 && !length_ok(slot, package.size(), offset, gap)) return ReadSamplesResult::Error;
  try {
    return check_indexed(slot, package, offset, gap);
  } catch (const std::exception&) {
    Journal::exception(TAG, "Unexpected error", mac_);
    return ReadSamplesResult::Error;
  }
}

ReadSamplesResult PackageSequencer::check_indexed(FrameSlot& slot, std::span<const std::uint8_t> package, int offset,
                                                  int gap) {
  const auto [new_index, max_index] = read_index(slot, package);

  if (slot.config._packageIndexLength <= 0) {
    if (slot._lastPackageCounter < 0) {
      slot._lastPackageIndex = 0;
      slot._lastPackageCounter = 0;
    }
    count_and_read(slot, package, offset, gap);
    clear_illegal_jump_timer();
    return ReadSamplesResult::OK;
  }

  if (slot._lastPackageCounter < 0 && hold_first_packages(slot, package, new_index, max_index))
    return ReadSamplesResult::Held;
  if (new_index == slot._lastPackageIndex) {
    clear_illegal_jump_timer();
    return ReadSamplesResult::Repeated;
  }
  if (const int behind = sent_before_first(slot, new_index, max_index); behind > 0) {
    // Too late to go first: counted once where the family counts losses, and the numbering moves past it, so
    // that what follows is numbered as the sensor numbered it.
    if (state_.isNewEMG.load() && slot.hold.count_once(behind)) {
      count_lost_packages(slot, 1);
      ++slot._lastPackageCounter;
    }
    return ReadSamplesResult::Repeated;
  }

  bool decoded_any = false;
  if (_is_consecutive_index(slot._lastPackageIndex, new_index, max_index)) {
    _decode_one_package(slot, package, offset, gap, new_index, max_index);
    decoded_any = true;
  } else {
    for (;;) {
      const int delta = _forward_index_delta(slot._lastPackageIndex, new_index, max_index);
      if (delta == 0) {  // a parked package with this index has just been committed
        clear_illegal_jump_timer();
        return decoded_any ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
      }
      if (_is_consecutive_index(slot._lastPackageIndex, new_index, max_index)) {
        _decode_one_package(slot, package, offset, gap, new_index, max_index);
        decoded_any = true;
        break;
      }
      if (delta <= SMALL_JUMP_MAX && gap >= 0 && !scope_.ending) {
        _park_pending(slot, new_index, ParkReason::SmallJump, package);
        break;
      }
      if (delta <= MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
        if (_commit_pending_in_order(slot, offset, gap, max_index)) {
          decoded_any = true;
          continue;
        }
        _decode_one_package(slot, package, offset, gap, new_index, max_index);
        decoded_any = true;
        break;
      }
      // Illegal jump; a late package lands here too.
      if (scope_.ending) {
        // Nothing follows that could confirm the jump: one ahead is taken as a run of three would be.
        if (lies_ahead(slot._lastPackageIndex, new_index, max_index)) {
          _decode_one_package(slot, package, offset, gap, new_index, max_index);
          decoded_any = true;
        } else {
          Journal::data(
              TAG, [&] { return fmt::format("Drop late package idx={} last={}", new_index, slot._lastPackageIndex); },
              mac_);
        }
        break;
      }
      _park_pending(slot, new_index, ParkReason::IllegalJump, package);
      break;
    }
  }
  if (!slot.pending.empty()) decoded_any = _drain_pending(slot, offset, gap, max_index) || decoded_any;
  return decoded_any ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
}

// The sensor numbers the samples from the first package it sent, which may arrive just behind its successor:
// the first to arrive waits for the next, and a package up to three behind it went first. Both then go back to
// be dispatched again, in the order sent, each as it would have come. Nothing follows an ending slot, so its
// first package is taken as it comes.
bool PackageSequencer::hold_first_packages(FrameSlot& slot, std::span<const std::uint8_t> package, int new_index,
                                           int max_index) {
  FirstPackageHold& hold = slot.hold;
  if (max_index == 0) {  // an index of unknown length reads as 0 throughout: nothing to put in order
    start_numbering(slot, new_index, max_index);
    return false;
  }
  if (scope_.ending && (!hold.holding() || new_index == hold.held_index())) {
    hold.release();
    start_numbering(slot, new_index, max_index);
    return false;
  }
  if (!hold.holding()) {
    hold.hold(new_index, package);
    return true;
  }
  if (new_index == hold.held_index()) return true;  // the held package again
  const int behind = backward_distance(hold.held_index(), new_index, max_index);
  const bool sent_before = behind >= 1 && behind <= SMALL_JUMP_MAX;
  hold.release();
  start_numbering(slot, sent_before ? new_index : hold.held_index(), max_index);
  const auto held = hold.held_bytes();
  hand_back_.add(sent_before ? package : held, sent_before ? held : package, slot);
  return true;
}

void PackageSequencer::start_numbering(FrameSlot& slot, int first_index, int max_index) {
  slot._lastPackageCounter = 0;
  slot._lastPackageIndex = first_index == 0 ? max_index : first_index - 1;
  slot.hold.start(first_index);
}

int PackageSequencer::sent_before_first(const FrameSlot& slot, int new_index, int max_index) {
  // Only while the numbering is young, so that its indexes have not gone round.
  if (slot._lastPackageCounter > MAX_ALLOWED_PACKAGE_INDEX_DELTA) return 0;
  const int behind_last = backward_distance(slot._lastPackageIndex, new_index, max_index);
  if (behind_last > MAX_ALLOWED_PACKAGE_INDEX_DELTA) return 0;
  // Indexes from the first to the last, none before the first package was taken.
  const int numbered = (_forward_index_delta(slot.hold.first_index(), slot._lastPackageIndex, max_index) + 1) % (max_index + 1);
  return std::max(behind_last - numbered + 1, 0);
}

void PackageSequencer::start_illegal_jump_timer() {
  double unset = 0.0;
  state_._illegal_jump_start_time.compare_exchange_strong(unset, state_.now());
}

void PackageSequencer::_decode_one_package(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap,
                                           int new_index, int max_index) {
  const int lost = _forward_index_delta(slot._lastPackageIndex, new_index, max_index) - 1;
  if (lost > 0 && state_.isNewEMG.load()) {
    // The gap's size comes from the package: placeholders are bounded per package. A kind read whole has none.
    if (const int fill = count_lost_packages(slot, lost, gap >= 0 && lost < MAX_ALLOWED_PACKAGE_INDEX_DELTA); fill > 0)
      reader_.readSamples(slot, {}, 0, gap, fill);
    slot._lastPackageCounter += lost;
  }
  count_and_read(slot, package, offset, gap);
  slot._lastPackageIndex = new_index;
  clear_illegal_jump_timer();
  // An in-order package shows the stream is in step: packages parked as illegal jumps are late ones.
  if (lost == 0) drop_illegal_jumps(slot);
}

void PackageSequencer::count_and_read(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap) {
  if (gap >= 0) reader_.readSamples(slot, package, offset, gap, 0);
  ++slot._lastPackageCounter;
  if (gap < 0) reader_.read_whole(slot, package);
}

int PackageSequencer::count_lost_packages(FrameSlot& slot, int lost, bool fillable) {
  slot._lostPackageCount += lost;
  const std::int64_t lost_samples = std::int64_t{slot.config._packageSampleCount} * lost;
  const bool too_many = lost_samples * slot.config.present_channel_count() > MAX_LOST_FILL_VALUES;
  log_lost_samples(slot, lost_samples, fillable && too_many);
  return fillable && !too_many ? static_cast<int>(lost_samples) : 0;
}

void PackageSequencer::log_lost_samples(const FrameSlot& slot, std::int64_t lost_samples, bool over_fill_limit) {
  const auto held_back = lost_log_.admit(state_.now());
  if (!held_back) return;
  if (*held_back > 0)
    Journal::i(TAG, fmt::format("{} lost-sample line(s) held back in the last second", *held_back), mac_);
  std::string line = fmt::format("MSG|LOST SAMPLE|MAC|{}|TYPE|{}|COUNT|{}", slot.config._deviceMac,
                                 notify_kind_code(slot.config._notifyKind), lost_samples);
  if (!capture_source_.empty()) line += "|SOURCE|" + capture_source_;
  Journal::i(TAG, line, mac_);
  if (over_fill_limit)
    Journal::w(TAG, fmt::format("{} lost samples of {} channel(s) exceed the fill limit of {} values: not filled",
                                lost_samples, slot.config.present_channel_count(), MAX_LOST_FILL_VALUES),
               mac_);
}

void PackageSequencer::drop_illegal_jumps(FrameSlot& slot) {
  for (std::size_t i = slot.pending.size(); i-- > 0;) {
    if (slot.pending[i].reason != ParkReason::IllegalJump) continue;
    const int index = slot.pending[i].index;
    Journal::data(
        TAG, [&] { return fmt::format("Drop stale pending package idx={} last={}", index, slot._lastPackageIndex); },
        mac_);
    slot.pending.erase(i);
  }
}

void PackageSequencer::_park_pending(FrameSlot& slot, int new_index, ParkReason reason,
                                     std::span<const std::uint8_t> package) {
  start_illegal_jump_timer();
  if (state_.isNewEMG.load())
    Journal::data(
        TAG,
        [&] {
          return fmt::format("Pending package|MAC|{}|TYPE|{}|LAST_IDX|{}|CURR_IDX|{}", slot.config._deviceMac,
                             notify_kind_code(slot.config._notifyKind), slot._lastPackageIndex, new_index);
        },
        mac_);
  _pending_push(slot.pending, new_index, reason, package);
}

void PackageSequencer::_pending_push(PendingList& pending, int new_index, ParkReason reason,
                                     std::span<const std::uint8_t> package) {
  if (pending.size() >= PENDING_PACKAGE_MAX) {
    const int dropped = pending[0].index;
    pending.erase(0);
    if (state_.isNewEMG.load())
      Journal::data(
          TAG, [&] { return fmt::format("Pending queue full, drop oldest pending package idx={}", dropped); }, mac_);
  }
  pending.push(new_index, reason, package);
}

void PackageSequencer::decode_parked(FrameSlot& slot, ParkedPackage&& parked, int offset, int gap, int max_index) {
  _decode_one_package(slot, parked.bytes, offset, gap, parked.index, max_index);
  slot.pending.recycle(std::move(parked));
}

bool PackageSequencer::_commit_pending_in_order(FrameSlot& slot, int offset, int gap, int max_index) {
  bool decoded = false;
  for (;;) {
    // Nearest small-jump package first; illegal jumps may be late packages and never commit.
    std::size_t best = slot.pending.size();
    int best_delta = 0;
    for (std::size_t i = 0; i < slot.pending.size(); ++i) {
      if (slot.pending[i].reason != ParkReason::SmallJump) continue;
      const int d = _forward_index_delta(slot._lastPackageIndex, slot.pending[i].index, max_index);
      if (best == slot.pending.size() || d < best_delta) {
        best = i;
        best_delta = d;
      }
    }
    if (best == slot.pending.size() || best_delta == 0 || best_delta > MAX_ALLOWED_PACKAGE_INDEX_DELTA) return decoded;
    auto parked = slot.pending.take(best);
    Journal::data(
        TAG, [&] { return fmt::format("Commit pending package idx={} last={}", parked.index, slot._lastPackageIndex); },
        mac_);
    decode_parked(slot, std::move(parked), offset, gap, max_index);
    decoded = true;
  }
}

void PackageSequencer::_purge_stale_pending(FrameSlot& slot, int max_index) {
  for (std::size_t i = 0; i < slot.pending.size();) {
    const int index = slot.pending[i].index;
    if (backward_distance(slot._lastPackageIndex, index, max_index) > MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
      ++i;
      continue;
    }
    Journal::data(
        TAG, [&] { return fmt::format("Drop stale pending package idx={} last={}", index, slot._lastPackageIndex); },
        mac_);
    slot.pending.erase(i);
  }
}

std::vector<std::vector<std::uint8_t>> PackageSequencer::take_parked(FrameSlot& slot) {
  std::vector<std::vector<std::uint8_t>> packages;
  if (slot.pending.empty()) return packages;
  const int max_index = max_index_of(slot.config._packageIndexLength);
  std::vector<ParkedPackage> parked;
  while (!slot.pending.empty()) parked.push_back(slot.pending.take(0));
  std::stable_sort(parked.begin(), parked.end(), [&](const ParkedPackage& a, const ParkedPackage& b) {
    return _forward_index_delta(slot._lastPackageIndex, a.index, max_index) <
           _forward_index_delta(slot._lastPackageIndex, b.index, max_index);
  });
  for (auto& p : parked) packages.push_back(std::move(p.bytes));
  return packages;
}

bool PackageSequencer::_drain_pending(FrameSlot& slot, int offset, int gap, int max_index) {
  _purge_stale_pending(slot, max_index);
  bool decoded = false;
  auto& pending = slot.pending;
  while (!pending.empty()) {
    std::size_t next = pending.size();
    for (std::size_t i = 0; i < pending.size() && next == pending.size(); ++i)
      if (pending[i].reason == ParkReason::SmallJump &&
          _is_consecutive_index(slot._lastPackageIndex, pending[i].index, max_index))
        next = i;
    if (next < pending.size()) {
      decode_parked(slot, pending.take(next), offset, gap, max_index);
      decoded = true;
      continue;
    }
    std::size_t run = pending.size();
    for (std::size_t p = 0; p + 2 < pending.size() && run == pending.size(); ++p)
      if (_is_consecutive_index(pending[p].index, pending[p + 1].index, max_index) &&
          _is_consecutive_index(pending[p + 1].index, pending[p + 2].index, max_index))
        run = p;
    if (run == pending.size()) break;
    if (!lies_ahead(slot._lastPackageIndex, pending[run].index, max_index)) {
      // A run nearer behind the last index than ahead of it is late: taken as a jump ahead, it would move
      // the sample index by nearly the whole index space.
      for (int k = 0; k < 3; ++k) {
        const int index = pending[run].index;
        Journal::data(
            TAG, [&] { return fmt::format("Drop stale pending package idx={} last={}", index, slot._lastPackageIndex); },
            mac_);
        pending.erase(run);
      }
      continue;
    }
    for (std::size_t p = 0; p < run; ++p) {
      const int index = pending[0].index;
      Journal::data(
          TAG, [&] { return fmt::format("Drop unconnectable pending package idx={}", index); }, mac_);
      pending.erase(0);
    }
    Journal::data(
        TAG,
        [&] {
          return fmt::format("Accept pending run: {},{},{} last={}", pending[0].index, pending[1].index,
                             pending[2].index, slot._lastPackageIndex);
        },
        mac_);
    // Take the whole run out first: decoding its in-order members drops the remaining illegal jumps.
    std::array<ParkedPackage, 3> accepted{pending.take(0), pending.take(0), pending.take(0)};
    for (auto& parked : accepted) decode_parked(slot, std::move(parked), offset, gap, max_index);
    decoded = true;
  }
  return decoded;
}

}  // namespace sensor
