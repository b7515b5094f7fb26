#include "sensor/decode_state/package_sequencer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "tests/decode_state/decode_fixtures.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

// Records what the check decodes: "<index>" for a package's rows, "whole<index>" for a package read whole,
// "lost<rows>" for placeholder rows; and the number of each package's first row.
class RecordingReader final : public RowReader {
 public:
  std::vector<std::string> events;
  std::vector<std::int64_t> first_rows;
  void readSamples(FrameSlot& slot, std::span<const std::uint8_t> package, int, int, int lost) override {
    if (lost > 0) {
      events.push_back("lost" + std::to_string(lost));
      return;
    }
    first_rows.push_back(slot._lastPackageCounter * slot.config._packageSampleCount);
    events.push_back(index_of(slot, package));
  }
  void read_whole(FrameSlot& slot, std::span<const std::uint8_t> package) override {
    if (index_of(slot, package) == fail_once_at) {
      fail_once_at.clear();
      throw std::out_of_range("package too short for the channels configured");
    }
    first_rows.push_back(slot._lastPackageCounter * slot.config._packageSampleCount);
    events.push_back("whole" + index_of(slot, package));
  }
  std::string fail_once_at;  // the index whose first read whole fails

 private:
  static std::string index_of(const FrameSlot& slot, std::span<const std::uint8_t> package) {
    const int length = slot.config._packageIndexLength;
    return length == 1   ? std::to_string(package[1])
           : length == 2 ? std::to_string(package[1] | package[2] << 8)
                         : std::string("rows");
  }
};

// One 1-byte sample per package: kind, index, sample.
FrameConfig config(int index_length) {
  FrameConfig c;
  c._deviceMac = "AA:BB";
  c._notifyKind = NotifyKind::NTF_EMG;
  c._sampleRate = 500;
  c._resolutionBits = 8;
  c._channelCount = 1;
  c._channelMask = 1;
  c._packageSampleCount = 1;
  c._minPackageSampleCount = 1;
  c._packageIndexLength = index_length;
  c.K = 1.0;
  return c;
}

// kind, index_length index bytes (little-endian), one sample byte.
Bytes package(int index_length, int index) {
  Bytes p{8};
  for (int i = 0; i < index_length; ++i) p.push_back(static_cast<std::uint8_t>(i < 2 ? (index >> (8 * i)) & 0xFF : 0));
  p.push_back(0x7F);
  return p;
}

struct Fixture {
  double clock_now = 100.0;
  DecoderState state{[this] { return clock_now; }};
  RecordingReader reader;
  PackageSequencer sequencer{"AA:BB", state, reader};
  FrameSlot slot;
  int index_length;
  int gap;

  explicit Fixture(int index_len, bool new_emg = false, int data_gap = 0) : index_length(index_len), gap(data_gap) {
    state._is_data_transfering = true;
    state.isNewEMG = new_emg;
    slot.configure(config(index_len));
  }
  int max_index() const { return index_length == 1 ? 255 : 65535; }
  std::string feed(int index) { return take(package(index_length, index)).front(); }
  // The package's answer, then those of the packages it handed back, marked "+", dispatched as the decoder does.
  std::vector<std::string> take(const Bytes& p) {
    std::vector<std::string> out{check(p)};
    while (const auto entry = sequencer.hand_back().take()) {
      const PackageSequencer::ScopeGuard scope(sequencer, {entry->slots, sequencer.ending()});
      for (const auto back : {entry->first, entry->second}) out.push_back("+" + check(back));
    }
    return out;
  }
  std::string check(std::span<const std::uint8_t> p) {
    switch (sequencer.checkReadSamples(slot, p, 1 + index_length, gap)) {
      case ReadSamplesResult::OK:
        return "OK";
      case ReadSamplesResult::Repeated:
        return "R";
      case ReadSamplesResult::Error:
        return "E";
      case ReadSamplesResult::Held:
        return "H";
    }
    return "?";
  }
  // The stream ends: what is parked goes out nearest first, as the decoder hands it back.
  void end() {
    const PackageSequencer::ScopeGuard scope(sequencer, {{}, true});
    for (const auto& p : sequencer.take_parked(slot)) take(p);
  }
  std::vector<std::string> feed_all(const std::vector<int>& indexes) {
    std::vector<std::string> out;
    for (int i : indexes) {
      const auto answers = take(package(index_length, i));
      out.insert(out.end(), answers.begin(), answers.end());
    }
    return out;
  }
  // Parks packages directly, as earlier calls would have.
  void park(std::initializer_list<int> indexes, ParkReason reason = ParkReason::SmallJump) {
    for (int i : indexes)
      slot.pending.push(i, slot.index_position + PackageSequencer::_forward_index_delta(slot._lastPackageIndex, i, max_index()),
                        reason, package(index_length, i));
  }
  void set_last(int index) {
    slot._lastPackageIndex = index;
    slot._lastPackageCounter = 0;
  }
  std::vector<int> parked() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < slot.pending.size(); ++i) out.push_back(slot.pending[i].index);
    return out;
  }
};

// Switches the DATA level on for one test.
struct DataLogOn {
  DataLogOn() { Journal::set_data_log_enabled(true); }
  ~DataLogOn() { Journal::set_data_log_enabled(false); }
};

using Strings = std::vector<std::string>;

struct SequenceCase {
  std::string name;
  int index_length;
  bool new_emg;
  int gap;
  std::vector<int> arrivals;
  Strings results;
  Strings decoded;
  int last_index;
  std::int64_t lost_packages;
  std::vector<int> parked_after;
};

TEST(DecodeStatePackageSequencer, IndexSequences) {
  const std::vector<SequenceCase> cases = {
      {"2-byte 65535 -> 0 is in order",
       2,
       false,
       0,
       {65534, 65535, 0},
       {"H", "H", "+OK", "+OK", "OK"},
       {"65534", "65535", "0"},
       0,
       0,
       {}},
      {"255 -> 0 with wrap 65535 is an illegal jump and parks",
       2,
       false,
       0,
       {255, 0},
       {"H", "H", "+OK", "+R"},
       {"255"},
       255,
       0,
       {0}},
      {"1-byte 255 -> 0 is in order", 1, true, 0, {255, 0}, {"H", "H", "+OK", "+OK"}, {"255", "0"}, 0, 0, {}},
      {"1-byte 254 -> 0 is a gap of 2, parked", 1, false, 0, {254, 0}, {"H", "H", "+OK", "+R"}, {"254"}, 254, 0, {0}},
      {"250 -> 2 distance 8 on new EMG fills 7 lost once three after it show none before it comes",
       1,
       true,
       0,
       {250, 2, 3, 4, 5},
       {"H", "H", "+OK", "+R", "R", "R", "OK"},
       {"250", "lost7", "2", "3", "4", "5"},
       5,
       7,
       {}},
      {"250 -> 2 on other devices continues after the gap",
       1,
       false,
       0,
       {250, 2, 3, 4, 5},
       {"H", "H", "+OK", "+R", "R", "R", "OK"},
       {"250", "2", "3", "4", "5"},
       5,
       0,
       {}},
      {"a package sent early within the window waits for those before it",
       2,
       true,
       0,
       {9, 10, 15, 11, 12, 13, 14},
       {"H", "H", "+OK", "+OK", "R", "OK", "OK", "OK", "OK"},
       {"9", "10", "11", "12", "13", "14", "15"},
       15,
       0,
       {}},
      {"a jump within the window waits for a package sent before it",
       2,
       true,
       0,
       {18, 19, 91, 90, 92, 93},
       {"H", "H", "+OK", "+OK", "R", "R", "R", "OK"},
       {"18", "19", "lost70", "90", "91", "92", "93"},
       93,
       70,
       {}},
      {"small jump waits for the missing package",
       1,
       false,
       0,
       {10, 12, 11},
       {"H", "H", "+OK", "+R", "OK"},
       {"10", "11", "12"},
       12,
       0,
       {}},
      {"small jump with gap -1 is read whole with the loss counted, not filled",
       1,
       true,
       -1,
       {10, 12},
       {"H", "H", "+OK", "+OK"},
       {"whole10", "whole12"},
       12,
       1,
       {}},
      {"illegal jump with gap -1 is kept, and consumed, until a run or the stream's end",
       1,
       false,
       -1,
       {10, 11, 150},
       {"H", "H", "+OK", "+OK", "R"},
       {"whole10", "whole11"},
       11,
       0,
       {150}},
      {"illegal jump with gap -1 let go once a package in order shows it late",
       1,
       false,
       -1,
       {10, 11, 150, 12},
       {"H", "H", "+OK", "+OK", "R", "OK"},
       {"whole10", "whole11", "whole12"},
       12,
       0,
       {}},
      {"illegal jump with gap -1 confirmed by a run of three reaching three past its first, 118 lost",
       1,
       true,
       -1,
       {10, 11, 130, 131, 132, 133},
       {"H", "H", "+OK", "+OK", "R", "R", "R", "OK"},
       {"whole10", "whole11", "whole130", "whole131", "whole132", "whole133"},
       133,
       118,
       {}},
      {"gap -1: a package in order goes before a run parked after a jump, which stays",
       2,
       true,
       -1,
       {10, 11, 150, 151, 152, 12, 153},
       {"H", "H", "+OK", "+OK", "R", "R", "R", "OK", "OK"},
       {"whole10", "whole11", "whole12", "whole150", "whole151", "whole152", "whole153"},
       153,
       137,
       {}},
      {"repeat answers Repeated", 2, false, 0, {7, 7, 8}, {"H", "H", "H", "+OK", "+OK"}, {"7", "8"}, 8, 0, {}},
      {"first package 0 takes the wrap maximum as last", 2, false, 0, {0, 1}, {"H", "H", "+OK", "+OK"}, {"0", "1"}, 1, 0, {}},
      {"500 to 503 after 10: run accepted, 489 lost, no fill",
       2,
       true,
       0,
       {10, 500, 501, 502, 503},
       {"H", "H", "+OK", "+R", "R", "R", "OK"},
       {"10", "500", "501", "502", "503"},
       503,
       489,
       {}},
      {"a late run of three 110 behind is dropped, not taken as a jump round the index",
       2,
       true,
       0,
       {200, 201, 202, 92, 93, 94, 203},
       {"H", "H", "+OK", "+OK", "OK", "R", "R", "R", "OK"},
       {"200", "201", "202", "203"},
       203,
       0,
       {}},
      {"late package is purged by the next in-order package",
       1,
       false,
       0,
       {198, 199, 200, 50, 201},
       {"H", "H", "+OK", "+OK", "OK", "R", "OK"},
       {"198", "199", "200", "201"},
       201,
       0,
       {}},
      {"late package never commits on a later gap",
       1,
       false,
       0,
       {200, 50, 205, 206, 207, 208, 209},
       {"H", "H", "+OK", "+R", "R", "R", "R", "OK", "OK"},
       {"200", "205", "206", "207", "208", "209"},
       209,
       0,
       {}},
      {"a first package arriving behind its successor goes first",
       1,
       true,
       0,
       {1, 0, 2},
       {"H", "H", "+OK", "+OK", "OK"},
       {"0", "1", "2"},
       2,
       0,
       {}},
      {"first packages arriving behind the one held are waited for",
       1,
       false,
       0,
       {3, 1, 2, 4},
       {"H", "H", "+OK", "+R", "OK", "OK"},
       {"1", "2", "3", "4"},
       4,
       0,
       {}},
      {"a first package 255 behind 0 goes first", 1, false, 0, {0, 255, 1}, {"H", "H", "+OK", "+OK", "OK"}, {"255", "0", "1"}, 1, 0, {}},
      {"a package sent before the first, too late to go first, is lost on new EMG",
       1,
       true,
       0,
       {1, 2, 0, 3},
       {"H", "H", "+OK", "+OK", "R", "OK"},
       {"1", "2", "3"},
       3,
       1,
       {}},
      {"a package sent before the first, too late to go first, is dropped elsewhere",
       2,
       false,
       0,
       {1, 2, 0, 3},
       {"H", "H", "+OK", "+OK", "R", "OK"},
       {"1", "2", "3"},
       3,
       0,
       {}},
      {"gap -1: a first package arriving behind its successor goes back first",
       1,
       true,
       -1,
       {1, 0, 2},
       {"H", "H", "+OK", "+OK", "OK"},
       {"whole0", "whole1", "whole2"},
       2,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.index_length, c.new_emg, c.gap);
    EXPECT_EQ(f.feed_all(c.arrivals), c.results);
    EXPECT_EQ(f.reader.events, c.decoded);
    EXPECT_EQ(f.slot._lastPackageIndex, c.last_index);
    EXPECT_EQ(f.slot._lostPackageCount, c.lost_packages);
    EXPECT_EQ(f.parked(), c.parked_after);
  }
}

// A stream that skips packages once (or twice), the packages after the jump arriving out of order: every
// package that came goes out once and in order, and where the family counts losses the count is the packages
// never sent. Sample bytes differ from lap to lap of the index, as a sensor's do.
struct JumpKind {
  const char* name;
  int index_length;
  bool counts_losses;
  int gap;  // -1: read whole
};
const JumpKind JUMP_KINDS[] = {
    {"RowsOneByteOlderEmg", 1, false, 0},
    {"WholeOneByteOlderGestures", 1, false, -1},
    {"RowsTwoByteEegOrNewerEmg", 2, true, 0},
    {"WholeTwoByteImpedanceOrNewerGestures", 2, true, -1},
};

// The order the packages after the jump come in, by their place after it (0 the first sent after the jump).
enum class Arrival { in_order, swap_1st_2nd, swap_2nd_3rd, first_late_by_2, first_late_by_3, second_jump, duplicate };

struct JumpCase {
  JumpKind kind;
  int jump;       // index distance from the last package before the gap to the first after it
  int start;      // the first package's number: near the wrap for the cases across it
  Arrival arrival;
  int second_after = 0;  // second_jump: packages between the two jumps
  bool ends = false;     // the stream ends three packages after the (last) jump; else eight more come
};

std::string case_name(const testing::TestParamInfo<JumpCase>& info) {
  const auto& c = info.param;
  static const char* const arrivals[] = {"InOrder",      "Swap1st2nd", "Swap2nd3rd", "FirstLateBy2",
                                         "FirstLateBy3", "SecondJump", "Duplicate"};
  std::string name = fmt::format("{}_Jump{}{}_{}", c.kind.name, c.jump, c.start > 0 ? "AcrossTheWrap" : "",
                                 arrivals[static_cast<int>(c.arrival)]);
  if (c.arrival == Arrival::second_jump) name += fmt::format("After{}", c.second_after);
  return name + (c.ends ? "_ThenEnds" : "_GoesOn");
}

void PrintTo(const JumpCase& c, std::ostream* os) { *os << case_name({c, 0}); }

class PackagesAfterAJump : public testing::TestWithParam<JumpCase> {};

TEST_P(PackagesAfterAJump, ComeOutOnceInOrderWithTheGapCounted) {
  const auto& c = GetParam();
  const int modulus = c.kind.index_length == 1 ? 256 : 65536;
  constexpr int BEFORE = 20;
  // Package numbers sent, in the order sent.
  std::vector<int> sent;
  for (int n = c.start; n < c.start + BEFORE; ++n) sent.push_back(n);
  int next = sent.back() + c.jump;
  const int after = c.ends ? 3 : 8;
  const int first_after = static_cast<int>(sent.size());
  for (int k = 0; k < (c.arrival == Arrival::second_jump ? c.second_after : after); ++k) sent.push_back(next++);
  if (c.arrival == Arrival::second_jump) {
    next += c.jump - 1;
    for (int k = 0; k < after; ++k) sent.push_back(next++);
  }
  const int never_sent = sent.back() - sent.front() + 1 - static_cast<int>(sent.size());

  std::vector<int> arrivals = sent;
  auto at = [&](int k) { return arrivals.begin() + first_after + k; };
  switch (c.arrival) {
    case Arrival::swap_1st_2nd:
      std::iter_swap(at(0), at(1));
      break;
    case Arrival::swap_2nd_3rd:
      std::iter_swap(at(1), at(2));
      break;
    case Arrival::first_late_by_2:
      std::rotate(at(0), at(1), at(3));
      break;
    case Arrival::first_late_by_3:
      std::rotate(at(0), at(1), at(4));
      break;
    case Arrival::duplicate:
      arrivals.insert(at(2), *at(1));
      break;
    case Arrival::in_order:
    case Arrival::second_jump:
      break;
  }

  Fixture f(c.kind.index_length, c.kind.counts_losses, c.kind.gap);
  for (const int n : arrivals) {
    Bytes p = package(c.kind.index_length, n % modulus);
    p.back() = static_cast<std::uint8_t>(n / modulus);
    f.take(p);
  }
  if (!c.ends) {
    EXPECT_TRUE(f.parked().empty()) << "the packages after the jump wait though more came";
  }
  f.end();

  Strings expected;
  for (const int n : sent) expected.push_back((c.kind.gap < 0 ? "whole" : "") + std::to_string(n % modulus));
  Strings delivered;
  for (const auto& e : f.reader.events)
    if (!e.starts_with("lost")) delivered.push_back(e);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(f.slot._lostPackageCount, c.kind.counts_losses ? never_sent : 0);
  EXPECT_TRUE(f.parked().empty());
}

std::vector<JumpCase> jump_cases() {
  std::vector<JumpCase> cases;
  const Arrival arrivals[] = {Arrival::in_order,        Arrival::swap_1st_2nd,    Arrival::swap_2nd_3rd,
                              Arrival::first_late_by_2, Arrival::first_late_by_3, Arrival::duplicate};
  for (const auto& kind : JUMP_KINDS) {
    std::vector<std::pair<int, int>> jumps{{99, 0}, {100, 0}, {101, 0}, {121, 0}, {200, 0}};
    if (kind.index_length == 1) {
      jumps.insert(jumps.end(), {{129, 0}, {150, 0}, {255, 0}, {121, 230}});
    } else {
      jumps.emplace_back(121, 65500);
    }
    for (const auto& [jump, start] : jumps) {
      // On a one-byte index two such jumps go round it past the last index, and a lap's third package after
      // its second reads as the last index's successor: nothing tells them from packages in order.
      const bool round_the_index = kind.index_length == 1 && jump > 128;
      for (const auto arrival : arrivals)
        if (!(round_the_index && jump == 255 && arrival == Arrival::swap_2nd_3rd))
          cases.push_back({kind, jump, start, arrival});
      for (int k = 1; k <= 4 && !round_the_index; ++k) cases.push_back({kind, jump, start, Arrival::second_jump, k});
      // The stream's end right after the jump: the packages waiting go out as they stand.
      for (const auto arrival : {Arrival::in_order, Arrival::swap_1st_2nd, Arrival::first_late_by_2})
        cases.push_back({kind, jump, start, arrival, 0, true});
      if (!round_the_index) cases.push_back({kind, jump, start, Arrival::second_jump, 2, true});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(DecodeStatePackageSequencer, PackagesAfterAJump, testing::ValuesIn(jump_cases()), case_name);

// A read that fails leaves the package untaken: the packages after it are numbered and counted as if it had
// never come, not with its gap counted twice.
TEST(DecodeStatePackageSequencer, APackageThatCannotBeReadIsNotCounted) {
  JournalCapture capture;
  Fixture f(2, true, -1);
  f.reader.fail_once_at = "140";
  f.feed_all({10, 11, 140, 141, 142, 143, 144});
  EXPECT_EQ(capture.count_containing("Unexpected error"), 1u);
  EXPECT_EQ(f.reader.events, (Strings{"whole10", "whole11", "whole141", "whole142", "whole143", "whole144"}));
  EXPECT_EQ(f.slot._lostPackageCount, 129);
  // Numbered from the count after each: 10 and 11 are 1 and 2, 141 follows 129 lost.
  EXPECT_EQ(f.reader.first_rows, (std::vector<std::int64_t>{1, 2, 132, 133, 134, 135}));
}

// On the one-byte index a run that repeats packages taken a moment ago is late, not a jump round the index.
TEST(DecodeStatePackageSequencer, ARunRepeatingPackagesTakenIsDroppedOnTheOneByteIndex) {
  Fixture f(1);
  std::vector<int> arrivals;
  for (int i = 0; i <= 130; ++i) arrivals.push_back(i);
  arrivals.insert(arrivals.end(), {20, 21, 22, 23, 131, 132});
  f.feed_all(arrivals);
  Strings expected;
  for (int i = 0; i <= 132; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(f.reader.events, expected);
  EXPECT_TRUE(f.parked().empty());
}

// Samples are numbered as the sensor numbered its packages, whichever of the first ones arrived first; one
// counted as lost moves the numbering past it.
TEST(DecodeStatePackageSequencer, FirstPackagesAreNumberedAsSent) {
  struct Case {
    std::string name;
    bool new_emg;
    std::vector<int> arrivals;
    std::vector<std::int64_t> first_rows;
  } const cases[] = {
      {"in order", true, {4, 5, 6}, {0, 1, 2}},
      {"the first behind its successor", false, {5, 4, 6}, {0, 1, 2}},
      {"the first two behind the third", false, {6, 4, 5, 7}, {0, 1, 2, 3}},
      {"the first too late to go first, new EMG: true from then on", true, {5, 6, 4, 7}, {0, 1, 3}},
      {"the first too late to go first, elsewhere", false, {5, 6, 4, 7}, {0, 1, 2}},
      {"one sent two before the first, the one between never", true, {6, 7, 4, 8}, {0, 1, 3}},
      {"one sent before the first that comes twice moves the numbering once", true, {5, 6, 4, 4, 7}, {0, 1, 3}},
      {"four sent before the first, the earliest four behind it", true, {4, 0, 1, 2, 3, 5}, {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, c.new_emg);
    f.feed_all(c.arrivals);
    EXPECT_EQ(f.reader.first_rows, c.first_rows);
  }
}

// The late package 50 (150 behind 200) must not come back as current data when the index wraps round.
TEST(DecodeStatePackageSequencer, LatePackageIsNotDecodedAfterTheWrap) {
  Fixture f(1);
  std::vector<int> arrivals{198, 199, 200, 50};
  Strings expected{"198", "199", "200"};
  for (int i = 201; i <= 255 + 31; ++i) {
    arrivals.push_back(i % 256);
    expected.push_back(std::to_string(i % 256));
  }
  arrivals.insert(arrivals.end(), {36, 37, 38, 39});  // 31..35 lost
  expected.insert(expected.end(), {"36", "37", "38", "39"});
  f.feed_all(arrivals);
  EXPECT_EQ(f.reader.events, expected);
}

TEST(DecodeStatePackageSequencer, ParkingAndRunsAreLoggedAtDataLevel) {
  DataLogOn data_log;
  JournalCapture capture;
  Fixture f(2, true);
  f.feed_all({10, 500, 501, 502, 503});
  EXPECT_EQ(capture.count_containing("Pending package|MAC|AA:BB|TYPE|8|LAST_IDX|10|CURR_IDX|500"), 1u);
  EXPECT_EQ(capture.count_containing("Accept pending run: 500,501,502 last=10"), 1u);
  EXPECT_EQ(capture.count_containing("MSG|LOST SAMPLE|MAC|AA:BB|TYPE|8|COUNT|489"), 1u);
}

TEST(DecodeStatePackageSequencer, TimerStartsWhenParkedAndClearsWhenDecoded) {
  Fixture f(1);
  f.feed(10);
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), 0.0);
  f.feed(12);
  const double started = f.state._illegal_jump_start_time.load();
  EXPECT_GT(started, 0.0);
  f.feed(13);  // parked too: the running timer keeps its start
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), started);
  f.feed(11);
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), 0.0);
}

// A kind read whole keeps a package beyond the window with the timer running, as the watchdog restarts a
// stream whose jump no run confirms; the run that confirms it, three past its first, stops the timer.
TEST(DecodeStatePackageSequencer, AJumpOfAKindReadWholeRunsTheTimerUntilARunConfirmsIt) {
  Fixture f(2, true, -1);
  f.feed_all({10, 11});
  f.feed(200);
  const double started = f.state._illegal_jump_start_time.load();
  EXPECT_GT(started, 0.0);
  f.clock_now += 3;
  f.feed(201);
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), started);
  f.feed(202);
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), started);
  f.feed(203);
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), 0.0);
}

TEST(DecodeStatePackageSequencer, CommitTakesNearestFirst) {
  Fixture f(1, true);
  f.set_last(10);
  f.park({14, 12, 13});
  EXPECT_TRUE(f.sequencer._commit_pending_in_order(f.slot, 2, 0));
  EXPECT_EQ(f.reader.events, (Strings{"lost1", "12", "13", "14"}));
  EXPECT_TRUE(f.parked().empty());
}

TEST(DecodeStatePackageSequencer, CommitStopsAtADuplicateOrBeyondTheWindow) {
  Fixture dup(1);
  dup.set_last(10);
  dup.park({10, 11});
  EXPECT_FALSE(dup.sequencer._commit_pending_in_order(dup.slot, 2, 0));
  EXPECT_EQ(dup.parked(), (std::vector<int>{10, 11}));

  Fixture far(1);
  far.set_last(10);
  far.park({200});
  EXPECT_FALSE(far.sequencer._commit_pending_in_order(far.slot, 2, 0));
  EXPECT_EQ(far.parked(), std::vector<int>{200});
}

// A commit that reaches the package itself has decoded something: the answer is OK, so it is emitted.
TEST(DecodeStatePackageSequencer, CommitReachingThePackageAnswersOk) {
  Fixture f(1);
  f.set_last(10);
  f.park({12, 13, 14});
  EXPECT_EQ(f.feed(14), "OK");
  EXPECT_EQ(f.reader.events, (Strings{"12", "13", "14"}));
}

// A package parked before a run goes in its place, nearest first, each gap counted before it.
TEST(DecodeStatePackageSequencer, DrainDeliversWhatFitsBeforeARunInItsPlace) {
  Fixture f(1, true);
  f.set_last(3);
  f.park({30, 7, 32, 31, 33});
  EXPECT_TRUE(f.sequencer._drain_pending(f.slot, 2, 0, 255));
  EXPECT_EQ(f.reader.events, (Strings{"lost3", "7", "lost22", "30", "31", "32", "33"}));
  EXPECT_EQ(f.slot._lostPackageCount, 25);
  EXPECT_TRUE(f.parked().empty());
}

TEST(DecodeStatePackageSequencer, DrainDecodesWhatFollowsAndKeepsTheRest) {
  Fixture f(1);
  f.set_last(11);
  f.park({12, 14});
  EXPECT_TRUE(f.sequencer._drain_pending(f.slot, 2, 0, 255));
  EXPECT_EQ(f.reader.events, Strings{"12"});
  EXPECT_EQ(f.parked(), std::vector<int>{14});
}

// Known late: on a two-byte index what lies at most 100 behind; on a one-byte index, which a silence of a few
// seconds goes round, a repeat of the package taken at its index.
TEST(DecodeStatePackageSequencer, PurgeDropsWhatIsKnownLate) {
  Fixture one(1);
  std::vector<int> taken;
  for (int i = 0; i <= 100; ++i) taken.push_back(i);
  one.feed_all(taken);
  one.park({100, 50, 0, 255, 101});
  Bytes new_50 = package(1, 50);
  new_50.back() = 1;  // a lap on
  one.slot.pending.push(50, one.slot.index_position + 206, ParkReason::Jump, new_50);
  one.sequencer._purge_stale_pending(one.slot, 255);
  EXPECT_EQ(one.parked(), (std::vector<int>{255, 101, 50}));

  Fixture two(2);
  two.set_last(5);
  two.park({65535, 200});
  two.sequencer._purge_stale_pending(two.slot, 65535);
  EXPECT_EQ(two.parked(), std::vector<int>{200});
}

// A package in order shows the stream went on where it was: those parked more than 100 ahead of it that no
// run of three confirms are dropped, and one INFO line tells how many; those within the window stay.
TEST(DecodeStatePackageSequencer, PackagesParkedFarAheadThatAStreamInOrderLeavesBehindAreDroppedAndCounted) {
  const auto told = [](int dropped, int last_index) {
    return fmt::format("INFO [DeviceHandleDataCtx] {} NTF_EMG package(s) parked far ahead of a stream that went on in "
                       "order dropped, last index {}",
                       dropped, last_index);
  };
  struct Case {
    std::string name;
    std::vector<int> arrivals;
    Strings lines;
    std::vector<int> parked_after;
  } const cases[] = {
      {"one far ahead", {10, 11, 500, 12}, {told(1, 12)}, {}},
      {"two far ahead, no run", {10, 11, 500, 502, 12}, {told(2, 12)}, {}},
      {"one within the window stays, one far ahead goes", {10, 11, 60, 500, 12}, {told(1, 12)}, {60}},
      {"each time the stream goes on past new ones", {10, 11, 500, 12, 900, 902, 13},
       {told(1, 12), told(2, 13)}, {}},
      {"a run of three far ahead stays", {10, 11, 500, 501, 502, 12}, {}, {500, 501, 502}},
      {"nothing in order after them", {10, 11, 500, 502}, {}, {500, 502}},
      {"in order with nothing far ahead", {10, 11, 60, 12, 13}, {}, {60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalCapture capture;
    Fixture f(2, true);
    f.feed_all(c.arrivals);
    Strings lines;
    for (const auto& l : capture.lines())
      if (l.text.find("parked far ahead") != std::string::npos) lines.push_back(l.level + " " + l.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(f.parked(), c.parked_after);
  }
}

TEST(DecodeStatePackageSequencer, FullPendingListDropsTheOldest) {
  Fixture f(2);
  f.feed(1000);
  for (int i = 0; i < 17; ++i) f.feed(3000 + 2 * i);  // illegal jumps, none consecutive
  ASSERT_EQ(f.parked().size(), PENDING_PACKAGE_MAX);
  EXPECT_EQ(f.parked().front(), 3002);
  EXPECT_EQ(f.parked().back(), 3032);
}

TEST(DecodeStatePackageSequencer, LostPackagesAreCountedFilledAndLoggedOnNewEmgDevices) {
  for (const bool new_emg : {true, false}) {
    SCOPED_TRACE(new_emg ? "new EMG" : "other device");
    JournalCapture capture;
    Fixture f(1, new_emg);
    f.slot.config._packageSampleCount = 8;
    f.set_last(10);
    Bytes p13(2 + 8, 0);
    p13[0] = 8;
    p13[1] = 13;
    f.sequencer._decode_one_package(f.slot, p13, 2, 0, 13, 255);
    EXPECT_EQ(f.slot._lastPackageIndex, 13);
    EXPECT_EQ(f.slot._lastPackageCounter, new_emg ? 3 : 1);
    EXPECT_EQ(f.slot._lostPackageCount, new_emg ? 2 : 0);
    EXPECT_EQ(f.reader.events, new_emg ? (Strings{"lost16", "13"}) : Strings{"13"});
    EXPECT_EQ(capture.count_containing("MSG|LOST SAMPLE|MAC|AA:BB|TYPE|8|COUNT|16"), new_emg ? 1u : 0u);
  }
}

// A gap's placeholders are bounded per package: a wide slot with many samples per package is counted as
// lost without them, a gap within the bound is filled as before.
TEST(DecodeStatePackageSequencer, LostSampleFillingIsBoundedPerPackage) {
  struct Case {
    int channels;
    int samples;
    bool filled;
  };
  for (const auto& c : {Case{8, 64, true}, Case{32, 512, false}, Case{1, 668, true}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels x " << c.samples << " samples");
    JournalCapture capture;
    Fixture f(1, true);
    f.slot.config._channelCount = c.channels;
    f.slot.config._channelMask = c.channels == 32 ? 0xFFFFFFFFu : (1u << c.channels) - 1;
    f.slot.config._packageSampleCount = c.samples;
    f.set_last(1);
    f.sequencer._decode_one_package(f.slot, package(1, 100), 2, 0, 100, 255);  // 98 packages lost
    EXPECT_EQ(f.slot._lostPackageCount, 98);
    EXPECT_EQ(f.slot._lastPackageCounter, 99);
    const Strings decoded = c.filled ? Strings{"lost" + std::to_string(98 * c.samples), "100"} : Strings{"100"};
    EXPECT_EQ(f.reader.events, decoded);
    EXPECT_EQ(capture.count_containing("exceed the fill limit"), c.filled ? 0u : 1u);
  }
}

TEST(DecodeStatePackageSequencer, LostSampleLinesAreThrottledAndCountHeldBackOnes) {
  JournalCapture capture;
  Fixture f(1, true);
  // Every package after the first follows a gap of 4, and goes out once the next shows none of it comes.
  for (int i = 0; i <= 30; ++i) f.feed(5 * i);
  EXPECT_EQ(capture.count_containing("MSG|LOST SAMPLE"), LOST_SAMPLE_LOG_LINES_PER_SECOND);
  f.clock_now += 1.0;
  f.feed(155);
  EXPECT_EQ(capture.count_containing("MSG|LOST SAMPLE"), LOST_SAMPLE_LOG_LINES_PER_SECOND + 1);
  EXPECT_EQ(capture.count_containing("19 lost-sample line(s) held back"), 1u);
  EXPECT_EQ(f.slot._lostPackageCount, 30 * 4) << "counting is not throttled";
}

TEST(DecodeStatePackageSequencer, FramesWithoutIndexAcceptEveryPackage) {
  Fixture f(0);
  EXPECT_EQ(f.feed_all({5, 5, 9}), (Strings{"OK", "OK", "OK"}));
  EXPECT_EQ(f.slot._lastPackageCounter, 3);
  EXPECT_EQ(f.slot._lastPackageIndex, 0);
}

TEST(DecodeStatePackageSequencer, UnknownIndexLengthRepeatsEveryPackage) {
  Fixture f(3);
  EXPECT_EQ(f.feed_all({1, 2}), (Strings{"R", "R"}));
  EXPECT_TRUE(f.reader.events.empty());
}

struct LengthCase {
  std::string name;
  int resolution;
  int channels;
  std::uint32_t mask;
  int samples;
  int offset;
  int gap;
  std::size_t length;
  bool accepted;
  std::string line;
};

TEST(DecodeStatePackageSequencer, LengthCheck) {
  const std::vector<LengthCase> cases = {
      {"24-bit, 4 of 8 channels, exact 63", 24, 8, 0x0F, 5, 3, 0, 63, true, ""},
      {"62 bytes", 24, 8, 0x0F, 5, 3, 0, 62, false, "Invalid dataLength:62 (expected 63) for data type NTF_EMG"},
      {"64 bytes", 24, 8, 0x0F, 5, 3, 0, 64, false, "Invalid dataLength:64 (expected 63) for data type NTF_EMG"},
      {"gap 12 needs at least 39", 16, 3, 0x07, 2, 15, 12, 39, true, ""},
      {"gap 12, 40 bytes", 16, 3, 0x07, 2, 15, 12, 40, true, ""},
      {"gap 12, 38 bytes", 16, 3, 0x07, 2, 15, 12, 38, false,
       "Invalid dataLength:38 (expected at least 39) for data type NTF_EMG"},
      {"mask bits past the channel count do not count", 16, 2, 0xFF, 1, 3, 0, 7, true, ""},
      {"unknown resolution counts 2 bytes", 5, 1, 0x1, 2, 3, 0, 7, true, ""},
  };
  DataLogOn data_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalCapture capture;
    Fixture f(2);
    f.slot.config._resolutionBits = c.resolution;
    f.slot.config._channelCount = c.channels;
    f.slot.config._channelMask = c.mask;
    f.slot.config._packageSampleCount = c.samples;
    Bytes p(c.length, 0);
    p[1] = 1;
    const auto result = f.sequencer.checkReadSamples(f.slot, p, c.offset, c.gap);
    EXPECT_EQ(result != ReadSamplesResult::Error, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(f.slot._lastPackageCounter, -1);  // index state untouched
      EXPECT_EQ(capture.count_containing(c.line), 1u);
    }
  }
}

TEST(DecodeStatePackageSequencer, RefusesWhileNotStreamingOrUnconfigured) {
  Fixture f(1);
  f.state._is_data_transfering = false;
  EXPECT_EQ(f.feed(1), "E");
  f.state._is_data_transfering = true;
  f.slot.config.K = 0.0;
  EXPECT_EQ(f.feed(1), "E");
  EXPECT_TRUE(f.reader.events.empty());
}

TEST(DecodeStatePackageSequencer, ShortPackageWithNegativeGapFailsAsUnexpected) {
  JournalCapture capture;
  Fixture f(2, false, -1);
  const Bytes p{8, 1};
  EXPECT_EQ(f.sequencer.checkReadSamples(f.slot, p, 0, -1), ReadSamplesResult::Error);
  EXPECT_EQ(capture.count_containing("Unexpected error"), 1u);
}

TEST(DecodeStatePackageSequencer, IndexArithmetic) {
  EXPECT_EQ(PackageSequencer::_forward_index_delta(2, 250, 255), 248);
  EXPECT_EQ(PackageSequencer::_forward_index_delta(65535, 0, 65535), 1);
  EXPECT_TRUE(PackageSequencer::_is_consecutive_index(254, 255, 255));
  EXPECT_TRUE(PackageSequencer::_is_consecutive_index(255, 0, 255));
  EXPECT_FALSE(PackageSequencer::_is_consecutive_index(255, 0, 65535));
}

}  // namespace
}  // namespace sensor::test
