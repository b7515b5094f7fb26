// The kit's main job through its public interface: scan the simulated sensors of a scenario, connect
// and initialise them, start their streams together, show per sensor and data kind the measured rate,
// samples and losses once a second, stop, replay one capture, convert it to CSV and say where the
// logs, captures and CSV are. Ctrl-C stops cleanly.
//
//   hub_demo <scenario.json> [seconds]        simulated sensors in the worker process
//   hub_demo --dongles <dir> [seconds]        simulated dongles served in <dir> (sim_dongle_rack), reached
//                                             through the worker's dongle back end and our own BLE host

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/signal_frame/notify_kind.hpp"

namespace {

using namespace std::chrono_literals;
using sensor::DeviceHandle;
using sensor::DeviceHub;
using sensor::DeviceStateEx;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

// Device texts come over the air: control characters are shown, never sent to the terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string local_time(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return fmt::format("{:%H:%M:%S}", tm);
}

// What one sensor delivered, per data kind.
class SensorStats {
 public:
  struct Counts {
    std::size_t batches = 0;
    std::size_t samples = 0;
    std::size_t lost = 0;
  };

  void take(const std::vector<sensor::SignalFrame>& frames) {
    std::lock_guard lock(mutex_);
    for (const auto& frame : frames) {
      auto& kind = kinds_[std::string(sensor::to_string(frame.getNotifyKind()))];
      kind.batches += 1;
      if (frame.getChannelCount() == 0) continue;
      for (const auto& sample : frame.channelSamples()[0]) (sample.isLost() ? kind.lost : kind.samples) += 1;
    }
  }
  void print(const std::string& label, std::size_t label_width, double elapsed_s) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, kind] : kinds_) {
      fmt::print("  {:<{}} {:<18} {:>8.1f} Hz {:>9} samples {:>6} lost\n", label, label_width, name,
                 elapsed_s > 0 ? static_cast<double>(kind.samples + kind.lost) / elapsed_s : 0.0, kind.samples, kind.lost);
    }
  }
  Counts total() const {
    std::lock_guard lock(mutex_);
    Counts all;
    for (const auto& [name, kind] : kinds_) {
      all.batches += kind.batches;
      all.samples += kind.samples;
      all.lost += kind.lost;
    }
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Counts> kinds_;
};

// The handle's state as its callback last reported it: connect() returns before the sensor is Ready.
class StateWatch {
 public:
  void set(DeviceStateEx state) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    changed_.notify_all();
  }
  // Whether the sensor became Ready within `limit`; gives up early on Ctrl-C or a lost link.
  bool wait_ready(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    while (state_ != DeviceStateEx::Ready && state_ != DeviceStateEx::Disconnected && !interrupted) {
      // Woken by a state change, and now and then to see Ctrl-C.
      if (changed_.wait_until(lock, std::min(deadline, Clock::now() + 100ms)) == std::cv_status::timeout &&
          Clock::now() >= deadline) {
        break;
      }
    }
    return state_ == DeviceStateEx::Ready;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  DeviceStateEx state_ = DeviceStateEx::Disconnected;
};

struct Sensor {
  Sensor(std::shared_ptr<DeviceHandle> h, std::string l) : handle(std::move(h)), label(std::move(l)) {}

  std::shared_ptr<DeviceHandle> handle;
  std::string label;  // name and MAC, printable
  std::shared_ptr<SensorStats> stats = std::make_shared<SensorStats>();
  std::shared_ptr<StateWatch> state = std::make_shared<StateWatch>();
  std::string log;      // the sensor's log file
  std::string capture;  // its capture file
  // Set before the demo disconnects it: any other disconnection is a lost link.
  std::shared_ptr<std::atomic<bool>> leaving = std::make_shared<std::atomic<bool>>(false);
};

// Connects, opens the sensor's log and its capture where the kit's defaults put them, initialises.
bool connect_and_init(Sensor& s) {
  if (s.handle->connect() != true || !s.state->wait_ready(10s)) return false;
  s.handle->setParam("DEBUG_LOG_PATH", true);
  s.log = s.handle->getParam("DEBUG_LOG_PATH").value_or("");
  if (s.handle->init(16, 0) != true) return false;
  // The capture is the initialised data context's: asked for after init.
  const auto set = s.handle->setParam("DEBUG_BLE_DATA_PATH", true).value_or("Error: no answer");
  if (set.starts_with("Error")) fmt::print("{}: no capture: {}\n", s.label, printable(set));
  s.capture = s.handle->getParam("DEBUG_BLE_DATA_PATH").value_or("");
  return true;
}

void watch(Sensor& s) {
  const auto stats = s.stats;
  const auto label = s.label;
  s.handle->onDataCallback([stats](DeviceHandle&, std::vector<sensor::SignalFrame>& frames) { stats->take(frames); });
  s.handle->onStateChanged([label, leaving = s.leaving, watch = s.state](DeviceHandle&, DeviceStateEx state) {
    watch->set(state);
    if (state == DeviceStateEx::Disconnected && !*leaving) {
      fmt::print("{} link lost: {}\n", local_time(std::chrono::system_clock::now()), label);
    }
  });
  s.handle->onErrorCallback([label](DeviceHandle&, const std::string& error) {
    fmt::print("{} error from {}: {}\n", local_time(std::chrono::system_clock::now()), label, printable(error));
  });
}

// Replays the sensor's capture at full speed into its handle: what it delivered, counted apart from the
// live stream, or nullopt when the replay failed. The replay returns once its batches have been through
// the callback.
std::optional<SensorStats::Counts> replay(DeviceHub& hub, const Sensor& s) {
  auto delivered = std::make_shared<SensorStats>();
  s.handle->onDataCallback(
      [delivered](DeviceHandle&, std::vector<sensor::SignalFrame>& frames) { delivered->take(frames); });
  if (!hub.replayBinFile(s.capture, s.handle, false)) return std::nullopt;
  return delivered->total();
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is printed, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool dongles = argc > 1 && std::string_view(argv[1]) == "--dongles";
  const int first = dongles ? 2 : 1;
  if (argc <= first) {
    fmt::print(stderr, "usage: hub_demo <scenario.json> [seconds]\n       hub_demo --dongles <dir> [seconds]\n");
    return 2;
  }
  // The worker process finds its simulated sensors, or the sockets of the simulated dongles, here; set
  // before any thread starts.
  const auto source = std::filesystem::absolute(argv[first]).string();
  if (dongles) {
    ::unsetenv("BIOLANE_SIM_SENSORS");
    ::setenv("BIOLANE_SIM_DONGLES", source.c_str(), 1);
  } else {
    ::setenv("BIOLANE_SIM_SENSORS", source.c_str(), 1);
  }
  const auto streaming = std::chrono::seconds(argc > first + 1 ? std::max(1, std::atoi(argv[first + 1])) : 5);
  std::signal(SIGINT, [](int) {
    interrupted = true;
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the demo at once
  });

  auto& hub = DeviceHub::instance();
  hub.setLogPath(true);  // the kit's default log directory
  fmt::print("kit {} on {} {}\n", hub.getVersion(), dongles ? "the simulated dongles in" : "scenario", printable(source));

  std::vector<Sensor> sensors;
  for (const auto& device : hub.scan(2000)) {
    sensors.emplace_back(hub.requireSensor(device), fmt::format("{} {}", printable(device.Name), printable(device.Address)));
    fmt::print("found {} (RSSI {})\n", sensors.back().label, device.RSSI);
  }
  // On a scenario the worker's "duver" is its simulated sensors, not the system's Bluetooth stack.
  const std::string backend = hub.getBLEBackendName();
  if (!dongles && !backend.empty()) {
    fmt::print("backend: {} (simulated sensors: {})\n", backend,
               printable(std::filesystem::path(source).filename().string()));
  } else {
    fmt::print("backend: {}\n", backend);
  }

  std::vector<Sensor*> connected;
  DeviceHub::Handles ready;
  for (auto& s : sensors) {
    watch(s);
    if (interrupted) break;
    if (connect_and_init(s)) {
      connected.push_back(&s);
      ready.push_back(s.handle);
    } else {
      fmt::print("{}: could not connect and initialise\n", s.label);
    }
  }

  std::size_t label_width = 0;
  for (const auto* s : connected) label_width = std::max(label_width, s->label.size());
  int status = ready.empty() ? 1 : 0;
  if (!ready.empty() && !interrupted) {
    // A sensor whose start could not be synchronised (its first packet too late, as on a loaded machine)
    // is started on its own, so that its data still shows.
    for (const auto& [mac, ok] : hub.multiStartDataNotification(ready)) {
      if (ok) {
        fmt::print("start {}: ok\n", mac);
        continue;
      }
      const auto handle = hub.getSensor(mac);
      const bool alone = handle && handle->startDataNotification() == true;
      fmt::print("start {}: failed together, {} alone\n", mac, alone ? "ok" : "failed");
    }
    const auto t0 = Clock::now();
    for (auto next = t0 + 1s; !interrupted && Clock::now() < t0 + streaming; next += 1s) {
      while (!interrupted && Clock::now() < next) std::this_thread::sleep_for(20ms);
      if (interrupted) break;  // the last full second is shown already
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      fmt::print("{}  {:.0f} s\n", local_time(std::chrono::system_clock::now()), elapsed);
      for (const auto* s : connected) s->stats->print(s->label, label_width, elapsed);
    }
    for (const auto& [mac, ok] : hub.multiStopDataNotification(ready)) {
      if (!ok) fmt::print("stop {}: failed\n", mac);
    }
  }

  // Disconnecting finalises the captures.
  for (auto* s : connected) {
    *s->leaving = true;
    s->handle->disconnect();
  }
  std::string csv;
  if (!connected.empty() && !interrupted) {
    const auto& replaying = *connected.front();
    const auto& capture = replaying.capture;
    if (const auto info = capture.empty() ? std::nullopt : hub.getBinFileInfo(capture)) {
      fmt::print("replaying {} ({:.1f} s recorded)\n", printable(capture), info->value("replay_duration", 0.0));
      const auto replayed = replay(hub, replaying);
      const auto again = replayed.value_or(SensorStats::Counts{});
      const auto live = replaying.stats->total();
      fmt::print("replay {}: {} batches, {} samples, {} lost; streamed live: {} batches, {} samples, {} lost\n",
                 replayed ? "finished" : "failed", again.batches, again.samples, again.lost, live.batches, live.samples,
                 live.lost);
      if (again.batches == 0) status = 1;
      try {
        csv = hub.parseTableExport(capture);
      } catch (const std::exception& e) {
        fmt::print("CSV conversion failed: {}\n", printable(e.what()));
        status = 1;
      }
    } else {
      fmt::print("capture {} not readable\n", printable(capture));
      status = 1;
    }
  }
  hub.terminate();
  for (const auto* s : connected) {
    fmt::print("{}\n  log: {}\n  capture: {}\n", s->label, printable(s->log), printable(s->capture));
  }
  if (!csv.empty()) fmt::print("CSV: {}\n", printable(csv));
  if (!connected.empty() && !connected.front()->log.empty()) {
    fmt::print("logs: {}\n", printable(std::filesystem::path(connected.front()->log).parent_path().string()));
  }
  return interrupted ? 130 : status;
}
