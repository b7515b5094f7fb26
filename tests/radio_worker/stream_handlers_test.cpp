#include "sensor/radio_worker/stream_handlers.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "sensor/kavrin/kavrin.hpp"
#include "sensor/radio_worker/batch_messages.hpp"
#include "tests/decode_state/decode_fixtures.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/radio_worker/stream_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

const std::string MAC = "C0:FF:EE:00:00:01";

// The decoded frames of one "signal_frame" message.
std::vector<SignalFrame> frames_of(const WireRecord& message) {
  EXPECT_EQ(message["type"], "signal_frame");
  return frames_from_wire(message["data"]);
}

void load_eeg_config(StreamFixture& f, FakeDevice& device, bool streaming) {
  f.on_device(MAC, device.ctx->load_replay_config(eeg_config(MAC)));
  device.ctx->state()._is_data_transfering = streaming;
}

// ---- data pump ------------------------------------------------------------------------------------------

TEST(WorkerDataPump, PublishesEachParsedBatchOnceWithItsTimeBaseAndCountsIt) {
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  load_eeg_config(f, device, true);
  auto& st = device.ctx->state();
  st._stream_start_ts_ms = 4'000'000'123;
  st._stream_start_ts_sec = 1'700'000'000.125;
  st._stream_first_delay_ms = 37;
  f.streams.start_data_pump(MAC);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(device.raw->try_push(eeg_packet(i, 10 * i)));

  for (int i = 1; i <= 3; ++i) {
    const WireRecord message = StreamFixture::next(f.data);
    EXPECT_EQ(message["device_mac"], MAC);
    const auto frames = frames_of(message);
    ASSERT_EQ(frames.size(), 1u);
    const SignalFrame& frame = frames[0];
    EXPECT_EQ(frame._notifyKind, NotifyKind::NTF_EEG);
    EXPECT_EQ(frame._startTimeStamp, 4'000'000'123);
    EXPECT_DOUBLE_EQ(frame._startTimeSec, 1'700'000'000.125);
    EXPECT_EQ(frame._delay, 37);
    ASSERT_EQ(frame.channelSamples().size(), 1u);
    EXPECT_EQ(frame.channelSamples()[0].at(0)._rawData, 10 * i);
    EXPECT_DOUBLE_EQ(frame.channelSamples()[0].at(0)._data, 5.0 * i);
  }
  EXPECT_TRUE(eventually([&] { return device.ctx->_published_signal_frame_msgs.load() == 3; }));
  EXPECT_EQ(f.data.size(), 0u);
}

TEST(WorkerDataPump, DecodingProblemsLeaveAsErrorMessagesOfTheDevice) {
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  load_eeg_config(f, device, true);
  f.streams.start_data_pump(MAC);
  ASSERT_TRUE(device.raw->try_push({7, 1, 2}));  // a gesture packet too short to hold its sample
  const WireRecord error = f.next_result();
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["device_mac"], MAC);
  EXPECT_EQ(error["message"], "Incomplete Gesture packet received");
  EXPECT_EQ(device.ctx->_published_signal_frame_msgs.load(), 0u);
}

TEST(WorkerDataPump, WithoutADataContextNoPumpStartsAndNothingIsLogged) {
  JournalCapture log;
  StreamFixture f;
  f.worker.loops().ensure_device_loops(MAC);
  f.streams.start_data_pump(MAC);
  EXPECT_EQ(f.worker.loops().data_loop(MAC)->task_count(), 0u);
  EXPECT_EQ(log.count_containing(MAC), 0u);
}

TEST(WorkerDataPump, AfterAReconnectTheOldPumpEndsAndOnePumpServesTheNewContext) {
  StreamFixture f;
  FakeDevice& first = f.add_device(MAC);
  load_eeg_config(f, first, true);
  f.streams.start_data_pump(MAC);
  EventLoop& data_loop = *f.worker.loops().data_loop(MAC);
  ASSERT_TRUE(eventually([&] { return data_loop.task_count() == 1; }));

  FakeDevice& second = f.add_device(MAC);  // the reconnect enters its new context
  first.ctx->close();                      // and the clean-up closed the old one
  ASSERT_TRUE(eventually([&] { return data_loop.task_count() == 0; }));
  load_eeg_config(f, second, true);
  f.streams.start_data_pump(MAC);
  // The stream's first package waits for the next.
  ASSERT_TRUE(second.raw->try_push(eeg_packet(1, 42)));
  ASSERT_TRUE(second.raw->try_push(eeg_packet(2, 43)));
  const auto frames = frames_of(StreamFixture::next(f.data));
  EXPECT_EQ(frames.at(0).channelSamples()[0].at(0)._rawData, 42);
  EXPECT_EQ(data_loop.task_count(), 1u);
  // Counted once staged, which may follow the message's arrival here.
  EXPECT_TRUE(eventually([&] { return second.ctx->_published_signal_frame_msgs.load() == 2u; }));
  EXPECT_EQ(first.ctx->_published_signal_frame_msgs.load(), 0u);
}

// A parse loop that fails in a way the decoding path does not expect is logged and run again after a pause,
// on the same context.
TEST(WorkerDataPump, AFailedParseLoopRunsAgain) {
  JournalCapture log;
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  ReplayConfig config = eeg_config(MAC);
  config["is_universal_stream"] = true;  // the stream whose answers the link routes
  f.on_device(MAC, device.ctx->load_replay_config(config));
  device.ctx->state()._is_data_transfering = true;
  device.link->route_faults = 1;
  f.streams.start_data_pump(MAC);
  ASSERT_TRUE(device.raw->try_push(universal_frame(0xAA, {0x00, 0x4F})));
  ASSERT_TRUE(eventually([&] { return log.count_containing("Error in data loop, restarting: " + MAC) == 1; }));
  ASSERT_TRUE(device.raw->try_push(universal_frame(0x55, eeg_packet(1, 42))));
  ASSERT_TRUE(device.raw->try_push(universal_frame(0x55, eeg_packet(2, 43))));  // the first waits for it
  const auto frames = frames_of(StreamFixture::next(f.data));
  EXPECT_EQ(frames.at(0).channelSamples()[0].at(0)._rawData, 42);
  EXPECT_EQ(log.count_containing("Error in data loop"), 1u);
}

TEST(WorkerDataPump, AnApplicationThatFallsBehindHoldsDecodingBackAndLosesNothing) {
  StreamFixture f(short_stream_timings(), 1);  // the data queue takes one message until the test reads
  FakeDevice& device = f.add_device(MAC);
  load_eeg_config(f, device, true);
  f.streams.start_data_pump(MAC);
  // The staging lane fills to its bound, then the pump waits and the raw queue fills behind it.
  const int packets = 2200;
  for (int i = 0; i < packets; ++i) {
    while (!device.raw->try_push(eeg_packet(i % 256, i % 100))) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::int64_t> values;
  for (int i = 0; i < packets; ++i) values.push_back(frames_of(StreamFixture::next(f.data)).at(0).channelSamples()[0].at(0)._rawData);
  for (int i = 0; i < packets; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i % 100) << i;
  EXPECT_TRUE(eventually([&] { return device.ctx->_published_signal_frame_msgs.load() == std::uint64_t{packets}; }));
}

// A spent message carries the next batch in place: the batch's encoding moves in, and the buffer it held
// goes back to the batch for the decoding path's pool, so a steady stream allocates neither.
TEST(WorkerBatchMessages, ASpentMessageCarriesTheNextBatchAndHandsItsBufferBack) {
  const auto encoding = [](int value) {
    SignalFrame frame;
    frame._deviceMac = MAC;
    frame._channelCount = 1;
    frame._channelSamples = {{Sample{._rawData = value}}};
    return frame.to_flatbuffers();
  };
  BatchMessages messages;
  ParsedBatch first{encoding(1)};
  const std::uint8_t* first_bytes = first[0].data();
  WireRecord message = messages.make(MAC, first, {100, 1.5, 7});
  EXPECT_EQ(message["type"], "signal_frame");
  EXPECT_EQ(message["device_mac"], MAC);
  EXPECT_EQ(message["data"][0]["flatbuffers"].get_binary().data(), first_bytes);  // moved, not copied
  messages.recycle(std::move(message));

  ParsedBatch second{encoding(2), encoding(3)};
  const std::uint8_t* second_bytes = second[0].data();
  WireRecord next = messages.make(MAC, second, {200, 2.5, 9});
  EXPECT_EQ(second[0].data(), first_bytes);  // the spent buffer, back for the pool
  EXPECT_EQ(next["data"][0]["flatbuffers"].get_binary().data(), second_bytes);
  const auto frames = frames_from_wire(next["data"]);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channelSamples()[0][0]._rawData, 2);
  EXPECT_EQ(frames[1].channelSamples()[0][0]._rawData, 3);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame._startTimeStamp, 200);
    EXPECT_DOUBLE_EQ(frame._startTimeSec, 2.5);
    EXPECT_EQ(frame._delay, 9);
  }
  messages.recycle(WireRecord{{"type", "signal_frame"}});  // not one of ours: ignored
  ParsedBatch third{encoding(4)};
  EXPECT_EQ(frames_from_wire(messages.make("AA:BB:CC:DD:EE:FF", third, {})["data"]).at(0).channelSamples()[0][0]._rawData, 4);
}

// ---- single stream start and stop ----------------------------------------------------------------------

TEST(WorkerStreamCommands, StartAndStopAnswerAsTheDataContextDoes) {
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  const WireRecord start{{"type", "start_notification"}, {"cmd_id", "s1"}, {"device_mac", MAC}};
  const WireRecord stop{{"type", "stop_notification"}, {"cmd_id", "s2"}, {"device_mac", MAC}};
  struct Case {
    const char* what;
    std::function<void()> before;
    const WireRecord& cmd;
    bool success;
    WireRecord result;
    std::vector<std::string> switches;  // of the fake stream, all so far
  };
  const std::vector<Case> cases = {
      {"start before init", [] {}, start, false, "Not initialized", {}},
      {"stop of an idle device, not initialised", [] {}, stop, true, true, {}},
      {"start", [&] { load_eeg_config(f, device, false); }, start, true, true, {"start"}},
      {"start while streaming", [] {}, start, true, true, {"start"}},
      {"stop", [] {}, stop, true, true, {"start", "stop"}},
      {"stop while idle", [] {}, stop, true, true, {"start", "stop"}},
      {"failing start", [&] { device.stream->start_fails = true; }, start, false, "notify refused", {"start", "stop", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    f.on_device(MAC, c.cmd["type"] == "start_notification" ? f.streams.start_notification(c.cmd)
                                                            : f.streams.stop_notification(c.cmd));
    const WireRecord answer = f.next_result();
    EXPECT_EQ(answer["cmd_id"], c.cmd["cmd_id"]);
    EXPECT_EQ(answer["device_mac"], MAC);
    EXPECT_EQ(answer["success"], c.success);
    EXPECT_EQ(answer["result"], c.result);
    EXPECT_EQ(device.stream->calls(), c.switches);
  }
}

// A stop's answer may overtake its stream's last batches on their way to the application: it names the
// stream it ended and how many sample messages that stream published, single or synchronised.
TEST(WorkerStreamCommands, AStopNamesTheStreamItEndedAndTheMessagesItPublished) {
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  LoopThread main_loop("main");
  f.streams.start_data_pump(MAC);
  const WireRecord stop{{"type", "stop_notification"}, {"cmd_id", "s"}, {"device_mac", MAC}};
  const WireRecord multi_stop{{"type", "multi_stop_notification"}, {"cmd_id", "m"}, {"device_macs", {MAC}}};
  for (const std::uint64_t generation : {41, 42}) {
    const bool synchronised = generation == 42;
    SCOPED_TRACE(synchronised ? "synchronised" : "single");
    load_eeg_config(f, device, true);
    device.ctx->state().stream_generation = generation;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(device.raw->try_push(eeg_packet(i, i)));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(StreamFixture::next(f.data)["stream_generation"], generation);
    if (synchronised) {
      run_blocking(main_loop.loop(), f.streams.multi_stop_notification(multi_stop));
    } else {
      f.on_device(MAC, f.streams.stop_notification(stop));
    }
    const WireRecord answer = f.next_result();
    EXPECT_EQ(answer["success"], true) << answer;
    if (synchronised) {
      EXPECT_EQ(answer["stream_generations"], (WireRecord{{MAC, generation}}));
      EXPECT_EQ(answer["published_data_msgs_per_device"], (WireRecord{{MAC, 3}}));
    } else {
      EXPECT_EQ(answer["stream_generation"], generation);
      EXPECT_EQ(answer["published_data_msgs"], 3);
    }
  }
  // A stop that found no stream running names none.
  f.on_device(MAC, f.streams.stop_notification(stop));
  const WireRecord idle = f.next_result();
  EXPECT_FALSE(idle.contains("stream_generation")) << idle;
  EXPECT_FALSE(idle.contains("published_data_msgs")) << idle;
  run_blocking(main_loop.loop(), f.streams.multi_stop_notification(multi_stop));
  const WireRecord idle_together = f.next_result();
  EXPECT_EQ(idle_together["result"], (WireRecord{{MAC, true}})) << idle_together;
  EXPECT_EQ(idle_together["stream_generations"], WireRecord::object()) << idle_together;
  EXPECT_EQ(idle_together["published_data_msgs_per_device"], WireRecord::object()) << idle_together;
}

// A stop that comes while a start awaits its switch takes its turn after that start. When the start is refused,
// the stop finds no stream on and names none: it would have the application wait for the messages of a
// stream it never started.
TEST(WorkerStreamCommands, AStopThatCameDuringAStartThatIsRefusedNamesNoStream) {
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  load_eeg_config(f, device, false);
  const WireRecord stop{{"type", "stop_notification"}, {"cmd_id", "t"}, {"device_mac", MAC}};
  device.stream->during_start = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, f.streams.stop_notification(stop), asio::detached);
    // One loop runs both: once these turns are taken, the stop waits for the start's turn to end.
    for (int turn = 0; turn < 4; ++turn) co_await asio::post(executor, asio::use_awaitable);
    device.stream->start_fails = true;
  };
  f.on_device(MAC, f.streams.start_notification({{"type", "start_notification"}, {"cmd_id", "s"}, {"device_mac", MAC}}));
  const WireRecord refused = f.next_result();
  EXPECT_EQ(refused["cmd_id"], "s");
  EXPECT_EQ(refused["success"], false);
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["cmd_id"], "t");
  EXPECT_EQ(answer["success"], true);
  EXPECT_FALSE(answer.contains("stream_generation")) << answer;
  EXPECT_FALSE(answer.contains("published_data_msgs")) << answer;
  EXPECT_EQ(device.stream->calls(), std::vector<std::string>{"start"});
}

TEST(WorkerStreamCommands, ADeviceWithoutDataContextIsNotInitialized) {
  StreamFixture f;
  f.worker.loops().ensure_device_loops(MAC);  // loops outlive a cleaned-up device
  for (const char* type : {"start_notification", "stop_notification"}) {
    const WireRecord cmd{{"type", type}, {"cmd_id", "c"}, {"device_mac", MAC}};
    f.on_device(MAC, std::string(type) == "start_notification" ? f.streams.start_notification(cmd)
                                                               : f.streams.stop_notification(cmd));
    const WireRecord answer = f.next_result();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["result"], "Not initialized");
  }
}

// The bound is the fixture's, which a stop that does end keeps on a loaded machine; the first stop's
// switch never ends by itself, so only the bound can answer it.
TEST(WorkerStreamCommands, AStopThatOutlastsItsBoundIsCancelledAndAnsweredTimeout) {
  JournalCapture log;
  StreamFixture f;
  FakeDevice& device = f.add_device(MAC);
  load_eeg_config(f, device, true);
  std::atomic<bool> cancelled{false};
  device.stream->during_stop = [&cancelled]() -> asio::awaitable<void> {
    try {
      co_await sleep_for(1h);
    } catch (...) {
      cancelled = true;
      throw;
    }
  };
  f.on_device(MAC, f.streams.stop_notification({{"type", "stop_notification"}, {"cmd_id", "t"}, {"device_mac", MAC}}));
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"], "Timeout");
  EXPECT_TRUE(cancelled.load());
  // Once in the device's log and once in the controller log.
  EXPECT_EQ(log.count_containing("stop_notification: stop_streaming timed out: " + MAC), 2u);
  // The sensor may stream on, as the handle still counts it: the next stop sends the stop again.
  EXPECT_TRUE(device.ctx->isDataTransfering());
  f.on_device(MAC, f.streams.stop_notification({{"type", "stop_notification"}, {"cmd_id", "u"}, {"device_mac", MAC}}));
  EXPECT_EQ(f.next_result()["success"], true);
  EXPECT_EQ(device.stream->calls(), (std::vector<std::string>{"stop", "stop"}));
  EXPECT_FALSE(device.ctx->isDataTransfering());
}

// ---- battery and the feature family, against a simulated sensor -----------------------------------------

struct SimWorkerFixture : StreamFixture {
  explicit SimWorkerFixture(const char* profile = "qrv-emg", SimDeviceOptions options = {})
      : sim(profile, std::move(options)) {
    mac = sim.profile.mac;
    worker.loops().ensure_device_loops(mac);
    worker.devices().enter(mac, {.kavrin = sim.kavrin, .raw_queue = sim.raw, .data_ctx = sim.ctx});
  }
  ~SimWorkerFixture() {
    // The simulated device's context must be released by everything but the device itself.
    worker.loops().stop_device_loops(mac);
    worker.devices().remove(mac);
  }
  void run(const WireRecord& cmd, asio::awaitable<void> (WorkerStreams::*handler)(WireRecord)) {
    on_device(mac, (streams.*handler)(cmd));
  }
  SimDevice sim;
  std::string mac;
};

TEST(WorkerBattery, QueryPublishesTheLevelBeforeItsAnswer) {
  SimWorkerFixture f;
  f.run({{"type", "get_battery"}, {"cmd_id", "b"}, {"device_mac", f.mac}}, &WorkerStreams::get_battery);
  const WireRecord power = f.next_result();
  EXPECT_EQ(power["type"], "power_changed");
  EXPECT_EQ(power["device_mac"], f.mac);
  EXPECT_EQ(power["power"], 90);
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["type"], "command_result");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["result"], 90);
}

TEST(WorkerBattery, QueryOfADeviceWithoutProtocolObjectPublishesNoLevel) {
  StreamFixture f;
  f.worker.loops().ensure_device_loops(MAC);
  f.on_device(MAC, f.streams.get_battery({{"type", "get_battery"}, {"cmd_id", "b"}, {"device_mac", MAC}}));
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["type"], "command_result");
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"], -1);
}

TEST(WorkerBattery, PollReadsOneIntervalAfterItStartsAndEndsWhenTheIntervalIsZero) {
  SimWorkerFixture f;
  f.worker.devices().set_power_interval(f.mac, 300);
  const auto began = std::chrono::steady_clock::now();
  f.streams.start_battery_poll(f.mac);
  const WireRecord first = f.next_result();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(first["type"], "power_changed");
  EXPECT_EQ(first["power"], 90);
  EXPECT_EQ(f.next_result()["power"], 90);  // and again

  f.worker.devices().set_power_interval(f.mac, 0);
  EventLoop& command = *f.worker.loops().command_loop(f.mac);
  EXPECT_TRUE(eventually([&] { return command.task_count() == 0; }));
}

TEST(WorkerBattery, UnansweredPollsPublishMinusOneAndCountAsCommandChannelFailures) {
  SimDeviceOptions options;
  options.faults.half_dead = true;
  options.reply_bound = 100ms;
  SimWorkerFixture f("qrv-emg", options);
  f.worker.devices().set_power_interval(f.mac, 50);
  f.streams.start_battery_poll(f.mac);
  EXPECT_EQ(f.next_result()["power"], -1);
  EXPECT_EQ(f.next_result()["power"], -1);
  EXPECT_TRUE(eventually([&] { return f.sim.ctx->_cmd_channel_failures.load() >= 2; }));
}

// A synchronised start must not share the link with battery requests: polls come due throughout it
// (its sensor, paced by the test, sends no first packet until the start gives up) and are skipped.
TEST(WorkerBattery, PollsPauseWhileASynchronisedStartRunsAndGoOnAfterIt) {
  SimWorkerFixture f;
  ASSERT_TRUE(f.sim.on_command(f.sim.ctx->init(16)));
  f.worker.devices().set_power_interval(f.mac, 50);
  f.streams.start_battery_poll(f.mac);
  ASSERT_EQ(f.next_result()["type"], "power_changed");
  const WireRecord start{{"type", "multi_start_notification"}, {"cmd_id", "m"}, {"device_macs", {f.mac}},
                         {"max_delay_dispersion_ms", 5}, {"max_attempts", 1}};
  auto starting = std::async(std::launch::async, [&] { f.run(start, &WorkerStreams::multi_start_notification); });
  ASSERT_TRUE(eventually([&] { return f.streams.multi_notification_active() > 0; }));
  while (f.results.take(0ms)) {
  }
  int polls_during = 0;
  for (WireRecord message = f.next_result(); message["type"] != "command_result"; message = f.next_result())
    polls_during += message["type"] == "power_changed";
  starting.get();
  EXPECT_LE(polls_during, 1);  // one past its check before the start began may still answer
  EXPECT_EQ(f.next_result()["type"], "power_changed");
}

TEST(WorkerBattery, ANewPollReplacesTheRunningOne) {
  SimWorkerFixture f;
  f.worker.devices().set_power_interval(f.mac, 60'000);
  f.streams.start_battery_poll(f.mac);
  f.streams.start_battery_poll(f.mac);
  EventLoop& command = *f.worker.loops().command_loop(f.mac);
  EXPECT_TRUE(eventually([&] { return command.task_count() == 1; }));
}

TEST(WorkerFeatureFamily, ModeAndAppControlReachTheSensorAsTheirOneByteBodies) {
  struct Case {
    WireRecord cmd;
    asio::awaitable<void> (WorkerStreams::*handler)(WireRecord);
    bool success;
    std::string result;
    std::vector<std::uint8_t> written;  // the command frame the sensor receives; empty: nothing
  };
  const std::vector<Case> cases = {
      {{{"type", "set_tavelo_mode"}, {"mode", 1}}, &WorkerStreams::set_tavelo_mode, true, "OK", {0x87, 0x90}},
      {{{"type", "set_tavelo_mode"}, {"mode", 2}}, &WorkerStreams::set_tavelo_mode, false, "Error: Not supported", {}},
      {{{"type", "set_tavelo_mode"}}, &WorkerStreams::set_tavelo_mode, false, "Error: Not supported", {}},
      {{{"type", "set_tavelo_app_control"}, {"open", true}, {"stop", true}},
       &WorkerStreams::set_tavelo_app_control, true, "OK", {0x89, 4}},
      {{{"type", "set_tavelo_app_control"}, {"open", true}, {"close", true}},
       &WorkerStreams::set_tavelo_app_control, true, "OK", {0x89, 6}},
      {{{"type", "set_tavelo_app_control"}, {"close", true}}, &WorkerStreams::set_tavelo_app_control, true, "OK", {0x89, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    SimWorkerFixture f;
    WireRecord cmd = c.cmd;
    cmd["cmd_id"] = "f";
    cmd["device_mac"] = f.mac;
    f.run(cmd, c.handler);
    const WireRecord answer = f.next_result();
    EXPECT_EQ(answer["success"], c.success);
    EXPECT_EQ(answer["result"], c.result);
    const auto written = f.sim.new_commands();
    if (c.written.empty()) {
      EXPECT_TRUE(written.empty());
    } else {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], c.written);
    }
  }
}

TEST(WorkerFeatureFamily, AppControlWithoutAFlagFailsAndWritesNothing) {
  SimWorkerFixture f;
  f.run({{"type", "set_tavelo_app_control"}, {"cmd_id", "a"}, {"device_mac", f.mac}}, &WorkerStreams::set_tavelo_app_control);
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer["result"].is_string());
  EXPECT_FALSE(answer["result"].get<std::string>().empty());
  EXPECT_TRUE(f.sim.new_commands().empty());
}

TEST(WorkerFeatureFamily, AConnectedDeviceThatIsNotInitialisedAccepts_ADeviceWithoutProtocolObjectIsNotConnected) {
  SimWorkerFixture f;
  ASSERT_FALSE(f.sim.ctx->hasInit());
  f.run({{"type", "set_tavelo_mode"}, {"cmd_id", "m"}, {"device_mac", f.mac}, {"mode", 1}}, &WorkerStreams::set_tavelo_mode);
  EXPECT_EQ(f.next_result()["result"], "OK");

  f.worker.devices().remove(f.mac);
  f.run({{"type", "set_tavelo_mode"}, {"cmd_id", "m"}, {"device_mac", f.mac}, {"mode", 1}}, &WorkerStreams::set_tavelo_mode);
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["result"], "Not connected");
}

}  // namespace
}  // namespace sensor::test
