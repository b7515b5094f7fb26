#pragma once
// A data context over a protocol object connected to one simulated sensor, built as the worker builds
// them: protocol loop, command loop and data loop of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sim/backend.hpp"
#include "sim/gatt.hpp"
#include "tests/decode_state/data_ctx_fixture.hpp"

namespace sensor::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The two ways a command goes unanswered: lost on its way (the sensor never acts on it) or only its
// answer lost (it did).
inline constexpr sim::ReplyMode UNANSWERED[] = {sim::ReplyMode::lost, sim::ReplyMode::missing};
inline const char* unanswered_name(sim::ReplyMode mode) {
  return mode == sim::ReplyMode::lost ? "command lost" : "answer lost";
}

struct SimDeviceOptions {
  std::function<void(sim::Profile&)> edit_profile;
  sim::Faults faults;
  std::chrono::milliseconds reply_bound{10000};  // the protocol object's wait for one reply
  std::optional<std::chrono::milliseconds> switch_reply_bound;  // a stream switch's; reply_bound when unset
  Duration link_bound = TIMEOUT;                                // each connect attempt and notification switch
  // The back end the protocol object connects through, built over the simulated sensors; by default
  // the simulated back end itself.
  std::function<std::shared_ptr<duver::Backend>(std::shared_ptr<sim::SimBackend>)> radio;
  kavrin::CaptureOptions capture;  // of the protocol object's capture
  std::chrono::milliseconds first_packet_wait{3000};
  std::chrono::milliseconds drain_limit{300};
  std::size_t raw_capacity = DUVER_RESULT_QUEUE_MAXSIZE;  // of the raw notification queue
  // The link the context reaches the protocol object through; by default the one it makes over it.
  std::function<std::shared_ptr<DeviceLink>(std::shared_ptr<kavrin::Kavrin>)> link;
};

struct SimDevice {
  explicit SimDevice(const char* profile_name, SimDeviceOptions o = {}) {
    profile = *sim::builtin_profile(profile_name);
    if (o.edit_profile) o.edit_profile(profile);
    sensor = backend->add_sensor(profile, 11, o.faults);
    raw = std::make_shared<RawQueue>(o.raw_capacity);
    const bool rfstar = profile.family == sim::ChipFamily::RFSTAR;
    kavrin::Timings kt;
    kt.write = 10s;
    kt.reply = o.reply_bound;
    kt.stream_switch_reply = o.switch_reply_bound.value_or(o.reply_bound);
    kt.link = o.link_bound;
    kt.settle = 10ms;
    kt.retry_pause = 20ms;
    radio = o.radio ? o.radio(backend) : backend;
    kavrin = std::make_shared<kavrin::Kavrin>(
        radio, sensor->device(), std::string(sim::cmd_char(profile.family)), std::string(sim::data_char(profile.family)),
        rfstar, command.loop(), protocol.loop(), rfstar ? BLEChipType::RFSTAR : BLEChipType::QRV, duver::ClientOptions{},
        profile.mac, kt, std::move(o.capture));
    DataCtxOptions options;
    options.kavrin = kavrin;
    if (o.link) options.link = o.link(kavrin);
    options.timings.watchdog_interval = std::chrono::hours(1);
    options.timings.init_retry_delay = 20ms;
    options.timings.function_switch_settle = 10ms;
    options.timings.drain_limit = o.drain_limit;
    options.timings.first_packet_wait = o.first_packet_wait;
    ctx = DeviceHandleDataCtx::create(profile.mac, raw, data.loop(), std::move(options));
    start_parse_loop();
    on_command(kavrin->connect([](duver::Client&) {}, raw));
    commands_before = sensor->received_commands().size();
  }
  ~SimDevice() {
    ctx->close();
    parse_loop.cancel();
    EXPECT_TRUE(eventually([&] { return parse_loop.done() && ctx.use_count() == 1; }));
    ctx.reset();
    // The sensor answers on the command loop, after its latency: a reply still due (a command whose wait was
    // cancelled) must not be handed to that loop once it is gone. Dropped on the radio loop, the link takes
    // nothing more there.
    sensor->drop_link();
    command.stop();
    protocol.stop();
  }

  // The parse loop also routes the universal stream's command replies.
  void start_parse_loop() {
    parse_loop = data.loop().spawn(ctx->run_parse_loop([this](FrameList& batch) { take(batch); }), {});
  }
  // Nothing is taken off the raw queue until start_parse_loop().
  void stop_parse_loop() {
    parse_loop.cancel();
    EXPECT_TRUE(eventually([&] { return parse_loop.done(); }));
  }

  template <class T>
  T on_command(asio::awaitable<T> op) {
    return run_blocking(command.loop(), std::move(op));
  }
  // Command frames the sensor received since the fixture connected.
  std::vector<Bytes> new_commands() const {
    auto all = sensor->received_commands();
    return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(commands_before), all.end());
  }
  // The sensor leaves the next command of this code unanswered, as `mode` says.
  void leave_next_unanswered(std::uint8_t code, sim::ReplyMode mode) {
    sim::Faults faults;
    faults.replies[code] = sim::ReplyFault{mode, {}, 1};
    sensor->set_faults(faults);
  }
  FrameConfig slot(SignalFrameType type) { return on_command(ctx->slot_config(type)); }
  // Frames delivered so far, in order.
  FrameList delivered() {
    std::lock_guard lock(frames_mutex);
    FrameList out;
    for (auto& f : frames) out.push_back(std::make_unique<SignalFrame>(*f));
    return out;
  }
  // Waits until everything the sensor sent so far has been decoded and its batches delivered.
  bool decoded_all_sent() {
    sensor->flush();
    return eventually([&] { return raw->size() == 0 && ctx->parse_idle(); });
  }
  std::size_t delivered_count() {
    std::lock_guard lock(frames_mutex);
    return frames.size();
  }
  void take(FrameList& batch) {
    std::lock_guard lock(frames_mutex);
    for (auto& f : batch) frames.push_back(std::move(f));
  }

  sim::Profile profile;
  std::shared_ptr<sim::SimBackend> backend =
      std::make_shared<sim::SimBackend>(sim::Pacing::manual, sim::Timings{5ms, 1ms, 5000ms});
  LoopThread command{"sim-device-command"};
  LoopThread protocol{"sim-device-protocol"};
  LoopThread data{"sim-device-data"};
  std::shared_ptr<duver::Backend> radio;
  std::shared_ptr<sim::SimSensor> sensor;
  std::shared_ptr<RawQueue> raw;
  std::shared_ptr<kavrin::Kavrin> kavrin;
  std::shared_ptr<DeviceHandleDataCtx> ctx;
  std::size_t commands_before = 0;
  TaskHandle parse_loop;
  std::mutex frames_mutex;
  FrameList frames;
};

}  // namespace sensor::test
