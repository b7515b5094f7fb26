// Eight simulated sensors streaming at their full rates through the real worker process: the batches
// per second the application receives and the worker's CPU time per sensor, as ratios to the same eight
// sensors decoded in this process (protocol objects and data contexts on loops of their own, as the
// worker arranges them, without the queues), measured in the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/worker_link/worker_process.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "sim/gatt.hpp"
#include "sim/scenario.hpp"
#include "bench/support/ratio.hpp"

namespace {

using namespace sensor;
using namespace std::chrono_literals;

constexpr auto STREAMING = 4s;
constexpr int SENSORS = 8;

// Four new-EMG sensors, two older QRV sensors and two RFSTAR sensors, every stream on.
std::filesystem::path write_scenario() {
  const char* profiles[SENSORS] = {"qrv-emg", "qrv-emg", "qrv-emg", "qrv-emg", "qrv-velmo", "qrv-velmo", "rfstar", "rfstar"};
  std::ostringstream text;
  text << R"({"pacing": "realtime", "seed": 7, "sensors": [)";
  for (int i = 0; i < SENSORS; ++i)
    text << (i ? ", " : "") << R"({"profile": ")" << profiles[i] << R"(", "mac": "C0:11:22:33:44:)"
         << (10 + i) << R"(", "connection_interval_ms": 7.5})";
  text << "]}";
  const auto path = std::filesystem::temp_directory_path() / "worker_streams_bench.json";
  std::ofstream(path) << text.str();
  return path;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process of this machine, in nanoseconds (/proc counts it in clock ticks).
double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec spent{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The streaming, in windows: per window the time per batch received and the CPU time per sensor and
// second of streaming (as nanoseconds per second); the medians are the figures, their spreads show
// how much the windows differ.
struct Figures {
  bench::Passes batch_ns;
  bench::Passes cpu_ns_per_sensor_second;
};

constexpr int WINDOWS = 8;

template <class CpuSeconds>
Figures stream_windows(CpuSeconds&& cpu_seconds, const std::atomic<std::uint64_t>& batches, std::size_t sensors) {
  Figures figures;
  for (int w = 0; w < WINDOWS; ++w) {
    const double cpu_before = cpu_seconds();
    const std::uint64_t batches_before = batches.load();
    const double wall_ns = bench::elapsed_ns([] { std::this_thread::sleep_for(std::chrono::milliseconds(STREAMING) / WINDOWS); });
    figures.batch_ns.add(wall_ns, std::max(1.0, static_cast<double>(batches.load() - batches_before)));
    figures.cpu_ns_per_sensor_second.add((cpu_seconds() - cpu_before) * 1e9, wall_ns / 1e9 * static_cast<double>(sensors));
  }
  return figures;
}

template <class T>
T on(EventLoop& loop, asio::awaitable<T> op) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("operation did not finish");
  return future.get();
}

// The baseline: the sensors decoded in this process.
Figures in_process() {
  const std::shared_ptr<duver::Backend> backend = sim::backend_from_environment();
  LoopThread protocol("kavrin_event");
  const auto found = on(protocol.loop(), backend->discover(1000ms, {}));
  struct Session {
    std::unique_ptr<LoopThread> command, data;
    std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>(DUVER_DATA_QUEUE_MAXSIZE);
    std::shared_ptr<kavrin::Kavrin> kavrin;
    std::shared_ptr<DeviceHandleDataCtx> ctx;
    TaskHandle parse;
  };
  std::atomic<std::uint64_t> batches{0};
  std::vector<Session> sessions;
  for (const auto& [address, device] : found) {
    const auto mac = _extract_mac(device.device, device.advertisement);
    if (!mac) continue;
    const bool rfstar = device.advertisement.service_data.count(std::string(RFSTAR_SERVICE_GUID)) != 0;
    const auto family = rfstar ? sim::ChipFamily::RFSTAR : sim::ChipFamily::QRV;
    Session& s = sessions.emplace_back();
    s.command = std::make_unique<LoopThread>(*mac + "_event");
    s.data = std::make_unique<LoopThread>(*mac + "_data_event");
    s.kavrin = std::make_shared<kavrin::Kavrin>(backend, device.device, std::string(sim::cmd_char(family)),
                                                std::string(sim::data_char(family)), rfstar, s.command->loop(),
                                                protocol.loop(), rfstar ? BLEChipType::RFSTAR : BLEChipType::QRV,
                                                duver::ClientOptions{}, *mac);
    DataCtxOptions options;
    options.kavrin = s.kavrin;
    s.ctx = DeviceHandleDataCtx::create(*mac, s.raw, s.data->loop(), std::move(options));
    s.parse = s.data->loop().spawn(s.ctx->run_parse_loop([&batches](FrameList& frames) { batches += frames.size(); }));
    on(s.command->loop(), s.kavrin->connect([](duver::Client&) {}, s.raw));
    on(s.command->loop(), s.ctx->init(16));
  }
  for (auto& s : sessions) on(s.command->loop(), s.ctx->start_streaming());
  auto figures = stream_windows([] { return process_cpu_seconds(); }, batches, sessions.size());
  for (auto& s : sessions) {
    on(s.command->loop(), s.ctx->stop_streaming());
    on(s.command->loop(), s.kavrin->disconnect());
    s.ctx->close();
    s.parse.cancel();
  }
  return figures;
}

// The same sensors through the worker process and its queues.
Figures through_worker() {
  LinkQueues queues;
  WorkerProcess worker;
  WorkerSettings settings;
  settings.file_output_enabled = false;
  worker.start(settings, queues.take_worker_ends());
  const auto result_of = [&](std::string_view type, const std::string& id = {}) {
    for (;;) {
      auto message = queues.results().get_for(60s);
      if (!message) throw std::runtime_error("the worker went silent");
      if ((*message)["type"] == type && (id.empty() || (*message)["cmd_id"] == id)) return *message;
    }
  };
  int sent = 0;
  const auto ask = [&](WireRecord cmd) {
    const std::string id = "b" + std::to_string(++sent);
    cmd["cmd_id"] = id;
    if (!queues.commands().put_for(cmd, 5s)) throw std::runtime_error("the worker takes no commands");
    auto answer = result_of("command_result", id);
    if (answer["success"] != true) throw std::runtime_error(fmt::format("the worker refused {}: {}", cmd.dump(), answer.dump()));
    return answer;
  };
  result_of("backend_info");
  // A round can end before every sensor has advertised: scan until all are seen.
  const auto wanted = static_cast<std::size_t>(SENSORS);
  WireRecord scanned = WireRecord::array();
  for (int round = 0; round < 5 && scanned.size() < wanted; ++round) {
    queues.commands().put_for(WireRecord{{"type", "scan_once"}, {"period", 1000}}, 5s);
    scanned = result_of("scan_once_result")["devices"];
  }
  if (scanned.size() < wanted) throw std::runtime_error(fmt::format("the worker found {} sensors", scanned.size()));
  std::vector<std::string> macs;
  for (const auto& device : scanned) {
    const std::string mac = device["mac"];
    ask({{"type", "connect"}, {"device_mac", mac}, {"device_address", device["address"]}, {"name", device["name"]},
         {"service_data", device["service_data"]}});
    ask({{"type", "init"}, {"device_mac", mac}, {"package_sample_count", 16}});
    macs.push_back(mac);
  }
  std::atomic<std::uint64_t> batches{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      if (auto message = queues.data().get_for(100ms)) batches += (*message)["data"].size();
    }
  });
  for (const auto& mac : macs) ask({{"type", "start_notification"}, {"device_mac", mac}});
  auto figures = stream_windows([&] { return process_cpu_seconds(worker.pid()); }, batches, macs.size());
  for (const auto& mac : macs) ask({{"type", "stop_notification"}, {"device_mac", mac}});
  reading = false;
  reader.join();
  queues.commands().put_for(WireRecord{{"type", "terminate"}}, 5s);
  worker.join_for(10s);
  return figures;
}

void EightSensorsThroughTheWorker(benchmark::State& state) {
  ::setenv("BIOLANE_SIM_SENSORS", write_scenario().c_str(), 1);  // before the journal starts any thread
  Journal::set_log_dir({}, false);
  for (auto _ : state) {
    Figures baseline = in_process();
    Figures worker = through_worker();
    state.counters["batches_per_s"] = 1e9 / worker.batch_ns.median();
    state.counters["batches_ratio_to_in_process"] = baseline.batch_ns.median() / worker.batch_ns.median();
    state.counters["batches_spread"] = worker.batch_ns.spread();
    state.counters["cpu_ms_per_s_per_sensor"] = worker.cpu_ns_per_sensor_second.median() / 1e6;
    bench::report_ratio(state, "cpu_ratio_to_in_process", worker.cpu_ns_per_sensor_second, baseline.cpu_ns_per_sensor_second);
  }
}
BENCHMARK(EightSensorsThroughTheWorker)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
