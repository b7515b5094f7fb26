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
#include <set>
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

constexpr auto STREAMING = 6s;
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

// The two sides take turns streaming, TURNS times each, so that a change of the machine's load falls on
// both alike. A turn starts the side's streams, lets a window go by uncounted (the streams starting),
// counts WINDOWS_PER_TURN windows and stops them.
constexpr int TURNS = 6;
constexpr int WINDOWS_PER_TURN = 2;
constexpr auto WINDOW = std::chrono::milliseconds(STREAMING) / (TURNS * WINDOWS_PER_TURN);

template <class CpuSeconds>
void add_windows(Figures& figures, CpuSeconds&& cpu_seconds, const std::atomic<std::uint64_t>& batches, std::size_t sensors) {
  std::this_thread::sleep_for(WINDOW);
  for (int w = 0; w < WINDOWS_PER_TURN; ++w) {
    const double cpu_before = cpu_seconds();
    const std::uint64_t batches_before = batches.load();
    const double wall_ns = bench::elapsed_ns([] { std::this_thread::sleep_for(WINDOW); });
    figures.batch_ns.add(wall_ns, std::max(1.0, static_cast<double>(batches.load() - batches_before)));
    figures.cpu_ns_per_sensor_second.add((cpu_seconds() - cpu_before) * 1e9, wall_ns / 1e9 * static_cast<double>(sensors));
  }
}

template <class T>
T finished(std::future<T>& future) {
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("operation did not finish");
  return future.get();
}

template <class T>
T on(EventLoop& loop, asio::awaitable<T> op) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  return finished(future);
}

// The baseline: the sensors decoded in this process.
class InProcess {
 public:
  InProcess() {
    const auto found = on(protocol_.loop(), backend_->discover(1000ms, {}));
    for (const auto& [address, device] : found) {
      const auto mac = _extract_mac(device.device, device.advertisement);
      if (!mac) continue;
      const bool rfstar = device.advertisement.service_data.count(std::string(RFSTAR_SERVICE_GUID)) != 0;
      const auto family = rfstar ? sim::ChipFamily::RFSTAR : sim::ChipFamily::QRV;
      Session& s = sessions_.emplace_back();
      s.command = std::make_unique<LoopThread>(*mac + "_event");
      s.data = std::make_unique<LoopThread>(*mac + "_data_event");
      s.kavrin = std::make_shared<kavrin::Kavrin>(backend_, device.device, std::string(sim::cmd_char(family)),
                                                  std::string(sim::data_char(family)), rfstar, s.command->loop(),
                                                  protocol_.loop(), rfstar ? BLEChipType::RFSTAR : BLEChipType::QRV,
                                                  duver::ClientOptions{}, *mac);
      DataCtxOptions options;
      options.kavrin = s.kavrin;
      s.ctx = DeviceHandleDataCtx::create(*mac, s.raw, s.data->loop(), std::move(options));
      s.parse = s.data->loop().spawn(s.ctx->run_parse_loop([this](FrameList& frames) { batches_ += frames.size(); }));
      on(s.command->loop(), s.kavrin->connect([](duver::Client&) {}, s.raw));
      on(s.command->loop(), s.ctx->init(16));
    }
  }
  ~InProcess() {
    for (auto& s : sessions_) {
      on(s.command->loop(), s.kavrin->disconnect());
      s.ctx->close();
      s.parse.cancel();
    }
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  void turn(Figures& figures) {
    on_each([](Session& s) { return s.ctx->start_streaming(); });
    add_windows(figures, [] { return process_cpu_seconds(); }, batches_, sessions_.size());
    on_each([](Session& s) { return s.ctx->stop_streaming(); });
  }

 private:
  struct Session {
    std::unique_ptr<LoopThread> command, data;
    std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>(DUVER_DATA_QUEUE_MAXSIZE);
    std::shared_ptr<kavrin::Kavrin> kavrin;
    std::shared_ptr<DeviceHandleDataCtx> ctx;
    TaskHandle parse;
  };
  // `op` for every sensor at once, each on its command loop; returns once all have finished.
  template <class Op>
  void on_each(Op op) {
    std::vector<std::future<bool>> futures;
    for (auto& s : sessions_) futures.push_back(asio::co_spawn(s.command->loop().context(), op(s), asio::use_future));
    for (auto& f : futures) finished(f);
  }

  const std::shared_ptr<duver::Backend> backend_ = sim::backend_from_environment();
  LoopThread protocol_{"kavrin_event"};
  std::atomic<std::uint64_t> batches_{0};
  std::vector<Session> sessions_;
};

// The same sensors through the worker process and its queues.
class ThroughWorker {
 public:
  ThroughWorker() {
    WorkerSettings settings;
    settings.file_output_enabled = false;
    worker_.start(settings, queues_.take_worker_ends());
    result_of("backend_info");
    // A round can end before every sensor has advertised: scan until all are seen.
    const auto wanted = static_cast<std::size_t>(SENSORS);
    WireRecord scanned = WireRecord::array();
    for (int round = 0; round < 5 && scanned.size() < wanted; ++round) {
      queues_.commands().put_for(WireRecord{{"type", "scan_once"}, {"period", 1000}}, 5s);
      scanned = result_of("scan_once_result")["devices"];
    }
    if (scanned.size() < wanted) throw std::runtime_error(fmt::format("the worker found {} sensors", scanned.size()));
    for (const auto& device : scanned) {
      const std::string mac = device["mac"];
      ask({{"type", "connect"}, {"device_mac", mac}, {"device_address", device["address"]}, {"name", device["name"]},
           {"service_data", device["service_data"]}});
      ask({{"type", "init"}, {"device_mac", mac}, {"package_sample_count", 16}});
      macs_.push_back(mac);
    }
    reader_ = std::thread([this] {
      while (reading_.load()) {
        if (auto message = queues_.data().get_for(100ms)) batches_ += (*message)["data"].size();
      }
    });
  }
  ~ThroughWorker() {
    reading_ = false;
    reader_.join();
    queues_.commands().put_for(WireRecord{{"type", "terminate"}}, 5s);
    worker_.join_for(10s);
  }
  ThroughWorker(const ThroughWorker&) = delete;
  ThroughWorker& operator=(const ThroughWorker&) = delete;

  void turn(Figures& figures) {
    ask_each("start_notification");
    add_windows(figures, [this] { return process_cpu_seconds(worker_.pid()); }, batches_, macs_.size());
    ask_each("stop_notification");
  }

 private:
  WireRecord result_of(std::string_view type, const std::string& id = {}) {
    for (;;) {
      auto message = queues_.results().get_for(60s);
      if (!message) throw std::runtime_error("the worker went silent");
      if ((*message)["type"] == type && (id.empty() || (*message)["cmd_id"] == id)) return *message;
    }
  }
  std::string send(WireRecord cmd) {
    const std::string id = fmt::format("b{}", ++sent_);
    cmd["cmd_id"] = id;
    if (!queues_.commands().put_for(cmd, 5s)) throw std::runtime_error("the worker takes no commands");
    return id;
  }
  static void check(const WireRecord& answer) {
    if (answer["success"] != true) throw std::runtime_error(fmt::format("the worker refused a command: {}", answer.dump()));
  }
  void ask(WireRecord cmd) { check(result_of("command_result", send(std::move(cmd)))); }
  // The command `type` for every sensor at once; returns once all have been answered.
  void ask_each(const char* type) {
    std::set<std::string> waiting;
    for (const auto& mac : macs_) waiting.insert(send({{"type", type}, {"device_mac", mac}}));
    while (!waiting.empty()) {
      const auto answer = result_of("command_result");
      if (waiting.erase(answer.value("cmd_id", std::string())) != 0) check(answer);
    }
  }

  LinkQueues queues_;
  WorkerProcess worker_;
  int sent_ = 0;
  std::vector<std::string> macs_;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

void EightSensorsThroughTheWorker(benchmark::State& state) {
  ::setenv("BIOLANE_SIM_SENSORS", write_scenario().c_str(), 1);  // before the journal starts any thread
  Journal::set_log_dir({}, false);
  // Both sides' threads, the worker process's included, on the same CPU: the CPU time of the same work
  // differs from CPU to CPU of a virtual machine (each shares its host core differently), and waking a
  // thread on an idle CPU costs more than beside the waker, so where the scheduler put each side's threads
  // moved the ratio by more than the sides differ.
  const bench::PinnedCpus pin(1);
  for (auto _ : state) {
    InProcess in_process;
    ThroughWorker through_worker;
    Figures baseline;
    Figures worker;
    for (int t = 0; t < TURNS; ++t) {
      in_process.turn(baseline);
      through_worker.turn(worker);
    }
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
