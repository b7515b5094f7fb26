// The steps a capture's records ask of its decoding, and the packets held ahead of a start's record.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sensor/decode_state/capture_steps.hpp"
#include "sensor/decode_state/start_hold.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor::test {
namespace {

namespace ts = trace_store;
constexpr std::uint64_t T0 = 1'700'000'000'000;

ts::BinRecord event(std::uint64_t t, std::string_view name) {
  return {ts::BIN_RECORD_EVENT, t, std::vector<std::uint8_t>(name.begin(), name.end())};
}
ts::BinRecord packet(std::uint64_t t) { return {ts::BIN_RECORD_DATA, t, {0x10, 0x01, 0x00, 0x01}}; }
ts::BinRecord header_at(std::uint64_t t) {
  return {ts::BIN_RECORD_HEADER, t, std::vector<std::uint8_t>(ts::HEADER_PAYLOAD_SIZE, 0)};
}
// A recording takes its first configuration ahead only of one that decodes.
ts::BinRecord config_at(std::uint64_t t) {
  const ts::ReplayConfig config{{"version", 1}, {"device_mac", "AA:BB:CC:DD:EE:FF"}, {"signal_frames", ts::ReplayConfig::array()}};
  return {ts::BIN_RECORD_CONFIG, t, ts::encode_bin_config(config)};
}
// A configuration record of the right size whose magic is not "BCFG".
ts::BinRecord undecodable_config_at(std::uint64_t t) {
  return {ts::BIN_RECORD_CONFIG, t, std::vector<std::uint8_t>(ts::BIN_CONFIG_STRUCT_SIZE, 0)};
}

// Every step of a capture, as "<kind> <stamp> <stream>", "abandoned" after a packet of a stream given up.
std::vector<std::string> steps_of(const std::vector<ts::BinRecord>& capture) {
  CaptureOutline outline;
  for (const auto& record : capture) outline.read(record);
  CaptureSteps steps(std::move(outline));
  std::vector<std::string> out;
  const auto take = [&] {
    while (auto step = steps.next()) {
      static constexpr const char* NAMES[] = {"packet", "recording", "start", "switch", "config", "config ahead"};
      out.push_back(fmt::format("{} {} {}{}", NAMES[static_cast<int>(step->kind)], step->record.ts_ms - T0, step->stream,
                                step->abandoned ? " abandoned" : ""));
    }
  };
  for (const auto& record : capture) {
    steps.read(record);
    take();
  }
  steps.end();
  take();
  return out;
}

// A capture whose steps are `steps`, as steps_of() writes them.
struct StepsCase {
  const char* what;
  std::vector<ts::BinRecord> capture;
  std::vector<std::string> steps;
};
void expect_steps(const std::vector<StepsCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(steps_of(c.capture), c.steps);
  }
}

// A capture of a synchronised start's given-up attempt and the attempt after it, each a recording of its own:
// the first packets of a stream, recorded before its start's record, come after the start; the packets after
// a stop's record are still its stream's; the attempt given up is marked in every packet of it.
TEST(CaptureSteps, RecordsAskForTheStepsOfTheLiveDecodingInItsOrder) {
  const ts::BinRecord header = header_at(T0 + 40);
  const ts::BinRecord config = config_at(T0);
  const ts::BinRecord switch_on{ts::BIN_RECORD_CMD_SEND, T0 + 60, {0x4F, 0x01, 0x00, 0x00, 0x00}};
  const ts::BinRecord precise{ts::BIN_RECORD_PRECISE_TS, T0 + 11, std::vector<std::uint8_t>(8, 0)};
  const std::vector<ts::BinRecord> capture{
      config,          event(T0 + 5, "stream_start"), packet(T0 + 10),
      precise,         event(T0 + 20, "stream_abandoned"),
      event(T0 + 30, "stream_stop"), packet(T0 + 31),
      header,          packet(T0 + 45), packet(T0 + 46), event(T0 + 50, "stream_start"), packet(T0 + 55),
      switch_on,       packet(T0 + 70),
      // A recording opened at a stream's start: its configuration is written once the start returned.
      header_at(T0 + 80), event(T0 + 85, "stream_start"), packet(T0 + 90), config_at(T0 + 95), packet(T0 + 100)};
  EXPECT_EQ(steps_of(capture), (std::vector<std::string>{
                                   "config 0 0",
                                   "start 5 1",
                                   "packet 10 1 abandoned",
                                   "packet 31 1 abandoned",
                                   "recording 40 1",
                                   "start 50 2",
                                   "packet 45 2",
                                   "packet 46 2",
                                   "packet 55 2",
                                   "switch 60 2",
                                   "packet 70 2",
                                   "recording 80 2",
                                   "config ahead 95 3",
                                   "start 85 3",
                                   "packet 90 3",
                                   "config 95 3",
                                   "packet 100 3",
                               }));
}

// A giving-up gives up the stream it follows, unless that stream had stopped: a stream given up is told before
// its stop, so the same event after a stop gives up none, and the stream the application got stays in. A link
// lost under a synchronised start ends the capture first, and the giving-up follows its disconnect: it gives
// up that stream, not the one a later recording of the capture begins after the link came back.
TEST(CaptureSteps, AGivingUpGivesUpTheStreamItFollowsUnlessItStopped) {
  const ts::BinRecord abandoned = event(T0 + 25, ts::BIN_EVENT_STREAM_ABANDONED);
  expect_steps({
      {"after its stop",
       {config_at(T0), event(T0 + 5, "stream_start"), packet(T0 + 10), event(T0 + 20, "stream_stop"), abandoned,
        event(T0 + 30, "stream_start"), packet(T0 + 35)},
       {"config 0 0", "start 5 1", "packet 10 1", "start 30 2", "packet 35 2"}},
      {"after its disconnect",
       {header_at(T0), config_at(T0 + 1), event(T0 + 5, "stream_start"), packet(T0 + 10), event(T0 + 20, "disconnect"),
        abandoned, header_at(T0 + 40), config_at(T0 + 41), event(T0 + 45, "stream_start"), packet(T0 + 50)},
       {"recording 0 0", "config 1 0", "start 5 1", "packet 10 1 abandoned", "recording 40 1", "config 41 1",
        "start 45 2", "packet 50 2"}},
  });
}

// A recording opened at a stream's start takes ahead of the stream its first configuration record that decodes:
// not one before it that does not (which takes nothing, and leaves the stream's first packets undecodable), nor
// a later one (which would decode them with what the stream changed to).
TEST(CaptureSteps, ARecordingTakesItsFirstConfigurationThatDecodesAhead) {
  expect_steps({
      {"a record that does not decode before it",
       {header_at(T0), undecodable_config_at(T0 + 2), event(T0 + 5, "stream_start"), packet(T0 + 10),
        config_at(T0 + 15), packet(T0 + 20)},
       {"recording 0 0", "config 2 0", "config ahead 15 1", "start 5 1", "packet 10 1", "config 15 1", "packet 20 1"}},
      {"another one after it",
       {header_at(T0), event(T0 + 5, "stream_start"), packet(T0 + 10), config_at(T0 + 15), packet(T0 + 20),
        config_at(T0 + 25), packet(T0 + 30)},
       {"recording 0 0", "config ahead 15 1", "start 5 1", "packet 10 1", "config 15 1", "packet 20 1", "config 25 1",
        "packet 30 1"}},
  });
}

// Pushes packets of the given stamps and sizes in order; after each push, the stamps of the packets that
// became due.
std::vector<std::vector<std::uint64_t>> due_after_each(StartHold& hold,
                                                      const std::vector<std::pair<std::uint64_t, std::size_t>>& pushed) {
  std::vector<std::vector<std::uint64_t>> due;
  for (const auto& [ts, size] : pushed) {
    hold.push({ts::BIN_RECORD_DATA, ts, std::vector<std::uint8_t>(size, 0)});
    due.emplace_back();
    while (auto packet = hold.take_due()) due.back().push_back(packet->ts_ms);
  }
  return due;
}

TEST(StartHold, APacketIsHeldWhileAStartsRecordCanStillFollowItAndNeverBeyondTheBounds) {
  using Due = std::vector<std::vector<std::uint64_t>>;
  constexpr std::uint64_t LAG = StartHold::START_RECORD_LAG_MS;
  constexpr std::uint64_t UNDATED = 0x5A00'0000'0000'0000 + T0;  // the top byte of T0 changed
  static_assert(!ts::stamp_is_date(UNDATED));
  {
    SCOPED_TRACE("stamps moving on: held until the newest is more than the lag later");
    StartHold hold;
    EXPECT_EQ(due_after_each(hold, {{T0, 4}, {T0 + 5, 4}, {T0 + LAG, 4}, {T0 + LAG + 6, 4}}),
              (Due{{}, {}, {}, {T0, T0 + 5}}));
    EXPECT_EQ(hold.size(), 2u);
  }
  {
    SCOPED_TRACE("the clock steps back by more than the lag: what came before is due at once");
    StartHold hold;
    EXPECT_EQ(due_after_each(hold, {{T0, 4}, {T0 + 1, 4}, {T0 - LAG - 2, 4}, {T0 - LAG - 1, 4}}),
              (Due{{}, {}, {T0, T0 + 1}, {}}));
  }
  {
    SCOPED_TRACE("stamps near zero, the last date and the largest stamp, which is none");
    StartHold hold;
    const std::uint64_t last_date = ts::DATED_STAMPS_END_MS - 1, top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(due_after_each(hold, {{0, 4}, {last_date, 4}, {top, 4}}), (Due{{}, {0}, {}}));
  }
  for (const std::uint64_t stamp : {T0, UNDATED}) {
    SCOPED_TRACE(stamp == T0 ? "one stamp for every packet: the packet bound"
                             : "no dated packet behind the one that is no date: held up to the packet bound");
    StartHold hold;
    std::vector<std::pair<std::uint64_t, std::size_t>> pushed(StartHold::MAX_PACKETS + 3, {stamp, 4});
    const Due due = due_after_each(hold, pushed);
    EXPECT_EQ(due[StartHold::MAX_PACKETS - 1], std::vector<std::uint64_t>{});
    EXPECT_EQ(due[StartHold::MAX_PACKETS], std::vector<std::uint64_t>{stamp});
    EXPECT_EQ(hold.size(), StartHold::MAX_PACKETS);
  }
  {
    SCOPED_TRACE("large packets: the byte bound");
    StartHold hold;
    const std::size_t quarter = StartHold::MAX_BYTES / 4;
    EXPECT_EQ(due_after_each(hold, {{T0, quarter}, {T0 + 1, quarter}, {T0 + 2, quarter}, {T0 + 3, quarter}, {T0 + 4, 1}}),
              (Due{{}, {}, {}, {}, {T0}}));
  }
  {
    SCOPED_TRACE("a stamp that is no date moves nothing, and such a packet goes with the first dated one behind it");
    StartHold hold;
    EXPECT_EQ(due_after_each(hold, {{UNDATED, 4}, {T0, 4}, {UNDATED + 20, 4}, {T0 + 5, 4}, {T0 + LAG + 6, 4}}),
              (Due{{}, {}, {}, {}, {UNDATED, T0, UNDATED + 20, T0 + 5}}));
    EXPECT_EQ(hold.size(), 1u);
  }
  {
    SCOPED_TRACE("take hands over the oldest, due or not");
    StartHold hold;
    hold.push({ts::BIN_RECORD_DATA, T0 + 1, {}});
    hold.push({ts::BIN_RECORD_DATA, T0, {}});
    EXPECT_EQ(hold.take()->ts_ms, T0 + 1);
    EXPECT_EQ(hold.take()->ts_ms, T0);
    EXPECT_FALSE(hold.take());
  }
}

}  // namespace
}  // namespace sensor::test
