#pragma once
// The worker's stream handlers over a RadioWorker whose queue ends are in-process sinks: devices are
// entered as the connect sequence enters them, with their data context on the worker's data loop of
// their MAC, over the fake link and stream switch of the data-context tests or over a protocol object
// connected to a simulated sensor.

#include <chrono>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {

using namespace std::chrono_literals;

inline RadioWorker::Options quiet_worker_options() {
  RadioWorker::Options o;
  o.file_output_enabled = false;
  return o;
}

inline StreamTimings short_stream_timings() {
  StreamTimings t;
  t.pump_restart = 20ms;
  t.stop_stream = 2s;
  return t;
}

// EEG packets of one 8-bit sample on one channel, package index in byte 1 and the sample in byte 3.
inline std::vector<std::uint8_t> eeg_packet(int index, int value) {
  return {16, static_cast<std::uint8_t>(index), 0, static_cast<std::uint8_t>(value)};
}

// A replay configuration with one EEG slot that decodes eeg_packet: one channel, one sample a batch,
// scale 0.5.
inline ReplayConfig eeg_config(const std::string& mac, std::string name = "EEG-Sim", double rate = 100.0) {
  const ReplayConfig slot{{"type_index", 0},
                          {"notify_kind", 16},
                          {"sample_rate", rate},
                          {"channel_count", 1},
                          {"package_sample_count", 1},
                          {"min_package_sample_count", 1},
                          {"package_index_length", 1},
                          {"resolution_bits", 8},
                          {"resolution_signed", 1},
                          {"channel_mask", 1},
                          {"k", 0.5}};
  return ReplayConfig{{"version", 1},
                      {"device_mac", mac},
                      {"device_name", name},
                      {"chip_type", 0},
                      {"is_universal_stream", false},
                      {"device_info", {{"DeviceName", name}, {"EegChannelCount", 1}, {"EegSampleRate", rate}}},
                      {"signal_frames", ReplayConfig::array({slot})}};
}

struct FakeDevice {
  std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>(DUVER_DATA_QUEUE_MAXSIZE);
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::shared_ptr<DeviceHandleDataCtx> ctx;
};

struct StreamFixture {
  // The worker's data queue is `data`, or `data_end` when given.
  explicit StreamFixture(StreamTimings timings = short_stream_timings(), std::size_t data_capacity = 1'000'000,
                         MessageSink* data_end = nullptr)
      : data(data_capacity),
        worker(quiet_worker_options(), {commands, results, data_end ? *data_end : data}),
        streams(worker, timings) {
    worker.publisher().start();
  }
  ~StreamFixture() {
    for (auto& device : devices) device.ctx->close();
    worker.loops().stop_all();  // ends the tasks that hold the contexts before they are released
  }

  // A connected device as the connect sequence leaves it: loops made, data context registered.
  FakeDevice& add_device(const std::string& mac) {
    worker.loops().ensure_device_loops(mac);
    FakeDevice& device = devices.emplace_back();
    DataCtxOptions options;
    options.link = device.link;
    options.stream = device.stream;
    options.timings.watchdog_interval = std::chrono::hours(1);
    options.timings.drain_limit = 300ms;
    device.ctx = DeviceHandleDataCtx::create(mac, device.raw, *worker.loops().data_loop(mac), std::move(options));
    worker.devices().enter(mac, {.kavrin = nullptr, .raw_queue = device.raw, .data_ctx = device.ctx});
    return device;
  }

  // Runs a handler on the device's command loop, as the dispatcher does.
  void on_device(const std::string& mac, asio::awaitable<void> op) {
    run_blocking(*worker.loops().command_loop(mac), std::move(op));
  }

  // The next message of a queue; a failure when none comes within 10 s.
  static WireRecord next(FakeSink& sink) {
    auto message = sink.take(10s);
    if (!message) throw std::runtime_error("no message came");
    return std::move(*message);
  }
  WireRecord next_result() { return next(results); }

  FakeCommandSource commands;
  FakeSink results, data;
  RadioWorker worker;
  WorkerStreams streams;
  std::deque<FakeDevice> devices;  // a deque: references stay valid as devices are added
};

}  // namespace sensor::test
