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

// The parked packages ahead of the last index, nearest first, one per index (the first parked of equals).
struct ParkedAhead {
  std::array<int, PENDING_PACKAGE_MAX> distance{};
  std::array<std::size_t, PENDING_PACKAGE_MAX> position{};
  std::size_t count = 0;
};

namespace {

int backward_distance(int last_idx, int idx, int max_idx) {
  return PackageSequencer::_forward_index_delta(idx, last_idx, max_idx);
}

// On a two-byte index the index tells a package ahead from a late one within half its range: no stream goes
// silent for that long and keeps its link.
bool lies_ahead(int last_idx, int idx, int max_idx) {
  return PackageSequencer::_forward_index_delta(last_idx, idx, max_idx) <= (max_idx + 1) / 2;
}

// FNV-1a, never 0 (0 marks an index with nothing taken).
std::uint32_t print_of(std::span<const std::uint8_t> package) {
  std::uint32_t h = 2166136261u;
  for (const auto b : package) h = (h ^ b) * 16777619u;
  return h | 1u;
}

ParkedAhead parked_ahead(const FrameSlot& slot) {
  ParkedAhead a;
  for (std::size_t i = 0; i < slot.pending.size() && a.count < PENDING_PACKAGE_MAX; ++i) {
    const auto d = static_cast<int>(slot.pending[i].position - slot.index_position);
    std::size_t k = a.count;
    while (k > 0 && a.distance[k - 1] > d) --k;
    if (d <= 0 || (k > 0 && a.distance[k - 1] == d)) continue;
    for (std::size_t j = a.count; j > k; --j) {
      a.distance[j] = a.distance[j - 1];
      a.position[j] = a.position[j - 1];
    }
    a.distance[k] = d;
    a.position[k] = i;
    ++a.count;
  }
  return a;
}

// Where the consecutive stretch of parked packages that begins at k ends.
std::size_t stretch_end(const ParkedAhead& a, std::size_t k) {
  while (k + 1 < a.count && a.distance[k + 1] == a.distance[k] + 1) ++k;
  return k;
}

// The first three consecutive indexes among the parked ahead, and where their stretch ends; `first` is
// `count` when there are none.
struct Run {
  std::size_t first = 0;
  std::size_t end = 0;
};

Run first_run(const ParkedAhead& a) {
  for (std::size_t k = 0; k < a.count; ++k) {
    const std::size_t end = stretch_end(a, k);
    if (end >= k + 2) return {k, end};
    k = end;
  }
  return {a.count, a.count};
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
  // On a one-byte index a package with the last index that is not the one taken there comes a lap on.
  const bool lap = new_index == slot._lastPackageIndex && max_index == 255 &&
                   slot.taken_prints[static_cast<std::size_t>(new_index)] != 0 && !repeats_taken(slot, new_index, package);
  if (new_index == slot._lastPackageIndex && !lap) {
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
  bool in_step = false;  // the package itself came in order
  for (;;) {
    const int delta = _forward_index_delta(slot._lastPackageIndex, new_index, max_index);
    if (delta == 0 && (!lap || decoded_any)) {  // a parked package with this index has just been committed
      clear_illegal_jump_timer();
      return decoded_any ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
    }
    const int ahead = delta == 0 ? max_index + 1 : positions_ahead(slot, delta, max_index);
    if (ahead == 1) {
      _decode_one_package(slot, package, offset, gap, new_index, max_index);
      decoded_any = in_step = true;
      break;
    }
    if (ahead <= SMALL_JUMP_MAX && gap >= 0 && !scope_.ending) {
      _park_pending(slot, new_index, ahead, ParkReason::SmallJump, package);
      break;
    }
    if (ahead <= MAX_ALLOWED_PACKAGE_INDEX_DELTA && _commit_pending_in_order(slot, offset, gap)) {
      decoded_any = true;
      continue;
    }
    // Nothing follows an ending slot that could put it in order; a kind read whole takes a small jump as it
    // comes.
    if (scope_.ending || (ahead <= SMALL_JUMP_MAX && gap < 0)) {
      if (ahead > MAX_ALLOWED_PACKAGE_INDEX_DELTA && known_late(slot, new_index, package, max_index)) {
        Journal::data(
            TAG, [&] { return fmt::format("Drop late package idx={} last={}", new_index, slot._lastPackageIndex); },
            mac_);
        break;
      }
      decode_ahead(slot, package, offset, gap, new_index, ahead);
      decoded_any = true;
      break;
    }
    // A jump: the packages after it show where the stream goes on, and let one sent just before it come.
    _park_pending(slot, new_index, ahead,
                  ahead > MAX_ALLOWED_PACKAGE_INDEX_DELTA ? ParkReason::FarJump : ParkReason::Jump, package);
    break;
  }
  if (in_step) drop_strays(slot);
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
  // A one-byte index goes round within seconds: a package that reads as later than the parked packages reach
  // comes after a silence.
  if (max_index == 255 && behind_last > static_cast<int>(PENDING_PACKAGE_MAX)) return 0;
  return std::max(behind_last - numbered + 1, 0);
}

void PackageSequencer::start_illegal_jump_timer() {
  double unset = 0.0;
  state_._illegal_jump_start_time.compare_exchange_strong(unset, state_.now());
}

void PackageSequencer::_decode_one_package(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap,
                                           int new_index, int max_index) {
  decode_ahead(slot, package, offset, gap, new_index, _forward_index_delta(slot._lastPackageIndex, new_index, max_index));
}

void PackageSequencer::decode_ahead(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap,
                                    int new_index, int ahead) {
  const int lost = ahead - 1;
  // A package that cannot be read is not taken: its gap is counted again with the package that is.
  const auto counter_before = slot._lastPackageCounter;
  const auto lost_before = slot._lostPackageCount;
  try {
    if (lost > 0 && state_.isNewEMG.load()) {
      // The gap's size comes from the package: placeholders are bounded per package. A kind read whole has none.
      if (const int fill = count_lost_packages(slot, lost, gap >= 0 && lost < MAX_ALLOWED_PACKAGE_INDEX_DELTA); fill > 0)
        reader_.readSamples(slot, {}, 0, gap, fill);
      slot._lastPackageCounter += lost;
    }
    count_and_read(slot, package, offset, gap);
  } catch (...) {
    slot._lastPackageCounter = counter_before;
    slot._lostPackageCount = lost_before;
    throw;
  }
  slot._lastPackageIndex = new_index;
  slot.index_position += ahead;
  if (slot.config._packageIndexLength == 1) slot.taken_prints[static_cast<std::size_t>(new_index)] = print_of(package);
  clear_illegal_jump_timer();
}

void PackageSequencer::count_and_read(FrameSlot& slot, std::span<const std::uint8_t> package, int offset, int gap) {
  if (gap >= 0) reader_.readSamples(slot, package, offset, gap, 0);
  ++slot._lastPackageCounter;
  if (gap < 0) reader_.read_whole(slot, package);
}

bool PackageSequencer::known_late(const FrameSlot& slot, int index, std::span<const std::uint8_t> package,
                                  int max_index) {
  // A one-byte index goes round within seconds of silence: only a repeat of what was taken there is known late.
  if (max_index == 255) return repeats_taken(slot, index, package);
  return !lies_ahead(slot._lastPackageIndex, index, max_index);
}

bool PackageSequencer::repeats_taken(const FrameSlot& slot, int index, std::span<const std::uint8_t> package) {
  return slot.taken_prints[static_cast<std::size_t>(index)] == print_of(package);
}

int PackageSequencer::positions_ahead(const FrameSlot& slot, int delta, int max_index) {
  if (max_index != 255 || delta > (max_index + 1) / 2) return delta;
  for (std::size_t i = 0; i < slot.pending.size(); ++i)
    if (slot.pending[i].position - slot.index_position > max_index) return delta + max_index + 1;
  return delta;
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

void PackageSequencer::drop_strays(FrameSlot& slot) {
  // Packages after a jump that three in a row confirm stay: the stream went on there. So do those parked
  // within the window, which the packages in order reach.
  if (const auto ahead = parked_ahead(slot); first_run(ahead).first < ahead.count) return;
  int dropped = 0;
  for (std::size_t i = slot.pending.size(); i-- > 0;) {
    if (slot.pending[i].reason != ParkReason::FarJump) continue;
    const int index = slot.pending[i].index;
    Journal::data(
        TAG, [&] { return fmt::format("Drop stale pending package idx={} last={}", index, slot._lastPackageIndex); },
        mac_);
    slot.pending.erase(i);
    ++dropped;
  }
  if (dropped > 0)
    Journal::i(TAG,
               fmt::format("{} {} package(s) parked far ahead of a stream that went on in order dropped, last index {}",
                           dropped, to_string(slot.config._notifyKind), slot._lastPackageIndex),
               mac_);
}

void PackageSequencer::_park_pending(FrameSlot& slot, int new_index, int ahead, ParkReason reason,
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
  _pending_push(slot.pending, new_index, slot.index_position + ahead, reason, package);
}

void PackageSequencer::_pending_push(PendingList& pending, int new_index, std::int64_t position, ParkReason reason,
                                     std::span<const std::uint8_t> package) {
  if (pending.size() >= PENDING_PACKAGE_MAX) {
    const int dropped = pending[0].index;
    pending.erase(0);
    if (state_.isNewEMG.load())
      Journal::data(
          TAG, [&] { return fmt::format("Pending queue full, drop oldest pending package idx={}", dropped); }, mac_);
  }
  pending.push(new_index, position, reason, package);
}

void PackageSequencer::decode_parked(FrameSlot& slot, ParkedPackage&& parked, int offset, int gap) {
  decode_ahead(slot, parked.bytes, offset, gap, parked.index, static_cast<int>(parked.position - slot.index_position));
  slot.pending.recycle(std::move(parked));
}

bool PackageSequencer::_commit_pending_in_order(FrameSlot& slot, int offset, int gap) {
  bool decoded = false;
  for (;;) {
    // Nearest small-jump package first; packages after a jump wait for what confirms it and never commit.
    std::size_t best = slot.pending.size();
    int best_delta = 0;
    for (std::size_t i = 0; i < slot.pending.size(); ++i) {
      if (slot.pending[i].reason != ParkReason::SmallJump) continue;
      const auto d = static_cast<int>(slot.pending[i].position - slot.index_position);
      if (best == slot.pending.size() || d < best_delta) {
        best = i;
        best_delta = d;
      }
    }
    if (best == slot.pending.size() || best_delta <= 0 || best_delta > MAX_ALLOWED_PACKAGE_INDEX_DELTA) return decoded;
    auto parked = slot.pending.take(best);
    Journal::data(
        TAG, [&] { return fmt::format("Commit pending package idx={} last={}", parked.index, slot._lastPackageIndex); },
        mac_);
    decode_parked(slot, std::move(parked), offset, gap);
    decoded = true;
  }
}

void PackageSequencer::_purge_stale_pending(FrameSlot& slot, int max_index) {
  for (std::size_t i = 0; i < slot.pending.size();) {
    const auto& parked = slot.pending[i];
    const int index = parked.index;
    // Passed by the last index, or known late: on a one-byte index a repeat of what was taken, on a two-byte
    // index one at most 100 behind.
    const bool stale = parked.position <= slot.index_position ||
                       (max_index == 255 ? repeats_taken(slot, index, parked.bytes)
                                         : backward_distance(slot._lastPackageIndex, index, max_index) <=
                                               MAX_ALLOWED_PACKAGE_INDEX_DELTA);
    if (!stale) {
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
  std::vector<ParkedPackage> parked;
  while (!slot.pending.empty()) parked.push_back(slot.pending.take(0));
  std::stable_sort(parked.begin(), parked.end(),
                   [](const ParkedPackage& a, const ParkedPackage& b) { return a.position < b.position; });
  for (auto& p : parked) packages.push_back(std::move(p.bytes));
  return packages;
}

bool PackageSequencer::_drain_pending(FrameSlot& slot, int offset, int gap, int max_index) {
  bool decoded = false;
  for (;;) {
    _purge_stale_pending(slot, max_index);
    const ParkedAhead ahead = parked_ahead(slot);
    if (ahead.count == 0) return decoded;
    if (drop_late_run(slot, ahead, max_index)) continue;
    if (ahead.distance[0] > 1 && !confirmed(slot, ahead)) return decoded;
    // The nearest ahead goes in its place, the gap before it counted.
    decode_parked(slot, slot.pending.take(ahead.position[0]), offset, gap);
    decoded = true;
  }
}

bool PackageSequencer::drop_late_run(FrameSlot& slot, const ParkedAhead& ahead, int max_index) {
  const Run run = first_run(ahead);
  if (run.first == ahead.count) return false;
  std::array<std::size_t, 3> positions{ahead.position[run.first], ahead.position[run.first + 1],
                                       ahead.position[run.first + 2]};
  for (const auto p : positions)
    if (!known_late(slot, slot.pending[p].index, slot.pending[p].bytes, max_index)) return false;
  // Taken as a jump ahead, a late run would move the samples' numbering by nearly the whole index.
  std::sort(positions.begin(), positions.end());
  for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
    const int index = slot.pending[*p].index;
    Journal::data(
        TAG, [&] { return fmt::format("Drop stale pending package idx={} last={}", index, slot._lastPackageIndex); },
        mac_);
    slot.pending.erase(*p);
  }
  return true;
}

bool PackageSequencer::confirmed(const FrameSlot& slot, const ParkedAhead& ahead) const {
  const int nearest = ahead.distance[0];
  // Within the window one parked a few beyond it shows that no package before it is still on its way.
  if (nearest <= MAX_ALLOWED_PACKAGE_INDEX_DELTA)
    for (std::size_t k = 1; k < ahead.count; ++k)
      if (const int beyond = ahead.distance[k] - nearest;
          beyond >= SMALL_JUMP_MAX && beyond <= MAX_ALLOWED_PACKAGE_INDEX_DELTA)
        return true;
  // Else a run of three shows where the stream went on, once its packages reach a few beyond the nearest.
  for (std::size_t k = 0; k < ahead.count; ++k) {
    const std::size_t end = stretch_end(ahead, k);
    const bool reaches = end >= k + 2 && ahead.distance[end] - nearest >= SMALL_JUMP_MAX;
    if (!reaches) {
      k = end;
      continue;
    }
    Journal::data(
        TAG,
        [&] {
          return fmt::format("Accept pending run: {},{},{} last={}", slot.pending[ahead.position[k]].index,
                             slot.pending[ahead.position[k + 1]].index, slot.pending[ahead.position[k + 2]].index,
                             slot._lastPackageIndex);
        },
        mac_);
    return true;
  }
  return false;
}

}  // namespace sensor
