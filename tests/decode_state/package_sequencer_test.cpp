#include "sensor/decode_state/package_sequencer.hpp"

#include <gtest/gtest.h>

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
    events.push_back("whole" + index_of(slot, package));
  }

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
    for (int i : indexes) slot.pending.push(i, reason, package(index_length, i));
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
      {"250 -> 2 distance 8 on new EMG fills 7 lost",
       1,
       true,
       0,
       {250, 2},
       {"H", "H", "+OK", "+OK"},
       {"250", "lost7", "2"},
       2,
       7,
       {}},
      {"250 -> 2 on other devices continues after the gap",
       1,
       false,
       0,
       {250, 2},
       {"H", "H", "+OK", "+OK"},
       {"250", "2"},
       2,
       0,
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
      {"illegal jump with gap -1 confirmed by a run of three, 118 lost",
       1,
       true,
       -1,
       {10, 11, 130, 131, 132, 133},
       {"H", "H", "+OK", "+OK", "R", "R", "OK", "OK"},
       {"whole10", "whole11", "whole130", "whole131", "whole132", "whole133"},
       133,
       118,
       {}},
      {"gap -1: a late package after a confirmed run is let go by the next in order",
       2,
       true,
       -1,
       {10, 11, 150, 151, 152, 12, 153},
       {"H", "H", "+OK", "+OK", "R", "R", "OK", "R", "OK"},
       {"whole10", "whole11", "whole150", "whole151", "whole152", "whole153"},
       153,
       138,
       {}},
      {"repeat answers Repeated", 2, false, 0, {7, 7, 8}, {"H", "H", "H", "+OK", "+OK"}, {"7", "8"}, 8, 0, {}},
      {"first package 0 takes the wrap maximum as last", 2, false, 0, {0, 1}, {"H", "H", "+OK", "+OK"}, {"0", "1"}, 1, 0, {}},
      {"500, 501, 502 after 10: run accepted, 489 lost, no fill",
       2,
       true,
       0,
       {10, 500, 501, 502},
       {"H", "H", "+OK", "+R", "R", "OK"},
       {"10", "500", "501", "502"},
       502,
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
       {200, 50, 205, 206},
       {"H", "H", "+OK", "+R", "OK", "OK"},
       {"200", "205", "206"},
       206,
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
  arrivals.insert(arrivals.end(), {36, 37});  // 31..35 lost
  expected.insert(expected.end(), {"36", "37"});
  f.feed_all(arrivals);
  EXPECT_EQ(f.reader.events, expected);
}

TEST(DecodeStatePackageSequencer, ParkingAndRunsAreLoggedAtDataLevel) {
  DataLogOn data_log;
  JournalCapture capture;
  Fixture f(2, true);
  f.feed_all({10, 500, 501, 502});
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
// stream whose jump no run confirms; the run that confirms it stops the timer.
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
  EXPECT_EQ(f.state._illegal_jump_start_time.load(), 0.0);
}

TEST(DecodeStatePackageSequencer, CommitTakesNearestFirst) {
  Fixture f(1, true);
  f.set_last(10);
  f.park({14, 12, 13});
  EXPECT_TRUE(f.sequencer._commit_pending_in_order(f.slot, 2, 0, 255));
  EXPECT_EQ(f.reader.events, (Strings{"lost1", "12", "13", "14"}));
  EXPECT_TRUE(f.parked().empty());
}

TEST(DecodeStatePackageSequencer, CommitStopsAtADuplicateOrBeyondTheWindow) {
  Fixture dup(1);
  dup.set_last(10);
  dup.park({10, 11});
  EXPECT_FALSE(dup.sequencer._commit_pending_in_order(dup.slot, 2, 0, 255));
  EXPECT_EQ(dup.parked(), (std::vector<int>{10, 11}));

  Fixture far(1);
  far.set_last(10);
  far.park({200});
  EXPECT_FALSE(far.sequencer._commit_pending_in_order(far.slot, 2, 0, 255));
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

TEST(DecodeStatePackageSequencer, DrainDropsUnconnectableAndAcceptsARunOfThree) {
  DataLogOn data_log;
  JournalCapture capture;
  Fixture f(1, true);
  f.set_last(3);
  f.park({7, 30, 31, 32});
  EXPECT_TRUE(f.sequencer._drain_pending(f.slot, 2, 0, 255));
  EXPECT_EQ(f.reader.events, (Strings{"lost26", "30", "31", "32"}));
  EXPECT_EQ(capture.count_containing("Drop unconnectable pending package idx=7"), 1u);
  EXPECT_EQ(f.slot._lostPackageCount, 26);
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

TEST(DecodeStatePackageSequencer, PurgeDropsWhatLiesAtMost100Behind) {
  Fixture one(1);
  one.set_last(100);
  one.park({100, 50, 0, 255, 101});
  one.sequencer._purge_stale_pending(one.slot, 255);
  EXPECT_EQ(one.parked(), (std::vector<int>{255, 101}));

  Fixture two(2);
  two.set_last(5);
  two.park({65535, 200});
  two.sequencer._purge_stale_pending(two.slot, 65535);
  EXPECT_EQ(two.parked(), std::vector<int>{200});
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
  for (int i = 0; i < 30; ++i) f.feed(5 * i);  // every package after the first follows a gap of 4
  EXPECT_EQ(capture.count_containing("MSG|LOST SAMPLE"), LOST_SAMPLE_LOG_LINES_PER_SECOND);
  f.clock_now += 1.0;
  f.feed(150);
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
