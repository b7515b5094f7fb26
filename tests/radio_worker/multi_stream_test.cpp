/*
 * Drives MultiStream's group start and stop against scripted devices and checks the per-device
 * answers, the calls each device saw and the log lines. MultiFixture resolves each MAC to a
 * FakeTarget or a refusal text and runs the commands on a main loop, while each target has a
 * command loop of its own. A start attempt passes when the devices' first-packet delays lie close
 * enough together; otherwise the streams are abandoned and tried again until the attempts or the
 * sender's deadline run out. Scripts, refusals and failure flags have to be set before the command
 * is run.
 */
#include "sensor/radio_worker/multi_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;

// A device stand-in on a command loop of its own. Each start takes the next entry of its script: the
// first-packet delay its stream reports (none: no packet comes) or a failure; stops, of streams given up or
// not, succeed unless told.
class FakeTarget final : public StreamTarget {
 public:
  // The defaults describe a good start, so {{}} is a script of one start whose first packet comes
  // after 10 ms.
  struct Start {
    std::optional<std::int64_t> delay_ms = 10;
    bool fails = false;
  };

  // The script needs at least one entry, because starts beyond its end repeat the last one.
  FakeTarget(std::string mac, std::vector<Start> script) : mac_(std::move(mac)), script_(std::move(script)) {}

  const std::string& mac() const override { return mac_; }
  EventLoop& command_loop() override { return loop_.loop(); }
  bool streaming() const override { return streaming_.load(); }
  asio::awaitable<void> start(std::shared_ptr<duver::SyncWriteGate> gate) override {
    const Start next = note("start", gate);
    // Set before the failure below, so a refused start still counts as streaming until it is
    // stopped or abandoned.
    streaming_ = true;
    // Clears the delay of an earlier attempt, which would otherwise pass for a first packet of
    // this one.
    set_delay(std::nullopt);
    if (next.fails) throw std::runtime_error("notify refused");
    set_delay(next.delay_ms);  // the first packet, as the data context measures it on arrival
    co_return;
  }
  // Stopping and abandoning behave alike here and differ only in the name that is recorded.
  asio::awaitable<void> stop(std::shared_ptr<duver::SyncWriteGate> gate) override {
    return end("stop", std::move(gate));
  }
  asio::awaitable<void> abandon(std::shared_ptr<duver::SyncWriteGate> gate) override {
    return end("abandon", std::move(gate));
  }
  std::optional<std::int64_t> first_packet_delay_ms() const override {
    std::lock_guard lock(mutex_);
    return delay_;
  }

  // "start", "stop" and "abandon" with the gate's party count, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches on the prefix because each entry carries a party count: "start" finds both "start/3"
  // and "start/2".
  int count(const std::string& what) const {
    const auto all = calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.starts_with(what); }));
  }

  // Atomic because the test thread sets and reads these while the coroutines use them on the
  // target's own loop.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> stop_hangs{false};
  std::atomic<bool> stop_fails{false};

 private:
  asio::awaitable<void> end(std::string what, std::shared_ptr<duver::SyncWriteGate> gate) {
    note(what, gate);
    // Cleared before the hang or failure, so streaming() is false even for a stop that is reported
    // as "Timeout" or "link lost".
    streaming_ = false;
    // An hour is far beyond the bounds in use, so the caller's device_wait or the sender's
    // deadline must end the wait.
    if (stop_hangs.load()) co_await sleep_for(1h);
    if (stop_fails.load()) throw std::runtime_error("link lost");
  }
  void set_delay(std::optional<std::int64_t> delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Records the call and, for a start, moves on to the next script entry. Other calls return a
  // default Start that their caller ignores and leave the script where it is. A null gate is
  // recorded as 0 parties.
  Start note(const std::string& what, const std::shared_ptr<duver::SyncWriteGate>& gate) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what + "/" + std::to_string(gate ? gate->parties() : 0));
    if (what != "start") return {};
    const Start next = starts_ < script_.size() ? script_[starts_] : script_.back();
    ++starts_;
    return next;
  }

  const std::string mac_;
  const std::vector<Start> script_;
  LoopThread loop_{"fake-target"};
  mutable std::mutex mutex_;
  std::optional<std::int64_t> delay_;  // guarded by mutex_
  std::vector<std::string> calls_;
  std::size_t starts_ = 0;
};

// Short bounds for tests in which a wait is meant to run out; the remaining timings keep their
// defaults.
MultiStreamTimings quick() {
  MultiStreamTimings t;
  t.device_wait = 300ms;
  t.first_packet_timeout = 300ms;
  return t;
}

// Holds a MultiStream with everything it resolves against. The resolver captures this and looks
// the maps up at each call, so the fixture must stay at its address, and targets added after
// construction are found. multi is declared last, so the maps and the loop are built before it and
// destroyed after it.
struct MultiFixture {
  explicit MultiFixture(MultiStreamTimings timings = quick())
      : multi([this](const std::string& mac) -> TargetOrReason {
          // A refusal wins over a target of the same MAC. A MAC in neither map makes at() throw
          // std::out_of_range, so tests must add or refuse each one they name.
          if (const auto it = refused.find(mac); it != refused.end()) return it->second;
          return targets.at(mac);
        },
              timings) {}

  std::shared_ptr<FakeTarget> add(const std::string& mac, std::vector<FakeTarget::Start> script = {{}}) {
    auto target = std::make_shared<FakeTarget>(mac, std::move(script));
    targets[mac] = target;
    return target;
  }
  // Blocks the test thread until the main loop has finished the command; an exception from it
  // reaches the test, as the EXPECT_THROW checks rely on.
  WireRecord start(WireRecord cmd) { return run_blocking(main.loop(), multi.start(cmd)); }
  WireRecord stop(WireRecord cmd) { return run_blocking(main.loop(), multi.stop(cmd)); }

  LoopThread main{"RadioWorker main"};
  std::map<std::string, std::shared_ptr<FakeTarget>> targets;
  std::map<std::string, std::string> refused;
  MultiStream multi;
};

// The limit and attempts are records rather than numbers so that a test can send strings, null or
// arrays as well.
WireRecord start_cmd(std::vector<std::string> macs, WireRecord limit = 5, WireRecord attempts = 3) {
  return {{"type", "multi_start_notification"}, {"cmd_id", "m"}, {"device_macs", macs},
          {"max_delay_dispersion_ms", limit}, {"max_attempts", attempts}};
}

// Delays 10 and 15 differ by 5, which is not above 5; 10 and 16 differ by 6 and fail. The spread
// belongs to the group, so both devices get the same answer. A delay of 0 is a packet that came,
// not a missing one: 0 and 3 give a spread of 3. One attempt keeps the failing case from being
// repeated.
TEST(MultiStreamStart, SpreadAtTheLimitPassesOneAboveFailsAndMinusOneSwitchesTheCheckOff) {
  struct Case {
    const char* what;
    std::int64_t a, b;
    WireRecord limit;
    WireRecord expected_b;
  };
  const std::vector<Case> cases = {
      {"at the limit", 10, 15, 5, true},
      {"one above", 10, 16, 5, "first packet delay dispersion 6ms > 5ms"},
      {"check off", 10, 900, -1, true},
      {"float limit", 10, 15, 5.5, true},
      {"a first packet in its start's millisecond", 0, 3, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MultiFixture f;
    f.add("A", {{c.a}});
    f.add("B", {{c.b}});
    const WireRecord result = f.start(start_cmd({"A", "B"}, c.limit, 1));
    EXPECT_EQ(result["B"], c.expected_b);
    EXPECT_EQ(result["A"], c.expected_b);
    EXPECT_EQ(f.targets["A"]->calls().front(), "start/2");  // both through one gate of two
  }
}

// MAC3's single script entry has no packet and is repeated on the second attempt, so both fail.
// The two devices that did deliver are abandoned along with it and get the same reason.
TEST(MultiStreamStart, ADeviceWithoutFirstPacketFailsEveryAttemptAndAllAreStoppedAfterTheLast) {
  JournalCapture log;
  MultiStreamTimings timings;
  timings.device_wait = 1s;  // the first-packet time-out keeps its 2.0 s
  MultiFixture f(timings);
  auto one = f.add("MAC1");
  auto two = f.add("MAC2");
  auto three = f.add("MAC3", {{std::nullopt}});
  const WireRecord result = f.start(start_cmd({"MAC1", "MAC2", "MAC3"}, 5, 2));
  const WireRecord reason = "no first packet within 2.0s: ['MAC3']";
  EXPECT_EQ(result, (WireRecord{{"MAC1", reason}, {"MAC2", reason}, {"MAC3", reason}}));
  for (const auto& t : {one, two, three}) {
    // The count stays at 3 on the second round because each device's abandon succeeded and none
    // was left out.
    EXPECT_EQ(t->calls(), (std::vector<std::string>{"start/3", "abandon/3", "start/3", "abandon/3"})) << t->mac();
    EXPECT_FALSE(t->streaming());
  }
  EXPECT_EQ(log.count_containing("multi_start attempt 1 failed, restarting: no first packet within 2.0s: ['MAC3']"), 1u);
  EXPECT_EQ(log.count_containing("multi_start failed after 2 attempts: no first packet within 2.0s: ['MAC3']"), 1u);
}

// Delays 10, 10 and 40 spread over 30 ms, so the first attempt fails and all three are abandoned.
// B's abandon hangs past the 300 ms device_wait and B is left out. A and C then start through a
// gate of two, and their delays 10 and 12 pass the limit of 5.
TEST(MultiStreamStart, ADeviceWhoseStopFailsBetweenAttemptsIsExcludedFromLaterOnes) {
  MultiFixture f;
  auto a = f.add("A", {{10}, {10}});
  auto b = f.add("B", {{10}, {10}});
  auto c = f.add("C", {{40}, {12}});  // too late at first, in time on the second attempt
  b->stop_hangs = true;
  const WireRecord result = f.start(start_cmd({"A", "B", "C"}, 5, 3));
  EXPECT_EQ(result, (WireRecord{{"B", "stop failed during retry: Timeout"}, {"A", true}, {"C", true}}));
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"start/3", "abandon/3", "start/2"}));
  EXPECT_EQ(b->count("start"), 1);
  // A reason text is not true, so one excluded device makes the whole answer a failure even though
  // the others stream.
  EXPECT_FALSE(all_true(result));
}

// B's exception text is its own entry, while A, whose start went well, gets the reason for the
// whole attempt with B's text inside.
TEST(MultiStreamStart, AFailedStartIsReportedWithItsNoteAndTheOthersWithTheReason) {
  MultiFixture f(MultiStreamTimings{});  // nothing hangs: a loaded machine must not turn the failure into a time-out
  f.add("A", {{10}});
  f.add("B", {{10, true}});
  const WireRecord result = f.start(start_cmd({"A", "B"}, 5, 1));
  EXPECT_EQ(result["A"], "start failed: {'B': 'notify refused'}");
  EXPECT_EQ(result["B"], "notify refused");
}

// The delays 10 and 30 spread over 20 ms, above the limit of 5. With no attempt left the devices
// are still abandoned, once each.
TEST(MultiStreamStart, OneAttemptAllowedMeansOneStopOfAllAndNoRestartLine) {
  JournalCapture log;
  MultiFixture f;
  auto a = f.add("A", {{10}});
  auto b = f.add("B", {{30}});
  const WireRecord result = f.start(start_cmd({"A", "B"}, 5, 0));  // 0 counts as one
  EXPECT_EQ(result["A"], "first packet delay dispersion 20ms > 5ms");
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"start/2", "abandon/2"}));
  EXPECT_EQ(b->calls(), (std::vector<std::string>{"start/2", "abandon/2"}));
  EXPECT_EQ(log.count_containing("failed, restarting"), 0u);
  EXPECT_EQ(log.count_containing("multi_start attempt 1: delays={'A': 10, 'B': 30}, dispersion=20ms"), 1u);
}

// Numbers lose their fraction and are held between 1 and the largest int: 2.7 gives 2, -4 gives 1
// and 1e300 gives 2147483647. A string counts when it is a whole number, with blanks around it
// allowed; "2.5", "x" and null fall back to 3.
TEST(MultiStreamStart, AttemptsAsTheCommandGivesThem) {
  const std::vector<std::pair<WireRecord, int>> cases = {
      {0, 1}, {-4, 1}, {1, 1}, {2.7, 2}, {"x", 3}, {"2", 2}, {" 5 ", 5}, {"2.5", 3}, {nullptr, 3}, {1e300, 2147483647},
  };
  for (const auto& [value, attempts] : cases) EXPECT_EQ(MultiStream::attempts_of(value), attempts) << value.dump();
}

// Follows the parsed count through a real command: each failed attempt starts the device once
// more, so the starts equal the attempts.
TEST(MultiStreamStart, AttemptCountReachesTheDevices) {
  for (const auto& [value, starts] : std::vector<std::pair<WireRecord, int>>{{2.7, 2}, {"x", 3}, {"2", 2}, {0, 1}}) {
    MultiFixture f;
    auto a = f.add("A", {{std::nullopt}});  // never a first packet: every attempt fails
    f.start(start_cmd({"A"}, 5, value));
    EXPECT_EQ(a->count("start"), starts) << value.dump();
  }
}

// The stop of BUSY goes through a gate of one because only that device takes part in it; the start
// after it shares a gate of two with IDLE. Delays 10 and 12 are within the default limit of 5.
TEST(MultiStreamStart, StreamingDevicesAreStoppedThroughTheirOwnGateAndRestartedAfterTheIdleOnes) {
  MultiFixture f;
  auto busy = f.add("BUSY", {{10}});
  auto idle = f.add("IDLE", {{12}});
  busy->streaming_ = true;
  const WireRecord result = f.start(start_cmd({"BUSY", "IDLE"}));
  EXPECT_EQ(result, (WireRecord{{"IDLE", true}, {"BUSY", true}}));
  EXPECT_EQ(busy->calls(), (std::vector<std::string>{"stop/1", "start/2"}));
  EXPECT_EQ(idle->calls(), (std::vector<std::string>{"start/2"}));
}

// The limit is checked before the running stream is stopped, so a bad command leaves the device
// streaming. Unlike the attempts, a numeric string such as "5" is not accepted here.
TEST(MultiStreamStart, ALimitThatIsNoNumberFailsBeforeAnyDeviceIsTouched) {
  for (const WireRecord& limit : {WireRecord("5"), WireRecord(nullptr), WireRecord::array()}) {
    MultiFixture f;
    auto a = f.add("A");
    a->streaming_ = true;
    EXPECT_THROW(f.start(start_cmd({"A"}, limit)), std::invalid_argument) << limit.dump();
    EXPECT_TRUE(a->calls().empty());
    EXPECT_TRUE(a->streaming());
  }
}

TEST(MultiStreamStart, RefusalsDuplicatesAndAnEmptyList) {
  MultiFixture f;
  auto a = f.add("A");
  f.refused["X"] = "Not initialized";
  f.refused["Y"] = "Device not connected";
  // A repeated MAC is one device: one party of the gate, one entry.
  EXPECT_EQ(f.start(start_cmd({"X", "A", "A", "Y"})),
            (WireRecord{{"X", "Not initialized"}, {"Y", "Device not connected"}, {"A", true}}));
  EXPECT_EQ(a->calls(), std::vector<std::string>{"start/1"});

  // With every device refused there is nothing to start: the answer holds the refusals, and A,
  // which is not listed, keeps its single start.
  const WireRecord refused_only = f.start(start_cmd({"X", "Y"}));
  EXPECT_FALSE(all_true(refused_only));
  EXPECT_EQ(a->count("start"), 1);

  // A missing list and the value false both count as no devices and give an empty object, whereas
  // a string throws. all_true holds for an empty object, since no entry in it fails.
  EXPECT_EQ(f.start({{"type", "multi_start_notification"}}), WireRecord::object());
  EXPECT_EQ(f.start({{"type", "multi_start_notification"}, {"device_macs", false}}), WireRecord::object());
  EXPECT_TRUE(all_true(WireRecord::object()));
  EXPECT_THROW(f.start({{"type", "multi_start_notification"}, {"device_macs", "A"}}), std::invalid_argument);
}

// A device that is not streaming is answered true without a call, because it is already in the
// state asked for. The refused one gets its reason and does not hold up BUSY.
TEST(MultiStreamStop, OnlyStreamingDevicesAreStoppedAndEveryListedDeviceAnswered) {
  MultiFixture f;
  auto idle = f.add("IDLE");
  auto busy = f.add("BUSY");
  f.refused["GONE"] = "Not initialized";
  busy->streaming_ = true;
  const WireRecord result = f.stop({{"type", "multi_stop_notification"}, {"device_macs", {"IDLE", "GONE", "BUSY"}}});
  EXPECT_EQ(result, (WireRecord{{"IDLE", true}, {"GONE", "Not initialized"}, {"BUSY", true}}));
  EXPECT_TRUE(idle->calls().empty());
  EXPECT_EQ(busy->calls(), std::vector<std::string>{"stop/1"});
}

// Each stop ends in its own way: SLOW outlasts the 300 ms device_wait, BROKEN throws and its
// exception text becomes the entry, and FINE is unaffected by either.
TEST(MultiStreamStop, AStopThatTimesOutOrFailsIsThatDevicesEntry) {
  JournalCapture log;
  MultiFixture f;
  auto slow = f.add("SLOW");
  auto broken = f.add("BROKEN");
  auto fine = f.add("FINE");
  for (const auto& t : {slow, broken, fine}) t->streaming_ = true;
  slow->stop_hangs = true;
  broken->stop_fails = true;
  const WireRecord result =
      f.stop({{"type", "multi_stop_notification"}, {"device_macs", {"SLOW", "BROKEN", "FINE"}}});
  EXPECT_EQ(result, (WireRecord{{"SLOW", "Timeout"}, {"BROKEN", "link lost"}, {"FINE", true}}));
  EXPECT_EQ(log.count_containing("multi_stop_once timeout: SLOW"), 1u);
  EXPECT_EQ(log.count_containing("multi_stop_once failed: BROKEN"), 1u);
}

// Bounds so long that only the sender's deadline can end the waits within the test's bound.
MultiStreamTimings patient() {
  MultiStreamTimings t;
  t.device_wait = 1h;
  t.first_packet_timeout = 1h;
  return t;
}

// The deadline is an absolute steady-clock time in milliseconds, fixed when this is called, so
// time spent before the command runs counts against it.
WireRecord with_deadline(WireRecord cmd, std::chrono::milliseconds from_now) {
  cmd["deadline_ms"] = steady_ms(std::chrono::steady_clock::now() + from_now);
  return cmd;
}

// The first-packet bound is an hour, so the 1 s deadline ends the wait. It also rules out the
// second and third attempts, but the stream already started is still abandoned.
TEST(MultiStreamDeadline, PastTheSendersDeadlineAStartMakesNoFurtherAttemptAndStopsWhatItStarted) {
  MultiFixture f(patient());
  auto mute = f.add("MUTE", {{.delay_ms = std::nullopt}});  // its first packet never comes
  // Long enough for the start itself to complete on a loaded machine: the wait that ends is the first packet's.
  const WireRecord result = f.start(with_deadline(start_cmd({"MUTE"}, 5, 3), 1s));
  ASSERT_TRUE(result["MUTE"].is_string());
  EXPECT_TRUE(result["MUTE"].get<std::string>().starts_with("no first packet")) << result;
  EXPECT_EQ(mute->calls(), (std::vector<std::string>{"start/1", "abandon/1"}));  // one attempt of three
  EXPECT_FALSE(mute->streaming());
}

// With device_wait at an hour, the 3 s deadline is what turns SLOW's hang into "Timeout". FINE has
// ended its stop by then and keeps its true.
TEST(MultiStreamDeadline, PastTheSendersDeadlineAStopNoLongerWaitsForItsDevices) {
  MultiFixture f(patient());
  auto slow = f.add("SLOW");
  auto fine = f.add("FINE");
  for (const auto& t : {slow, fine}) t->streaming_ = true;
  slow->stop_hangs = true;
  const WireRecord stop{{"type", "multi_stop_notification"}, {"device_macs", {"SLOW", "FINE"}}};
  EXPECT_EQ(f.stop(with_deadline(stop, 3s)), (WireRecord{{"SLOW", "Timeout"}, {"FINE", true}}));
}

}  // namespace
}  // namespace sensor::test
