// Connects every sensor of a simulated scenario (BIOLANE_SIM_SENSORS), initialises it, streams for a few
// seconds and prints what was decoded. Each sensor gets a protocol object on the shared protocol loop and
// a data context on a command loop and a data loop of its own, as the radio worker arranges them.
//
//   BIOLANE_SIM_SENSORS=sim/scenarios/demo.json sim_session [seconds]

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/signal_frame/notify_kind.hpp"
#include "sim/scenario.hpp"

namespace {

using namespace std::chrono_literals;
using sensor::EventLoop;
using sensor::LoopThread;

// The characteristics of each chip family: command channel and data channel.
constexpr std::string_view QRV_CMD_NOTIFY_CHAR_UUID = "f000ffe1-0451-4000-b000-000000000000";
constexpr std::string_view QRV_DATA_NOTIFY_CHAR_UUID = "f000ffe2-0451-4000-b000-000000000000";
constexpr std::string_view RFSTAR_CMD_UUID = "00000002-0000-1000-8000-00805f9b34fb";
constexpr std::string_view RFSTAR_DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb";

// Runs a coroutine on the given loop and blocks the calling thread until it ends or the bound
// passes. Call it from outside that loop's thread: blocking the loop would keep the operation from
// ever progressing. An exception thrown in the coroutine comes out of get() here.
template <class T>
T await_on(EventLoop& loop, asio::awaitable<T> op, std::chrono::seconds bound = 30s) {
  auto future = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("operation did not finish");
  return future.get();
}

// What one stream delivered, per data kind.
struct KindStats {
  std::size_t batches = 0;
  std::size_t samples = 0;  // on the first channel of each batch
  // Lost samples are counted in samples too: a batch of 10 with 2 lost adds 10 there and 2 here.
  std::size_t lost = 0;
  double sample_rate = 0.0;
  double first_abs_ts = 0.0;
};

// One sensor from connection to report. The protocol object and the data context share the queue
// raw_, and decoded frames reach take() on the data loop while run() blocks on a thread of its
// caller's.
class SensorSession {
 public:
  SensorSession(std::shared_ptr<duver::Backend> backend, EventLoop& protocol, const duver::Discovered& found,
                std::string mac)
      : mac_(std::move(mac)), command_(mac_ + "_event"), data_(mac_ + "_data_event") {
    const auto& service_data = found.advertisement.service_data;
    // The service data key alone picks the family; without it the sensor is treated as QRV. Both
    // characteristics and the chip type follow this one flag, so they cannot disagree.
    const bool rfstar = service_data.count(std::string(sensor::RFSTAR_SERVICE_GUID)) != 0;
    kavrin_ = std::make_shared<sensor::kavrin::Kavrin>(
        std::move(backend), found.device, std::string(rfstar ? RFSTAR_CMD_UUID : QRV_CMD_NOTIFY_CHAR_UUID),
        std::string(rfstar ? RFSTAR_DATA_UUID : QRV_DATA_NOTIFY_CHAR_UUID), rfstar, command_.loop(), protocol,
        rfstar ? sensor::BLEChipType::RFSTAR : sensor::BLEChipType::QRV, duver::ClientOptions{}, mac_);
    sensor::DataCtxOptions options;
    options.kavrin = kavrin_;
    ctx_ = sensor::DeviceHandleDataCtx::create(mac_, raw_, data_.loop(), std::move(options));
    // Started before any connection, so the consumer is in place when data arrives. The callback
    // holds a bare this, which is why the destructor waits for the loop to end.
    parse_loop_ = data_.loop().spawn(ctx_->run_parse_loop([this](sensor::FrameList& frames) { take(frames); }));
  }

  ~SensorSession() {
    ctx_->close();
    parse_loop_.cancel();
    // The parse loop holds the context until it has ended on the data loop.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!parse_loop_.done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The loops stop last because the cancelled parse loop needs a running data loop to finish on.
    command_.stop();
    data_.stop();
  }

  void run(std::chrono::seconds streaming) {
    // Connecting hands over the same queue that the context was created with.
    await_on(command_.loop(), kavrin_->connect([](duver::Client&) {}, raw_));
    if (!await_on(command_.loop(), ctx_->init(20))) throw std::runtime_error("initialisation failed");
    const auto battery = await_on(command_.loop(), kavrin_->get_battery_level());
    const auto info = ctx_->device_info().value_or(sensor::DeviceInfo{});
    fmt::print("{} {} (model {}, firmware {}, battery {}%)\n", mac_, info.DeviceName, info.ModelName,
               info.FirmwareVersion, battery);
    if (!await_on(command_.loop(), ctx_->start_streaming())) throw std::runtime_error("stream start failed");
    // Only this session's thread sleeps; the loops go on receiving and decoding meanwhile.
    std::this_thread::sleep_for(streaming);
    await_on(command_.loop(), ctx_->stop_streaming());
    await_on(command_.loop(), kavrin_->disconnect());
  }

  // The lock is still needed after run() has returned, since the parse loop lives until the
  // destructor.
  void report() {
    std::lock_guard lock(mutex_);
    fmt::print("{}\n", mac_);
    for (const auto& [kind, s] : stats_)
      fmt::print("  {:<14} {:>7.1f} Hz  {:>5} batches  {:>7} samples  {:>4} lost  first sample at {:.3f}\n", kind,
                 s.sample_rate, s.batches, s.samples, s.lost, s.first_abs_ts);
  }

 private:
  void take(const sensor::FrameList& frames) {
    std::lock_guard lock(mutex_);
    for (const auto& frame : frames) {
      auto& s = stats_[std::string(sensor::to_string(frame->_notifyKind))];
      ++s.batches;
      s.sample_rate = frame->_sampleRate;
      // A frame without samples still counts as a batch and updates the rate, but has no first
      // sample to read below.
      if (frame->_channelSamples.empty() || frame->_channelSamples[0].empty()) continue;
      const auto& first_channel = frame->_channelSamples[0];
      // Zero samples so far means this is the kind's first non-empty batch, so later batches leave
      // the timestamp alone.
      if (s.samples == 0) s.first_abs_ts = first_channel.front()._absTimeStampInSec;
      s.samples += first_channel.size();
      for (const auto& sample : first_channel) s.lost += sample._isLost;
    }
  }

  // Declared before the loops because their names are built from it during initialisation.
  std::string mac_;
  LoopThread command_;
  LoopThread data_;
  std::shared_ptr<sensor::kavrin::RawQueue> raw_ =
      std::make_shared<sensor::kavrin::RawQueue>(sensor::DUVER_RESULT_QUEUE_MAXSIZE);
  // Declared after the loops, so that this object and the context are released before the loop
  // threads are destroyed.
  std::shared_ptr<sensor::kavrin::Kavrin> kavrin_;
  std::shared_ptr<sensor::DeviceHandleDataCtx> ctx_;
  sensor::TaskHandle parse_loop_;
  std::mutex mutex_;
  std::map<std::string, KindStats> stats_;
};

}  // namespace

// Returns 2 when no scenario can be used, 1 when any session failed and 0 otherwise, even if no
// sensor was found.
int main(int argc, char** argv) {
  // No argument gives 3 seconds; "0" or text that is not a number gives 1, as atoi yields 0 and
  // the maximum lifts it.
  const auto streaming = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
  std::shared_ptr<sim::SimBackend> backend;
  try {
    backend = sim::backend_from_environment();
  } catch (const std::exception& e) {
    fmt::print(stderr, "scenario: {}\n", e.what());
    return 2;
  }
  if (!backend) {
    fmt::print(stderr, "set BIOLANE_SIM_SENSORS to a scenario file, e.g. sim/scenarios/demo.json\n");
    return 2;
  }
  // Declared before the sessions, which keep using its loop until they are destroyed.
  LoopThread protocol("kavrin_event");
  const auto found = await_on(protocol.loop(), backend->discover(2000ms, {}));
  std::vector<std::unique_ptr<SensorSession>> sessions;
  for (const auto& [address, device] : found) {
    const auto mac = sensor::_extract_mac(device.device, device.advertisement);
    // The address is dereferenced only after this test, so a device without one is skipped like
    // one that does not match.
    if (!sensor::_match_device(device.device, device.advertisement) || !mac) continue;
    sessions.push_back(std::make_unique<SensorSession>(backend, protocol.loop(), device, *mac));
  }
  fmt::print("{} sensor(s) found\n", sessions.size());
  std::vector<std::thread> runs;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Each thread gets its session pointer by value, since the loop variable changes; the vector
  // stays untouched until all have joined. Exceptions are caught inside because one leaving a
  // thread would terminate the process.
  for (auto& session : sessions)
    runs.emplace_back([&, s = session.get()] {
      try {
        s->run(streaming);
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(e.what());
      }
    });
  // After the joins no thread writes to failures any more, so it is read below without its mutex.
  for (auto& t : runs) t.join();
  for (auto& session : sessions) session->report();
  for (const auto& f : failures) fmt::print(stderr, "failed: {}\n", f);
  sessions.clear();
  return failures.empty() ? 0 : 1;
}
