#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/journal/journal.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/radio_worker/replay_fixture.hpp"
#include "tests/support/same_frames.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/trace_store/capture_fixture.hpp"

namespace sensor::test {
namespace {

const std::string PARAM_MAC = "C0:FF:EE:00:00:01";

// A parameter command answered on the device's command loop: (success, result).
std::pair<bool, std::string> call(StreamFixture& f, const std::string& mac, const char* type, const std::string& key,
                                  const std::string& value = {}) {
  const WireRecord cmd{{"type", type}, {"cmd_id", "p"}, {"device_mac", mac}, {"key", key}, {"value", value}};
  f.on_device(mac, std::string(type) == "get_param" ? f.streams.get_param(cmd) : f.streams.set_param(cmd));
  const WireRecord answer = f.next_result();
  EXPECT_EQ(answer["type"], "command_result");
  EXPECT_EQ(answer["device_mac"], mac);
  return {answer["success"].get<bool>(), answer["result"].get<std::string>()};
}
std::pair<bool, std::string> get(StreamFixture& f, const std::string& key) { return call(f, PARAM_MAC, "get_param", key); }
std::pair<bool, std::string> set(StreamFixture& f, const std::string& key, const std::string& value) {
  return call(f, PARAM_MAC, "set_param", key, value);
}

std::string switch_of(FakeDevice& device, const char* key) { return (*device.ctx->notify_map())[key].get<std::string>(); }

struct ParamFixture : StreamFixture {
  ParamFixture() : device(add_device(PARAM_MAC)) {
    ReplayConfig config = eeg_config(PARAM_MAC, "");
    config["chip_type"] = static_cast<int>(BLEChipType::RFSTAR);
    config["feature_map"] = static_cast<std::uint32_t>(FeatureMaps::GFD_FEAT_EEG);
    on_device(PARAM_MAC, device.ctx->load_replay_config(config));
    device.ctx->state()._is_data_transfering = false;
  }
  FakeDevice& device;  // of the RFSTAR family, not new-EMG
};

using Answer = std::pair<bool, std::string>;

TEST(WorkerParamRead, KeysAndTheirTexts) {
  ParamFixture f;
  SwitchMap filters = *f.device.ctx->filter_map();
  filters["FILTER_60HZ"] = "OFF";
  f.device.ctx->set_filter_map(filters);
  SwitchMap switches = *f.device.ctx->notify_map();
  switches["NTF_KAVRIN_ACC"] = "OFF";
  f.device.ctx->set_notify_map(switches);
  f.device.ctx->set_data_log(true, "/tmp/capture.bin");

  const std::vector<std::pair<std::string, Answer>> cases = {
      {"FILTER", {true, "FILTER_50HZ|ON|FILTER_60HZ|OFF|FILTER_HPF|ON|FILTER_LPF|ON"}},
      {"NTF_IMU", {true, "OFF"}},  // one of its four parts is off
      {"NTF_KAVRIN_GYRO", {true, "ON"}},
      {"NTF_PPG_RAW", {false, "Error: Not supported"}},  // written, never read
      {"ntf", {false, "Error: Not supported"}},
      {"", {false, "Error: Not supported"}},
      {"EEG_SAMPLE_RATE", {true, "100"}},
      {"EEG_SAMPLE_RATE_LIST", {false, "Error: Not supported"}},  // the device reported no rates
      {"DEBUG_BLE_DATA_PATH", {true, "/tmp/capture.bin"}},
      {"DEBUG_LOG_PATH", {true, ""}},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(get(f, key), expected) << key;
  const auto [ok, all] = get(f, "NTF");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(all.starts_with("NTF_BRTH|ON|NTF_ECG|ON|NTF_EEG|ON|")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 27);  // fourteen pairs
}

TEST(WorkerParamRead, AnUninitialisedOrMissingDeviceAnswersForEveryKey) {
  StreamFixture f;
  f.add_device(PARAM_MAC);
  for (const char* key : {"NTF", "DEBUG_LOG_PATH", "FILTER"})
    EXPECT_EQ(get(f, key), (Answer{false, "Error: Not initialized"})) << key;
  const std::string other = "C0:FF:EE:00:00:09";
  f.worker.loops().ensure_device_loops(other);
  EXPECT_EQ(call(f, other, "get_param", "NTF"), (Answer{false, "Error: Please connect first"}));
  EXPECT_EQ(call(f, other, "set_param", "NTF_EMG", "ON"), (Answer{false, "Error: Please connect first"}));
}

TEST(WorkerParamWrite, StreamSwitchCouplingOnADeviceThatIsNotNewEmg) {
  ParamFixture f;
  struct Case {
    const char* key;
    const char* value;
    std::vector<std::pair<const char*, const char*>> after;
  };
  const std::vector<Case> cases = {
      {"NTF_GEST", "ON", {{"NTF_GEST", "ON"}, {"NTF_EMG", "OFF"}}},  // the two exclude each other
      {"NTF_EMG", "ON", {{"NTF_EMG", "ON"}, {"NTF_GEST", "OFF"}}},
      {"NTF_IMU", "OFF", {{"NTF_IMU", "OFF"}, {"NTF_KAVRIN_ACC", "OFF"}, {"NTF_KAVRIN_EULER", "OFF"}}},
      {"NTF_IMU", "ON", {{"NTF_IMU", "ON"}, {"NTF_KAVRIN_GYRO", "ON"}}},
      {"NTF_KAVRIN_QUAT", "OFF", {{"NTF_IMU", "OFF"}, {"NTF_KAVRIN_ACC", "ON"}}},
      {"NTF_KAVRIN_QUAT", "ON", {{"NTF_IMU", "ON"}}},
      {"NTF_PPG_RAW", "OFF", {{"NTF_PPG", "OFF"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(set(f, c.key, c.value), (Answer{true, "OK"}));
    for (const auto& [key, value] : c.after) EXPECT_EQ(switch_of(f.device, key), value) << key;
  }
  // Not streaming and of the family whose start carries the mask: nothing reached the sensor.
  EXPECT_TRUE(f.device.stream->calls().empty());
  EXPECT_EQ(set(f, "NTF_EMG", "on"), (Answer{false, "Error: Not supported"}));
  EXPECT_EQ(switch_of(f.device, "NTF_EMG"), "ON");
  EXPECT_EQ(set(f, "FILTER_LPF", "off"), (Answer{false, "Error: Not supported"}));
}

TEST(WorkerParamWrite, ASwitchOnAStreamingDeviceRestartsItsStreamWithTheNewMask) {
  ParamFixture f;
  f.device.ctx->set_feature_map(0xFFFFFFFF);
  f.device.ctx->state()._is_data_transfering = true;
  EXPECT_EQ(set(f, "NTF_EEG", "OFF"), (Answer{true, "OK"}));
  EXPECT_EQ(f.device.stream->calls(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(f.device.stream->last_subscription.load(), f.device.ctx->notifyDataFlag());
  EXPECT_TRUE(f.device.ctx->isDataTransfering());
}

// A switch written while a user's start is being written, before or after its write, restarts the stream in
// its turn in the stream's command order, never ahead of that start. A user's stop that comes meanwhile stops
// the stream after the start and answers true; the restart, finding a user command since it began, sends
// nothing, and the sensor is left stopped, as the stop said.
TEST(WorkerParamWrite, ASwitchWrittenDuringAUsersStartWaitsForItAndLeavesAUserStopThatCameMeanwhile) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "after the start's write" : "before the start's write");
    ParamFixture f;
    f.device.ctx->set_feature_map(0xFFFFFFFF);
    EventLoop& command = *f.worker.loops().command_loop(PARAM_MAC);
    std::promise<bool> user_stop;
    auto& hook = written ? f.device.stream->awaiting_start_answer : f.device.stream->during_start;
    hook = [&]() -> asio::awaitable<void> {
      const auto sent = f.device.stream->calls().size();
      // The stop takes its place in the stream's command order before the write is even spawned.
      command.spawn([](ParamFixture& fx, EventLoop& loop, std::promise<bool>& done) -> asio::awaitable<void> {
        const WireRecord write{{"type", "set_param"}, {"cmd_id", "p"}, {"device_mac", PARAM_MAC},
                               {"key", "NTF_EEG"},    {"value", "OFF"}};
        loop.spawn(fx.streams.set_param(write));
        auto stop = fx.device.ctx->stop_streaming();
        done.set_value(co_await std::move(stop));
      }(f, command, user_stop));
      // Long enough for the restart's stop to reach the sensor, unless it waits for this start.
      for (int i = 0; i < 100 && f.device.stream->calls().size() == sent; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    EXPECT_TRUE(run_blocking(command, f.device.ctx->start_streaming()));
    auto stopped = user_stop.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(f.next_result()["result"], "OK");
    EXPECT_EQ(f.device.stream->calls(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(f.device.ctx->isDataTransfering());
  }
}

// A restart, a switch write's or the watchdog's, that begins while a user's start is on its way takes its stop's
// turn after that start. When the start is refused, the stream is off before the restart's stop: the stop finds
// no stream to restart, and the restart sends no start either. The stream stays off, as the user was told.
TEST(WorkerParamWrite, ARestartBegunDuringAUsersStartThatIsRefusedLeavesTheStreamOff) {
  const struct {
    const char* name;
    std::function<TaskHandle(ParamFixture&, EventLoop&)> begin;
    // On the command loop, where the restart runs: true once it has run up to its wait for its stop's turn.
    std::function<bool(ParamFixture&)> waiting;
  } cases[] = {
      {"a switch write's restart",
       [](ParamFixture& f, EventLoop& command) {
         const WireRecord write{{"type", "set_param"}, {"cmd_id", "p"}, {"device_mac", PARAM_MAC},
                                {"key", "NTF_EEG"},    {"value", "OFF"}};
         return command.spawn(f.streams.set_param(write));
       },
       [](ParamFixture& f) { return switch_of(f.device, "NTF_EEG") == "OFF"; }},
      {"the watchdog's restart",
       [](ParamFixture& f, EventLoop& command) {
         return command.spawn(f.device.ctx->_restart_streaming(f.device.ctx->user_stream_commands()));
       },
       [](ParamFixture& f) { return f.device.ctx->_is_restarting_stream.load(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParamFixture f;
    EventLoop& command = *f.worker.loops().command_loop(PARAM_MAC);
    TaskHandle restart;
    f.device.stream->during_start = [&]() -> asio::awaitable<void> {
      restart = c.begin(f, command);
      for (int i = 0; i < 1000 && !c.waiting(f); ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_TRUE(c.waiting(f));
      throw std::runtime_error("notify refused");
    };
    EXPECT_THROW(run_blocking(command, f.device.ctx->start_streaming()), std::runtime_error);
    ASSERT_TRUE(eventually([&] { return restart.done(); }));
    EXPECT_EQ(f.device.stream->calls(), std::vector<std::string>{});
    EXPECT_FALSE(f.device.ctx->isDataTransfering());
  }
}

TEST(WorkerParamWrite, SampleRatesAndPaths) {
  ParamFixture f;
  EXPECT_EQ(set(f, "EEG_SAMPLE_RATE", "abc"), (Answer{false, "Error: invalid sample rate: abc"}));
  EXPECT_EQ(set(f, "EEG_SAMPLE_RATE", " 500 "), (Answer{false, "Error: sample rate capability unknown"}));

  ScratchDir captures;
  const std::string capture = captures.file("x.bin").string();
  EXPECT_EQ(set(f, "DEBUG_BLE_DATA_PATH", capture), (Answer{true, "OK"}));
  EXPECT_EQ(f.device.ctx->data_log_path(), capture);
  // A path no capture can be exported to is refused, with the reason, and the one before stays.
  const auto [accepted, refusal] = set(f, "DEBUG_BLE_DATA_PATH", "/proc/x/y.bin");
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(refusal.starts_with("Error: cannot export captures to /proc/x/y.bin: ")) << refusal;
  EXPECT_EQ(f.device.ctx->data_log_path(), capture);
  EXPECT_EQ(set(f, "DEBUG_BLE_DATA_PATH", "False"), (Answer{true, "OK"}));
  EXPECT_EQ(f.device.ctx->data_log_path(), std::nullopt);

  ScratchDir logs;
  Journal::set_log_dir(logs.file("").string(), true);
  // The device has no name: the default capture path is made from its MAC.
  EXPECT_EQ(set(f, "DEBUG_BLE_DATA_PATH", "True"), (Answer{true, "OK"}));
  const std::string path = f.device.ctx->data_log_path().value_or("");
  EXPECT_TRUE(path.starts_with(logs.file("C0_FF_EE_00_00_01_data_").string())) << path;
  EXPECT_TRUE(path.ends_with(".bin")) << path;
  // The device's own log opens in the log directory and closes again.
  EXPECT_EQ(set(f, "DEBUG_LOG_PATH", "True"), (Answer{true, "OK"}));
  const std::string log_path = get(f, "DEBUG_LOG_PATH").second;
  EXPECT_TRUE(log_path.starts_with(logs.file("").string())) << log_path;
  EXPECT_TRUE(std::filesystem::exists(log_path)) << log_path;
  EXPECT_EQ(set(f, "DEBUG_LOG_PATH", "False"), (Answer{true, "OK"}));
  EXPECT_EQ(get(f, "DEBUG_LOG_PATH"), (Answer{true, ""}));
  // A log that cannot be opened is answered with its path and why.
  const std::string under_file = (logs.write("plain", "x") / "device.txt").string();
  EXPECT_EQ(set(f, "DEBUG_LOG_PATH", under_file),
            (Answer{false, "Error: cannot create profile log file " + under_file + ": Not a directory"}));
  Journal::set_log_dir(logs.file("").string(), false);
  EXPECT_EQ(set(f, "DEBUG_BLE_DATA_PATH", "True"), (Answer{false, "Error: SDK file output disabled"}));

  EXPECT_EQ(set(f, "TAVELO_SET_MODE", "OTHER"), (Answer{false, "Error: Not supported"}));
  EXPECT_EQ(set(f, "TAVELO_APP_CONTROL", "open"), (Answer{false, "Error: Not supported"}));
}

// A record may carry what no handle sends: a path key's value holding a NUL byte, which the system's calls
// would read as the path in front of it, is refused in the key's own failure text, the byte escaped, and
// nothing is made there.
TEST(WorkerParamWrite, APathHoldingANulByteIsRefusedWithTheReasonAndNothingIsMade) {
  using namespace std::string_literals;
  ParamFixture f;
  ScratchDir dir;
  const std::string capture = dir.file("kept.bin").string();
  ASSERT_EQ(set(f, "DEBUG_BLE_DATA_PATH", capture), (Answer{true, "OK"}));

  const std::string front = dir.file("made").string();
  const std::string why = ": the path contains a NUL byte";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DEBUG_BLE_DATA_PATH", "Error: cannot export captures to " + front + "\\x00/x.bin" + why},
      {"DEBUG_LOG_PATH", "Error: cannot create profile log file " + front + "\\x00/x.bin" + why},
  };
  for (const auto& [key, refusal] : cases) {
    EXPECT_EQ(set(f, key, front + "\0/x.bin"s), (Answer{false, refusal})) << key;
    EXPECT_FALSE(std::filesystem::exists(front)) << key;
  }
  EXPECT_EQ(get(f, "DEBUG_BLE_DATA_PATH"), (Answer{true, capture}));
  EXPECT_EQ(get(f, "DEBUG_LOG_PATH"), (Answer{true, ""}));
}

// ---- against a simulated new-EMG sensor of the QRV family -------------------------------------------------

StreamTimings quick_settle() {
  StreamTimings t = short_stream_timings();
  t.function_switch_settle = 10ms;
  return t;
}

// A simulated sensor of `profile` (a new-EMG sensor of the QRV family by default), connected and initialised.
struct SimParamFixture : StreamFixture {
  explicit SimParamFixture(SimDeviceOptions options = {}, const char* profile = "qrv-emg")
      : StreamFixture(quick_settle()), sim(profile, std::move(options)) {
    mac = sim.profile.mac;
    worker.loops().ensure_device_loops(mac);
    worker.devices().enter(mac, {.kavrin = sim.kavrin, .raw_queue = sim.raw, .data_ctx = sim.ctx});
    EXPECT_TRUE(sim.on_command(sim.ctx->init(16)));
    sim.commands_before = sim.sensor->received_commands().size();
  }
  ~SimParamFixture() {
    worker.loops().stop_device_loops(mac);
    worker.devices().remove(mac);
  }
  SimDevice sim;
  std::string mac;
};

// A capture path is accepted only where a capture is recorded, and named only while it is; refused, it
// leaves the path in force to the next capture.
TEST(WorkerParamWrite, ACapturePathWhereNoCaptureIsRecordedIsRefusedWithTheReason) {
  ScratchDir temp;
  auto free_mib = std::make_shared<std::atomic<std::uint64_t>>(50);
  SimDeviceOptions options;
  options.capture.temp_root = temp.path();
  options.capture.free_bytes = [free_mib](const std::filesystem::path&) { return free_mib->load() << 20; };
  SimParamFixture f(std::move(options));  // connected with 50 MiB free: no capture opened
  const auto param = [&](const char* type, const std::string& key, const std::string& value = {}) {
    return call(f, f.mac, type, key, value);
  };
  const std::string refused = "Error: capture not recorded: only 50 MiB free in " + temp.path().string() + ", 100 MiB needed";
  EXPECT_EQ(param("set_param", "DEBUG_BLE_DATA_PATH", temp.file("x.bin").string()), (Answer{false, refused}));
  EXPECT_EQ(param("get_param", "DEBUG_BLE_DATA_PATH"), (Answer{true, ""}));

  *free_mib = 200;
  f.sim.kavrin->_open_trace_store();  // as the next stream start does
  EXPECT_EQ(param("set_param", "DEBUG_BLE_DATA_PATH", temp.file("x.bin").string()), (Answer{true, "OK"}));
  EXPECT_EQ(param("get_param", "DEBUG_BLE_DATA_PATH"), (Answer{true, temp.file("x.bin").string()}));

  *free_mib = 50;
  f.sim.kavrin->_open_trace_store();
  EXPECT_EQ(param("get_param", "DEBUG_BLE_DATA_PATH"), (Answer{true, ""}));
  EXPECT_EQ(param("set_param", "DEBUG_BLE_DATA_PATH", temp.file("y.bin").string()), (Answer{false, refused}));

  *free_mib = 200;
  f.sim.kavrin->_open_trace_store();
  EXPECT_EQ(param("get_param", "DEBUG_BLE_DATA_PATH"), (Answer{true, temp.file("x.bin").string()}));
  f.sim.kavrin->finalize_trace_store();
}

TEST(WorkerParamWrite, NewEmgSwitchesGoToTheSensorAsFunctionSwitchBytes) {
  SimParamFixture f;
  ASSERT_TRUE(f.sim.ctx->isNewEMG());
  struct Case {
    const char* key;
    const char* value;
    std::uint8_t function_switch;
    const char* emg;
    const char* gest;
  };
  const std::vector<Case> cases = {
      {"NTF_EMG", "OFF", 0, "OFF", "OFF"},  // gestures need the EMG stream
      {"NTF_GEST", "ON", 3, "ON", "ON"},    // and bring it back
      {"NTF_GEST", "OFF", 2, "ON", "OFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(call(f, f.mac, "set_param", c.key, c.value), (Answer{true, "OK"}));
    const auto written = f.sim.new_commands();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], (std::vector<std::uint8_t>{0x85, c.function_switch}));
    EXPECT_EQ(written[1].at(0), 0x4F);  // then the subscription mask, as a command of its own
    f.sim.commands_before = f.sim.sensor->received_commands().size();
    EXPECT_EQ((*f.sim.ctx->notify_map())["NTF_EMG"], c.emg);
    EXPECT_EQ((*f.sim.ctx->notify_map())["NTF_GEST"], c.gest);
  }
  // This family keeps its firmware filters: they read back as set.
  EXPECT_EQ(call(f, f.mac, "set_param", "FILTER_60HZ", "OFF"), (Answer{true, "OK"}));
  EXPECT_EQ(call(f, f.mac, "get_param", "FILTER"),
            (Answer{true, "FILTER_50HZ|ON|FILTER_60HZ|OFF|FILTER_HPF|ON|FILTER_LPF|ON"}));
}

TEST(WorkerParamWrite, AFilterChangeOnAStreamingDeviceRestartsItsStream) {
  SimParamFixture f;
  ASSERT_TRUE(f.sim.on_command(f.sim.ctx->start_streaming()));
  f.sim.commands_before = f.sim.sensor->received_commands().size();
  JournalCapture log;
  EXPECT_EQ(call(f, f.mac, "set_param", "FILTER_HPF", "OFF"), (Answer{true, "OK"}));
  const auto written = f.sim.new_commands();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at(0), 0xAA);  // the firmware filter switch
  EXPECT_EQ(log.count_containing("stop_streaming: done"), 1u);
  EXPECT_EQ(log.count_containing("start_streaming: sending start command to device"), 1u);
  EXPECT_TRUE(f.sim.ctx->isDataTransfering());
  EXPECT_TRUE(f.sim.sensor->streaming());
}

TEST(WorkerParamWrite, AFailedSubscriptionIsReportedAndTheSwitchKept) {
  SimDeviceOptions options;
  options.reply_bound = 1s;  // the init's replies keep it on a loaded machine; only the missing one waits it out
  SimParamFixture f(options);
  sim::Faults faults;
  faults.replies[0x4F] = sim::ReplyFault{sim::ReplyMode::missing, 0ms, -1};
  f.sim.sensor->set_faults(faults);
  const auto [ok, result] = call(f, f.mac, "set_param", "NTF_KAVRIN_GYRO", "OFF");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(result.starts_with("ERROR: set_subscription fail: ")) << result;
  EXPECT_EQ((*f.sim.ctx->notify_map())["NTF_KAVRIN_GYRO"], "OFF");
}

TEST(WorkerParamWrite, SampleRatesOfADeviceThatOffersThem) {
  SimDevice sim("rfstar");
  StreamFixture f;
  f.worker.loops().ensure_device_loops(sim.profile.mac);
  f.worker.devices().enter(sim.profile.mac, {.kavrin = sim.kavrin, .raw_queue = sim.raw, .data_ctx = sim.ctx});
  ASSERT_TRUE(sim.on_command(sim.ctx->init(16)));
  const auto rates = sim.ctx->get_eeg_sample_rate_options();
  ASSERT_GE(rates.size(), 2u);
  std::string list;
  for (int r : rates) list += (list.empty() ? "" : "|") + std::to_string(r);
  EXPECT_EQ(call(f, sim.profile.mac, "get_param", "EEG_SAMPLE_RATE_LIST"), (Answer{true, list}));
  EXPECT_EQ(call(f, sim.profile.mac, "set_param", "EEG_SAMPLE_RATE", "7"),
            (Answer{false, "Error: unsupported sample rate 7, valid: " + list}));
  EXPECT_EQ(call(f, sim.profile.mac, "set_param", "EEG_SAMPLE_RATE", " " + std::to_string(rates.back()) + " "),
            (Answer{true, "OK"}));
  EXPECT_EQ(call(f, sim.profile.mac, "get_param", "EEG_SAMPLE_RATE"), (Answer{true, std::to_string(rates.back())}));
  f.worker.loops().stop_device_loops(sim.profile.mac);
  f.worker.devices().remove(sim.profile.mac);
}

// ---- a stop beside a stream switch write, on a simulated universal-stream sensor ---------------------------

// Holds a loop until released (a minute at most): what is handed to it meanwhile waits behind the hold.
class LoopHold {
 public:
  explicit LoopHold(EventLoop& loop) {
    EXPECT_TRUE(loop.post([held = released_.get_future()] { held.wait_for(60s); }));
  }
  ~LoopHold() { release(); }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  void release() {
    if (!released_now_) released_.set_value();
    released_now_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_now_ = false;
};

// An RFSTAR sensor whose stream is recorded into a capture exported to `capture`.
struct RecordedSensor : SimParamFixture {
  RecordedSensor() : SimParamFixture({}, "rfstar") { sim.ctx->set_data_log(true, capture.string()); }

  WireRecord command(const char* type) const { return {{"type", type}, {"cmd_id", type}, {"device_mac", mac}}; }
  asio::awaitable<void> handler(const WireRecord& cmd) {
    if (cmd["type"] == "start_notification") return streams.start_notification(cmd);
    if (cmd["type"] == "stop_notification") return streams.stop_notification(cmd);
    return streams.set_param(cmd);
  }
  // Runs a command's handler on the device's command loop, as the dispatcher does; its answer.
  WireRecord ask(const WireRecord& cmd) {
    on_device(mac, handler(cmd));
    return next_result();
  }
  WireRecord switch_write(const std::string& key, const std::string& value) const {
    WireRecord cmd = command("set_param");
    cmd["key"] = key;
    cmd["value"] = value;
    return cmd;
  }
  // Lets the sensor send 200 ms of its stream and waits until all of it is delivered.
  void stream_on() {
    sim.sensor->advance(200ms);
    EXPECT_TRUE(sim.decoded_all_sent());
  }

  ScratchDir dir;
  std::filesystem::path capture = dir.file("recorded.bin");
};

enum class FirstOnTheLoop { stop, switch_write };

struct StopBesideSwitch {
  const char* key;
  const char* value;
  FirstOnTheLoop first;
};

std::string stop_beside_switch_name(const ::testing::TestParamInfo<StopBesideSwitch>& info) {
  const auto& c = info.param;
  return std::string(c.key + 4) + "_" + c.value + (c.first == FirstOnTheLoop::stop ? "_StopFirst" : "_SwitchFirst");
}

void PrintTo(const StopBesideSwitch& c, std::ostream* os) {
  *os << c.key << "=" << c.value << (c.first == FirstOnTheLoop::stop ? ", the stop first" : ", the write first");
}

class WorkerStopBesideASwitchWrite : public ::testing::TestWithParam<StopBesideSwitch> {};

// A stop and a stream switch write for one streaming sensor come together: the one that reaches the command
// loop first goes until it waits on the sensor, held there while the other comes. Either way the stop answers
// true for the stream that ran and leaves the sensor stopped; the switch is kept for the next start, which
// sends it; the capture replays to what was delivered.
TEST_P(WorkerStopBesideASwitchWrite, TheStopLeavesTheSensorStoppedAndTheSwitchWaitsForTheNextStart) {
  const auto& c = GetParam();
  RecordedSensor f;
  if (std::string_view(c.value) == "ON") {  // so that the write changes the mask
    ASSERT_EQ(f.ask(f.switch_write(c.key, "OFF"))["result"], "OK");
  }
  const WireRecord started = f.ask(f.command("start_notification"));
  ASSERT_EQ(started["success"], true) << started.dump();
  const std::uint32_t mask_streamed = f.sim.sensor->subscription();
  EXPECT_EQ(mask_streamed, f.sim.ctx->notifyDataFlag());
  f.stream_on();

  const WireRecord stop = f.command("stop_notification");
  const WireRecord write = f.switch_write(c.key, c.value);
  LoopHold hold(f.sim.protocol.loop());  // every sensor write waits: the first command is held at its own
  for (const WireRecord* cmd : c.first == FirstOnTheLoop::stop ? std::array{&stop, &write} : std::array{&write, &stop})
    ASSERT_TRUE(f.worker.loops().command_loop(f.mac)->spawn(f.handler(*cmd)));
  hold.release();
  std::map<std::string, WireRecord> answers;
  for (int i = 0; i < 2; ++i) {
    WireRecord answer = f.next_result();
    const std::string id = answer["cmd_id"];
    answers[id] = std::move(answer);
  }
  EXPECT_EQ(answers["stop_notification"]["success"], true) << answers["stop_notification"].dump();
  EXPECT_EQ(answers["stop_notification"]["result"], true);
  EXPECT_EQ(answers["stop_notification"]["stream_generation"], started["stream_generation"]);
  EXPECT_EQ(answers["set_param"]["result"], "OK");
  EXPECT_FALSE(f.sim.ctx->isDataTransfering());
  EXPECT_FALSE(f.sim.sensor->streaming());
  const auto delivered = f.sim.delivered_count();
  f.stream_on();
  EXPECT_EQ(f.sim.delivered_count(), delivered);

  ASSERT_EQ(f.ask(f.command("start_notification"))["success"], true);
  EXPECT_EQ(f.sim.sensor->subscription(), f.sim.ctx->notifyDataFlag());
  EXPECT_NE(f.sim.sensor->subscription(), mask_streamed);
  f.stream_on();
  ASSERT_EQ(f.ask(f.command("stop_notification"))["result"], true);

  const FrameList live = f.sim.delivered();
  ASSERT_FALSE(live.empty());
  const auto replayed = replayed_batches(f.capture, f.mac);
  ASSERT_EQ(replayed.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_frame(*live[i], replayed[i]);
  }
}

std::vector<StopBesideSwitch> stops_beside_switches() {
  std::vector<StopBesideSwitch> cases;
  for (const auto first : {FirstOnTheLoop::stop, FirstOnTheLoop::switch_write})
    for (const char* key : {"NTF_EEG", "NTF_ECG", "NTF_IMU"})
      for (const char* value : {"ON", "OFF"}) cases.push_back({key, value, first});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KindsAndValues, WorkerStopBesideASwitchWrite, ::testing::ValuesIn(stops_beside_switches()),
                         stop_beside_switch_name);

// With no stop beside it, a switch written while the sensor streams restarts the stream with the new mask.
TEST(WorkerParamWrite, ASwitchWrittenWhileASensorStreamsTakesEffectAtOnce) {
  RecordedSensor f;
  ASSERT_EQ(f.ask(f.command("start_notification"))["success"], true);
  const std::uint32_t mask_streamed = f.sim.sensor->subscription();
  f.stream_on();
  EXPECT_EQ(f.ask(f.switch_write("NTF_EEG", "OFF"))["result"], "OK");
  EXPECT_TRUE(f.sim.sensor->streaming());
  EXPECT_TRUE(f.sim.ctx->isDataTransfering());
  EXPECT_EQ(f.sim.sensor->subscription(), f.sim.ctx->notifyDataFlag());
  EXPECT_NE(f.sim.sensor->subscription(), mask_streamed);
  ASSERT_EQ(f.ask(f.command("stop_notification"))["result"], true);
}

}  // namespace
}  // namespace sensor::test
