// Stream start and stop around the sensor-side switch, and the stream time base.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "duver/sync_write_gate.hpp"
#include "tests/decode_state/data_ctx_fixture.hpp"
#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/decode_state/decode_fixtures.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {
namespace {

using Calls = std::vector<std::string>;

struct StreamFixture : DataCtxFixture {
  using DataCtxFixture::DataCtxFixture;
  bool start(std::shared_ptr<duver::SyncWriteGate> gate = {}) {
    return run_blocking(link->command_loop(), ctx->start_streaming(std::move(gate)));
  }
  bool stop() { return run_blocking(link->command_loop(), ctx->stop_streaming()); }
  bool abandon() { return run_blocking(link->command_loop(), ctx->abandon_streaming()); }
  std::vector<std::string> events() {
    std::lock_guard lock(link->mutex);
    return link->events;
  }
  std::size_t finalized() {
    std::lock_guard lock(link->mutex);
    return link->finalized.size();
  }
  std::size_t configs() {
    std::lock_guard lock(link->mutex);
    return link->configs.size();
  }
};

TEST(DecodeStateStreams, StartAndStopTakeTheirShortcuts) {
  StreamFixture f;
  f.streaming(true);
  EXPECT_TRUE(f.start());
  EXPECT_TRUE(f.stream->calls().empty());
  f.streaming(false);
  EXPECT_TRUE(f.stop());
  EXPECT_TRUE(f.stream->calls().empty());
  EXPECT_EQ(f.finalized(), 0u);
}

TEST(DecodeStateStreams, StartResetsTheStreamAndPassesMaskAndGateThrough) {
  StreamFixture f;
  f.fill_raw(3);
  f.ctx->set_notify_data_flag(0x00470000);
  f.ctx->_half_dead_disconnecting = true;
  const auto gate = std::make_shared<duver::SyncWriteGate>(2);
  EXPECT_TRUE(f.start(gate));
  EXPECT_EQ(f.stream->calls(), (Calls{"start"}));
  EXPECT_EQ(f.stream->last_subscription.load(), 0x00470000u);
  EXPECT_EQ(f.stream->last_gate, gate);
  EXPECT_EQ(f.raw->size(), 0u);
  EXPECT_FALSE(f.ctx->_half_dead_disconnecting.load());
  EXPECT_TRUE(f.ctx->isDataTransfering());
  EXPECT_EQ(f.configs(), 0u);  // not initialised: no configuration record
}

TEST(DecodeStateStreams, ConfigurationRecordFollowsTheStartOfAnInitialisedContext) {
  StreamFixture f;
  f.run(f.ctx->load_replay_config(ReplayConfig{{"device_info", {{"DeviceName", "Sim"}}}}));  // initialised, streaming
  EXPECT_TRUE(f.stop());
  EXPECT_TRUE(f.start());
  ASSERT_EQ(f.configs(), 1u);
  std::lock_guard lock(f.link->mutex);
  EXPECT_EQ(f.link->configs[0]["device_name"], "Sim");
}

TEST(DecodeStateStreams, FailedStartLeavesTheStreamOff) {
  StreamFixture f;
  f.ctx->set_data_log(true, "/exports/a.bin");
  f.stream->start_fails = true;
  EXPECT_THROW(f.start(), std::runtime_error);
  EXPECT_FALSE(f.ctx->isDataTransfering());
  EXPECT_EQ(f.link->finalized, (std::vector<std::string>{"<none>"}));  // the capture it recorded in, not exported
  EXPECT_TRUE(f.stop());  // refused by the sensor: nothing to switch off
  f.stream->start_fails = false;
  EXPECT_TRUE(f.start());  // sent again, not short-cut
  EXPECT_EQ(f.stream->calls(), (Calls{"start", "start"}));
}

// A start refused after a failed stop: the capture holds the stream the stop left on, which the application
// was given, and is exported as that stream's end; that stream may still run, so the next stop switches it off.
TEST(DecodeStateStreams, AStartRefusedAfterAFailedStopExportsTheStreamBeforeItAndLeavesItsSwitchOffToTheNextStop) {
  StreamFixture f;
  f.ctx->set_data_log(true, "/exports/a.bin");
  f.streaming(true);
  f.stream->stop_fails = true;
  EXPECT_THROW(f.stop(), StreamStopError);
  f.stream->stop_fails = false;
  f.stream->start_fails = true;
  EXPECT_THROW(f.start(), std::runtime_error);
  EXPECT_FALSE(f.ctx->isDataTransfering());
  EXPECT_EQ(f.link->finalized, (std::vector<std::string>{"/exports/a.bin"}));
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.stream->calls(), (Calls{"stop", "start", "stop"}));
  EXPECT_EQ(f.link->finalized.size(), 1u);  // that stop ends no capture: none is open
}

// A stop that fails leaves the stream on, as the handle still counts it, and its capture open: the next
// stop sends the stop again, and so does the next start (the sensor may have stopped or not). The stream goes
// on in the open capture until a stop succeeds.
TEST(DecodeStateStreams, FailedStopLeavesTheStreamOnAndItsCaptureOpen) {
  for (const bool then_start : {false, true}) {
    SCOPED_TRACE(then_start ? "then a start" : "then a stop");
    StreamFixture f;
    f.streaming(true);
    f.stream->stop_fails = true;
    try {
      f.stop();
      ADD_FAILURE() << "stop succeeded";
    } catch (const StreamStopError& e) {
      EXPECT_STREQ(e.what(), "Stop stream Unknown fail: link lost");
    }
    EXPECT_TRUE(f.ctx->isDataTransfering());
    f.stream->stop_fails = false;
    if (then_start) {
      EXPECT_TRUE(f.start());
      EXPECT_TRUE(f.ctx->isDataTransfering());
    }
    EXPECT_EQ(f.finalized(), 0u);
    EXPECT_TRUE(f.stop());
    EXPECT_FALSE(f.ctx->isDataTransfering());
    EXPECT_EQ(f.finalized(), 1u);
    EXPECT_EQ(f.stream->calls(), then_start ? (Calls{"stop", "start", "stop"}) : (Calls{"stop", "stop"}));
  }
}

TEST(DecodeStateStreams, StopWaitsForTheDrainWithinItsLimit) {
  JournalCapture journal;
  StreamFixture f;
  f.streaming(true);
  f.fill_raw(5);  // no parse loop runs: the queue never drains
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(journal.count_containing("stop_streaming: raw buffer drain timed out, 5 packet(s) left"), 1u);
  EXPECT_EQ(f.finalized(), 1u);

  // A closed parse loop is not waited for.
  f.ctx->state()._is_running = false;
  f.streaming(true);
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(journal.count_containing("drain timed out"), 1u);
}

// However long its bound, the drain ends as soon as the parse loop has taken the last packet, or the
// context closes.
TEST(DecodeStateStreams, StopDrainEndsOnceTheQueueEmptiesOrTheContextCloses) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "emptying");
    JournalCapture journal;
    StreamFixture f(true, "C0:FF:EE:00:00:01", std::chrono::milliseconds(60s));
    f.streaming(true);
    f.fill_raw(5);
    auto stopped = std::async(std::launch::async, [&] { return f.stop(); });
    ASSERT_TRUE(eventually([&] { return f.stream->calls() == Calls{"stop"}; }));
    if (closing) {
      f.ctx->close();
    } else {
      while (f.raw->try_pop()) std::this_thread::sleep_for(2ms);  // a slow parse loop
    }
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(journal.count_containing("drain timed out"), 0u);
  }
}

// A stop keeps the stream on until its drain ends: a start in that window waits for the stop and then
// really starts, or gives up once its wait has lasted its bound.
TEST(DecodeStateStreams, StartDuringAStopWaitsForItThenStarts) {
  StreamFixture f(true, "C0:FF:EE:00:00:01", std::chrono::milliseconds(60s));
  f.streaming(true);
  f.fill_raw(5);  // no parse loop runs: the stop's drain lasts until the test takes the packets
  auto stopped = std::async(std::launch::async, [&] { return f.stop(); });
  ASSERT_TRUE(eventually([&] { return f.stream->calls() == Calls{"stop"}; }));
  auto started = std::async(std::launch::async, [&] { return f.start(); });
  ASSERT_TRUE(eventually([&] { return f.ctx->user_stream_commands() == 2; }));  // the start has come
  while (f.raw->try_pop()) {
  }
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(started.get());
  EXPECT_EQ(f.stream->calls(), (Calls{"stop", "start"}));
  EXPECT_TRUE(f.ctx->isDataTransfering());
}

TEST(DecodeStateStreams, StartGivesUpOnAStopThatOutlastsItsWait) {
  StreamFixture f(true, "C0:FF:EE:00:00:01", std::chrono::milliseconds(60s), 50ms);
  f.streaming(true);
  f.fill_raw(5);
  auto stopped = std::async(std::launch::async, [&] { return f.stop(); });
  ASSERT_TRUE(eventually([&] { return f.stream->calls() == Calls{"stop"}; }));
  try {
    f.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Start stream Unknown fail: the stream's stop did not end within 50 ms");
  }
  while (f.raw->try_pop()) {
  }
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(f.stream->calls(), (Calls{"stop"}));
  EXPECT_FALSE(f.ctx->isDataTransfering());
}

// The universal stream carries the sensor's command answers too. While a start holds the stream's data for
// its first packet (none comes until the test advances the sensor), the start's own subscription answer and
// a battery read get through within their reply bound, with data kinds switched on or all off, and the link
// answers its liveness probe.
TEST(DecodeStateStreams, UniversalStreamAnswersPassWhileTheFirstPacketIsAwaited) {
  for (const bool all_off : {false, true}) {
    SCOPED_TRACE(all_off ? "every data kind off" : "data kinds on");
    SimDeviceOptions o;
    o.reply_bound = 5s;
    o.first_packet_wait = 60s;  // the hold lasts past every reply bound
    SimDevice d("rfstar", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(16)));
    if (all_off) {
      SwitchMap switches = *d.ctx->notify_map();
      for (auto& [key, value] : switches.items()) value = "OFF";
      d.ctx->set_notify_map(std::move(switches));
      d.ctx->_buildNotifyDataFlag();
      ASSERT_EQ(d.ctx->notifyDataFlag(), 0u);
    }
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    EXPECT_TRUE(d.ctx->state().first_delay.holding());
    EXPECT_EQ(d.on_command(d.kavrin->get_battery_level()), d.profile.battery);
    run_blocking(d.protocol.loop(), d.ctx->_liveness_probe());
    EXPECT_EQ(d.ctx->_liveness_probe_failures.load(), 0);
    EXPECT_FALSE(d.ctx->_half_dead_disconnecting.load());
    EXPECT_EQ(d.delivered_count(), 0u);
  }
}

// Held, a universal stream is read up to its first data frame: the answers before that frame are routed;
// the frame, what follows it and the notifications after it wait, in order, until the delay comes.
TEST(DecodeStateStreams, HeldUniversalStreamIsReadUpToItsFirstDataFrame) {
  std::vector<Bytes> answers;
  DecodePipeline pipeline("AA:BB", true,
                          [&](std::span<const std::uint8_t> a) { answers.emplace_back(a.begin(), a.end()); });
  pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  std::vector<std::pair<std::int64_t, std::int64_t>> delivered;  // first sample and delay of each frame
  pipeline.set_data_callback(
      [&](FrameList& frames) {
        for (const auto& f : frames) delivered.emplace_back(f->channelSamples().at(0).at(0)._rawData, f->_delay);
      },
      ParsedForm::frames);
  auto& st = pipeline.state();
  st._is_data_transfering = true;
  st.first_delay.begin();
  const auto eeg = [](int index) { return universal_frame(0x55, {16, static_cast<std::uint8_t>(index), 0, 7}); };
  const Bytes battery_answer{0x00, 0x14, 90};
  RawQueue raw(8);
  raw.try_push(join({universal_frame(0xAA, {0x00, 0x4F}), eeg(1), universal_frame(0xAA, battery_answer)}));
  raw.try_push(eeg(2));
  while (pipeline.step(raw)) {
  }
  EXPECT_EQ(answers, std::vector<Bytes>{Bytes({0x00, 0x4F})});
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(raw.size(), 1u);

  EXPECT_TRUE(st.first_delay.note(25, st._stream_first_delay_ms, st.first_delay_known));
  while (pipeline.step(raw)) {
  }
  EXPECT_EQ(answers, (std::vector<Bytes>{Bytes({0x00, 0x4F}), battery_answer}));
  EXPECT_EQ(delivered, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 25}, {7, 25}}));
}

TEST(DecodeStateStreams, UniversalStartWithoutASubscriptionAnswerFails) {
  SimDeviceOptions o;
  o.faults.replies[0x4F] = sim::ReplyFault{sim::ReplyMode::missing, {}, -1};
  o.reply_bound = 1s;  // the init's replies keep it on a loaded machine; only the missing one waits it out
  SimDevice d("rfstar", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  EXPECT_THROW(d.on_command(d.ctx->start_streaming()), kavrin::MissingDataError);
  EXPECT_FALSE(d.ctx->isDataTransfering());
}

// The files in the private capture directory under `root`.
std::vector<std::filesystem::path> captures_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(kavrin::private_capture_dir(root), ignored))
    files.push_back(entry.path());
  return files;
}

// A start whose switch goes unanswered, on the universal stream (the subscription write) and on the other
// family (the data notifications), the switch made by the sensor or lost on its way, while the sensor's clock
// runs. The start fails, and what the sensor streams from then on is neither delivered nor recorded: the
// capture it recorded in is gone, and its frames are dropped whole, so the answers among them get through.
// The next stop sends the switch-off and answers true once it is answered; a start sends it first when no
// stop came. The stream after it begins afresh: its first sample is the sensor's first.
struct UnansweredStart {
  const char* profile;
  sim::StreamKind stream;
  NotifyKind kind;
  sim::ReplyMode mode;
  bool stop_between;  // a stop comes between the refused start and the next
};
void PrintTo(const UnansweredStart& c, std::ostream* os) {
  *os << fmt::format("{}, {}, {}", c.profile, unanswered_name(c.mode),
                     c.stop_between ? "then a stop and a start" : "then a start");
}
std::vector<UnansweredStart> unanswered_starts() {
  std::vector<UnansweredStart> cases;
  for (const auto& [profile, stream, kind] : {std::tuple{"rfstar", sim::StreamKind::eeg, NotifyKind::NTF_EEG},
                                              std::tuple{"qrv-emg", sim::StreamKind::emg, NotifyKind::NTF_EMG}})
    for (const auto mode : UNANSWERED)
      for (const bool stop_between : {true, false}) cases.push_back({profile, stream, kind, mode, stop_between});
  return cases;
}

class StartTheSensorDidNotAnswer : public ::testing::TestWithParam<UnansweredStart> {};

TEST_P(StartTheSensorDidNotAnswer, LeavesNothingOfItsStreamAndIsSwitchedOffBeforeTheNext) {
  const UnansweredStart& c = GetParam();
  ScratchDir dir{"unseen_stream"};
  SimDeviceOptions o;
  o.reply_bound = 1s;  // the init's replies keep it on a loaded machine
  // Each switch answered waits behind the stream's data; each one unanswered waits it out.
  o.switch_reply_bound = 5s;
  o.link_bound = 5s;
  o.capture.temp_root = dir.path();
  // The refused stream fills it while its start waits: what recovery sets aside must not reach the next stream.
  o.raw_capacity = 256;
  SimDevice d(c.profile, o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  sim::Faults faults;
  if (d.profile.family == sim::ChipFamily::RFSTAR)
    faults.replies[0x4F] = sim::ReplyFault{c.mode, {}, 1};
  else
    faults.notify_switch = sim::ReplyFault{c.mode, {}, 1};
  d.sensor->set_faults(faults);
  const auto period = d.sensor->layout(c.stream).packet_period();
  // Runs `command` while the sensor's clock runs, as it does for a sensor of its own.
  const auto while_streaming = [&](auto command) {
    std::atomic<bool> done{false};
    auto clock = std::async(std::launch::async, [&] {
      while (!done.load()) {
        d.sensor->advance(period * 4);
        std::this_thread::sleep_for(10ms);
      }
    });
    struct Stop {
      std::atomic<bool>& done;
      ~Stop() { done = true; }
    } const stop{done};
    return command();
  };

  EXPECT_ANY_THROW(while_streaming([&] { return d.on_command(d.ctx->start_streaming()); }));
  EXPECT_FALSE(d.ctx->isDataTransfering());
  EXPECT_EQ(d.sensor->streaming(), c.mode == sim::ReplyMode::missing);
  EXPECT_EQ(d.kavrin->capture_path(), std::nullopt);
  EXPECT_TRUE(captures_under(dir.path()).empty());
  ASSERT_TRUE(d.decoded_all_sent());
  const std::size_t before = d.delivered_count();  // the start's own, which a handle drops with it
  d.sensor->advance(period * 8);
  ASSERT_TRUE(d.decoded_all_sent());
  EXPECT_EQ(d.delivered_count(), before);

  if (c.stop_between) {
    EXPECT_TRUE(while_streaming([&] { return d.on_command(d.ctx->stop_streaming()); }));
    EXPECT_FALSE(d.sensor->streaming());
    EXPECT_TRUE(d.on_command(d.ctx->stop_streaming()));  // nothing left to switch off
  }
  ASSERT_TRUE(while_streaming([&] { return d.on_command(d.ctx->start_streaming()); }));
  EXPECT_TRUE(d.sensor->streaming());
  d.sensor->advance(period * 40);
  const auto first_sample = [&]() -> std::optional<Sample> {
    const auto frames = d.delivered();
    for (std::size_t i = before; i < frames.size(); ++i)
      if (frames[i]->_notifyKind == c.kind && !frames[i]->channelSamples().empty() &&
          !frames[i]->channelSamples()[0].empty())
        return frames[i]->channelSamples()[0][0];
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return first_sample().has_value(); }));
  const auto enc = d.sensor->layout(c.stream).enc;
  EXPECT_EQ(first_sample()->_rawData, d.sensor->source().value(c.stream, 0, 0, enc).raw);
  EXPECT_EQ(captures_under(dir.path()).size(), 1u);  // the new stream's own
  EXPECT_TRUE(d.on_command(d.ctx->stop_streaming()));
}

INSTANTIATE_TEST_SUITE_P(DecodeStateStreams, StartTheSensorDidNotAnswer, ::testing::ValuesIn(unanswered_starts()));

// Whatever refuses a start, the capture it opened or recorded in (the connection's first) is deleted at once:
// none is left in the private directory, also after the context was closed as a lost link's clean-up does.
TEST(DecodeStateStreams, ARefusedStartLeavesNoCaptureBehind) {
  struct Refusal {
    const char* what;
    const char* profile;
    std::function<void(SimDevice&)> before;
    bool restart = false;  // the context's own start, as a parameter change's restart sends it
  };
  const Refusal refusals[] = {
      {"the sensor refuses its data notifications", "qrv-emg",
       [](SimDevice& d) {
         sim::Faults refuse;
         refuse.refuse_notify = true;
         d.sensor->set_faults(refuse);
       }},
      {"a universal stream's link is down", "rfstar", [](SimDevice& d) { d.sensor->drop_link(); }},
      {"a link of the other family is down", "qrv-emg", [](SimDevice& d) { d.sensor->drop_link(); }},
      {"a restart's start on a link that is down", "rfstar", [](SimDevice& d) { d.sensor->drop_link(); }, true},
      {"a later stream's start, in a capture of its own, on a link that is down", "qrv-emg",
       [](SimDevice& d) {
         ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
         ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
         d.sensor->drop_link();
       }},
      {"the connection was closed", "rfstar", [](SimDevice& d) { d.ctx->close(); }},
      {"the connection of the other family was closed", "qrv-emg", [](SimDevice& d) { d.ctx->close(); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    ScratchDir dir{"refused_start"};
    SimDeviceOptions o;
    o.reply_bound = 1s;
    o.capture.temp_root = dir.path();
    SimDevice d(refusal.profile, o);
    ASSERT_TRUE(d.on_command(d.ctx->init(16)));
    ASSERT_EQ(captures_under(dir.path()).size(), 1u);  // the connection's
    refusal.before(d);
    if (refusal.restart) {
      EXPECT_ANY_THROW(d.on_command(d.ctx->start_after_restart(d.ctx->user_stream_commands())));
    } else {
      EXPECT_ANY_THROW(d.on_command(d.ctx->start_streaming()));
    }
    EXPECT_FALSE(d.ctx->isDataTransfering());
    EXPECT_EQ(captures_under(dir.path()), std::vector<std::filesystem::path>{});
  }
}

// A universal stream's switch finds its answer behind the stream's data, which a loaded machine may hold up:
// its start and stop wait for that answer beyond an ordinary command's bound. Each switch's answer is held
// here (the parse loop, which routes it, is stopped) until a battery read asked while the switch awaits its
// answer has given up.
TEST(DecodeStateStreams, UniversalStartAndStopOutwaitAnOrdinaryCommandsBound) {
  SimDeviceOptions o;
  o.reply_bound = 1s;          // the init's replies keep it on a loaded machine
  o.switch_reply_bound = 60s;  // not reached: the answer comes as soon as the test lets it
  SimDevice d("rfstar", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  // Recorded in the protocol loop's turn that begins the write's wait for its answer.
  const auto subscription_writes = [&] {
    d.kavrin->capture().flush();
    std::size_t n = 0;
    auto records = trace_store::iter_bin_records(d.kavrin->capture_path().value());
    while (const auto record = records.next())
      if (record->record_type == trace_store::BIN_RECORD_CMD_SEND && record->payload.at(0) == 0x4F) ++n;
    return n;
  };
  const auto answered_past_the_ordinary_bound = [&](auto command) {
    const auto written = subscription_writes();
    d.stop_parse_loop();
    auto switched = std::async(std::launch::async, [&] { return d.on_command(command()); });
    EXPECT_TRUE(eventually([&] { return subscription_writes() > written; }));
    EXPECT_THROW(d.on_command(d.kavrin->get_battery_level()), kavrin::ResponseTimeoutError);
    d.start_parse_loop();
    return switched.get();
  };
  EXPECT_TRUE(answered_past_the_ordinary_bound([&] { return d.ctx->start_streaming(); }));
  EXPECT_TRUE(d.sensor->streaming());
  EXPECT_TRUE(answered_past_the_ordinary_bound([&] { return d.ctx->stop_streaming(); }));
  EXPECT_FALSE(d.sensor->streaming());
  EXPECT_FALSE(d.ctx->isDataTransfering());
}

// The empty subscription of a universal stream's stop goes unanswered: lost on its way (the sensor streams
// on) or only its answer lost (the sensor stopped). The stop fails and the stream stays counted on with its
// capture open; the stop tried again writes the empty subscription again and answers as the sensor does,
// and a start after it opens a capture again.
TEST(DecodeStateStreams, UniversalStopWithoutASubscriptionAnswerFailsAndIsSentAgain) {
  for (const auto mode : UNANSWERED) {
    SCOPED_TRACE(unanswered_name(mode));
    SimDeviceOptions o;
    o.reply_bound = 1s;
    SimDevice d("rfstar", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(16)));
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    const auto capture = d.kavrin->capture_path();
    ASSERT_TRUE(capture);
    d.leave_next_unanswered(0x4F, mode);
    const auto empty_subscriptions = [&] {
      const auto sent = d.new_commands();
      return std::count(sent.begin(), sent.end(), hex({0x4F, 0, 0, 0, 0}));
    };
    try {
      d.on_command(d.ctx->stop_streaming());
      ADD_FAILURE() << "stop succeeded";
    } catch (const StreamStopError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Stop stream " + d.profile.name +
                    " fail: the sensor did not answer the subscription write (SET_DATA_NOTIF_SWITCH)");
    }
    EXPECT_EQ(d.sensor->streaming(), mode == sim::ReplyMode::lost);
    EXPECT_TRUE(d.ctx->isDataTransfering());
    EXPECT_EQ(d.kavrin->capture_path(), capture);

    EXPECT_TRUE(d.on_command(d.ctx->stop_streaming()));
    EXPECT_EQ(empty_subscriptions(), 2);
    EXPECT_FALSE(d.sensor->streaming());
    EXPECT_FALSE(d.ctx->isDataTransfering());
    EXPECT_EQ(d.kavrin->capture_path(), std::nullopt);

    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    EXPECT_TRUE(d.sensor->streaming());
    EXPECT_TRUE(d.kavrin->capture_path());
  }
}

// A first packet that has not come within its bound: the stream's data is decoded without the delay, which
// then stays unreported, so every batch of the stream has the same time base.
TEST(DecodeStateStreams, FirstPacketLaterThanItsBoundLeavesTheDelayUnreported) {
  SimDeviceOptions o;
  o.first_packet_wait = 50ms;
  SimDevice d("rfstar", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  ASSERT_TRUE(eventually([&] { return !d.ctx->state().first_delay.holding(); }));
  const auto layout = d.sensor->layout(sim::StreamKind::eeg);
  d.sensor->advance(layout.packet_period() * 20);
  ASSERT_TRUE(eventually([&] { return d.delivered_count() > 0; }));
  for (const auto& frame : d.delivered()) EXPECT_EQ(frame->_delay, 0);
  EXPECT_EQ(d.ctx->state()._stream_first_delay_ms.load(), 0);
}

TEST(DecodeStateTimeBase, AbsoluteTimesFromAnchorDelayAndIndex) {
  DataCtxFixture f;
  FrameConfig frame;
  frame._sampleRate = 250;
  EXPECT_EQ(f.ctx->_abs_ts(frame, 500), 0.0);  // no stream yet

  f.ctx->_note_stream_start_ts(1000, 1000);
  f.ctx->_note_first_packet_delay(25);
  EXPECT_DOUBLE_EQ(f.ctx->_abs_ts(frame, 500), 3.025);
  FrameConfig no_rate;
  EXPECT_EQ(f.ctx->_abs_ts(no_rate, 500), 0.0);

  // A new start forgets the previous delay until its own first packet.
  f.ctx->_note_stream_start_ts(2000, 2000);
  EXPECT_EQ(f.ctx->state()._stream_first_delay_ms.load(), 0);
  EXPECT_DOUBLE_EQ(f.ctx->_abs_ts(frame, 500), 4.0);
}

TEST(DecodeStateTimeBase, MissingAnchorAndWrappedDelayCountAsNotReported) {
  DataCtxFixture f;
  FrameConfig frame;
  frame._sampleRate = 250;
  f.ctx->_note_stream_start_ts(123456);
  EXPECT_EQ(f.ctx->state()._stream_start_ts_ms.load(), 123456);
  EXPECT_EQ(f.ctx->_abs_ts(frame, 500), 0.0);  // not January 1970

  f.ctx->_note_stream_start_ts(1000, 1000);
  f.ctx->_note_first_packet_delay(0xFFFFFFF6);  // the packet came 10 ms before the mark
  EXPECT_EQ(f.ctx->state()._stream_first_delay_ms.load(), 0);
  EXPECT_DOUBLE_EQ(f.ctx->_abs_ts(frame, 500), 3.0);
}

// However long its bound, the drain ends when the last packet is taken between the stop's look at the
// queue and its wait: here the look waits behind a held data loop, and the stop's return from it behind a
// held command loop, while the packets are taken.
TEST(DecodeStateStreams, StopDrainEndsWhenTheLastPacketIsTakenBetweenItsLookAndItsWait) {
  StreamFixture f(true, "C0:FF:EE:00:00:01", std::chrono::milliseconds(60s));
  f.streaming(true);
  f.fill_raw(5);
  std::future<bool> stopped;  // waited for after the loops are let go
  std::promise<void> data_free, command_held, command_free, looked;
  f.stream->during_stop = [&, data = data_free.get_future().share(),
                           command = command_free.get_future().share()]() -> asio::awaitable<void> {
    f.data.loop().post([data] { data.wait(); });
    f.link->command_loop().post([&command_held, command] {
      command_held.set_value();
      command.wait();
    });
    co_return;
  };
  stopped = std::async(std::launch::async, [&] { return f.stop(); });
  ASSERT_EQ(command_held.get_future().wait_for(20s), std::future_status::ready);
  f.data.loop().post([&] { looked.set_value(); });  // runs after the look
  data_free.set_value();
  ASSERT_EQ(looked.get_future().wait_for(20s), std::future_status::ready);
  while (f.raw->try_pop()) {
  }
  command_free.set_value();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

// A stream a synchronised start gave up says so in its capture before its stop is sent, so that the packets
// the stop drains are after it too; a plain stop says nothing, and neither does one of a stream that is off.
TEST(DecodeStateStreams, AStreamGivenUpSaysSoInItsCaptureBeforeItsStop) {
  const struct {
    const char* name;
    bool streaming, given_up;
    Calls sent;
    std::vector<std::string> events;
  } cases[] = {
      {"given up", true, true, {"stop"}, {"stream_abandoned"}},
      {"stopped", true, false, {"stop"}, {}},
      {"given up while off", false, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.streaming(c.streaming);
    std::vector<std::string> at_stop;
    f.stream->during_stop = [&]() -> asio::awaitable<void> {
      at_stop = f.events();
      co_return;
    };
    EXPECT_TRUE(c.given_up ? f.abandon() : f.stop());
    EXPECT_EQ(f.stream->calls(), c.sent);
    EXPECT_EQ(at_stop, c.events);
    EXPECT_EQ(f.events(), c.events);
    EXPECT_FALSE(f.ctx->isDataTransfering());
  }
}

// A context decoding concatenated EEG frames (kind 16, index little-endian, one 16-bit sample) in batches of
// `batch` samples, its parse loop collecting each sample's value and each batch's size.
struct EegStream : StreamFixture {
  explicit EegStream(int batch_samples = 1) {
    const ReplayConfig eeg{{"type_index", 0},          {"notify_kind", 16},      {"sample_rate", 500.0},
                           {"channel_count", 1},       {"package_sample_count", 1},
                           {"min_package_sample_count", batch_samples},                  {"package_index_length", 2},
                           {"resolution_bits", 16},    {"resolution_signed", 1}, {"channel_mask", 1},
                           {"k", 1.0}};
    run(ctx->load_replay_config(ReplayConfig{{"device_mac", "C0:FF:EE:00:00:01"},
                                             {"notify_data_flag", 0x80000000u},  // concatenated frames
                                             {"signal_frames", {eeg}}}));
    streaming(true);
    parse_loop = data.loop().spawn(ctx->run_parse_loop([this](FrameList& batch) {
      std::lock_guard lock(mutex);
      for (const auto& frame : batch) {
        const auto& samples = frame->channelSamples().at(0);
        for (const auto& sample : samples) values.push_back(sample._data);
        sizes.push_back(samples.size());
        delays.push_back(frame->_delay);
      }
    }), {});
  }
  ~EegStream() {
    ctx->close();
    EXPECT_TRUE(eventually([&] { return parse_loop.done(); }));
  }
  std::vector<double> delivered() {
    std::lock_guard lock(mutex);
    return values;
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mutex);
    return sizes;
  }
  std::vector<std::int64_t> batch_delays() {
    std::lock_guard lock(mutex);
    return delays;
  }
  static Bytes packet(std::uint8_t index, std::uint8_t value) { return concat_frame({16, index, 0, value, 0}); }

  std::mutex mutex;
  std::vector<double> values;
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> delays;  // each batch's first-packet delay
  TaskHandle parse_loop;
};

// The end of a stream, by its stop or a lost link, hands out the samples gathered toward a batch that is not
// full yet as a last, shorter batch: every sample that arrived reaches the application.
TEST(DecodeStateStreams, AStreamsEndHandsOutWhatItGatheredTowardItsNextBatch) {
  for (const bool lost_link : {false, true}) {
    SCOPED_TRACE(lost_link ? "lost link" : "stop");
    EegStream f(3);
    for (std::uint8_t i = 1; i <= 5; ++i) f.raw->try_push(EegStream::packet(i, 10 + i));
    ASSERT_TRUE(eventually([&] { return f.raw->size() == 0 && f.ctx->parse_idle(); }));
    EXPECT_EQ(f.batch_sizes(), std::vector<std::size_t>{3});
    if (lost_link) {
      run_blocking(f.link->command_loop(), f.ctx->drain_lost_stream());
    } else {
      EXPECT_TRUE(f.stop());
    }
    EXPECT_EQ(f.batch_sizes(), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(f.delivered(), (std::vector<double>{11, 12, 13, 14, 15}));
  }
}

// A stop ends the bytes of a stream: what the decoder holds back for bytes or packages that would follow
// is decoded and delivered before the stream turns off.
TEST(DecodeStateStreams, StopDeliversWhatTheDecoderHoldsBack) {
  const struct {
    const char* name;
    Bytes held;
    double value;
  } cases[] = {
      // 0x55 whose length byte claims more bytes than follow: the frames after it wait for those bytes.
      {"behind a false frame start", join({{0x55, 0xF0}, EegStream::packet(3, 33)}), 33},
      // Package 3 missing: package 4 is parked until it comes.
      {"parked after a package-index gap", EegStream::packet(4, 44), 44},
      // The stream's first package waits for the next, which may have been sent before it.
      {"a stream's first package", {}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EegStream f;
    std::vector<double> before;
    if (!c.held.empty()) {
      f.raw->try_push(EegStream::packet(1, 11));
      f.raw->try_push(EegStream::packet(2, 22));
      f.raw->try_push(c.held);
      before = {11, 22};
    } else {
      f.raw->try_push(EegStream::packet(1, 11));
    }
    ASSERT_TRUE(eventually([&] { return f.raw->size() == 0 && f.ctx->parse_idle(); }));
    EXPECT_EQ(f.delivered(), before);  // held back while the stream runs
    EXPECT_TRUE(f.stop());
    before.push_back(c.value);
    EXPECT_EQ(f.delivered(), before);
  }
}

// A stream stopped right after its start, before its first packet came: the packet the sensor sent before the
// switch-off comes ahead of its answer and gives the stream its delay, as it gives it to a replay of the
// capture, which holds that packet behind the start.
TEST(DecodeStateStreams, AFirstPacketAheadOfTheStopsAnswerGivesTheStreamItsDelay) {
  EegStream f;
  f.ctx->state().first_delay.begin();  // as a sensor's start holds its data until its first packet
  f.stream->during_stop = [&]() -> asio::awaitable<void> {
    f.raw->try_push(EegStream::packet(1, 11));
    f.ctx->_note_first_packet_delay(16);
    co_return;
  };
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.delivered(), std::vector<double>{11});
  EXPECT_EQ(f.batch_delays(), std::vector<std::int64_t>{16});
}

// The protocol loop hands a packet to the parse loop before it records it in the capture; a loaded machine
// can hold that loop between the two for as long as the packet takes to be delivered and the stop to drain.
// The capture ends only once the packet is in it.
TEST(DecodeStateStreams, AStopEndsTheCaptureOnlyOnceEveryPacketItsStreamDeliveredIsRecorded) {
  EegStream f;
  f.link->protocol.loop().post([&f] {
    f.raw->try_push(EegStream::packet(1, 11));
    f.raw->try_push(EegStream::packet(2, 22));
    // Held until the stop ends the capture, or asks for what was handed on to be recorded first.
    eventually([&f] {
      std::lock_guard lock(f.link->mutex);
      return !f.link->finalized.empty() || f.link->arrivals_asked.load();
    });
    std::lock_guard lock(f.link->mutex);
    f.link->recorded += 2;
  });
  ASSERT_TRUE(eventually([&] { return f.delivered() == std::vector<double>{11, 22}; }));
  EXPECT_TRUE(f.stop());
  std::lock_guard lock(f.link->mutex);
  EXPECT_EQ(f.link->recorded_at_finalize, std::vector<std::size_t>{2});
}

// A stream that is off ends its capture even when the protocol loop does not answer in time.
TEST(DecodeStateStreams, AStopEndsTheCaptureWhenTheProtocolLoopDoesNotAnswer) {
  JournalCapture journal;
  StreamFixture f;
  f.streaming(true);
  f.link->protocol_stuck = true;
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.finalized(), 1u);
  EXPECT_EQ(journal.count_containing("stop_streaming: the capture ends before the packets handed on are known to be recorded"),
            1u);
}

}  // namespace
}  // namespace sensor::test
