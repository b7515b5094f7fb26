// Capture replay through the worker, and the steering of a running replay.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/trace_store/capture_info.hpp"

namespace sensor::detail {
namespace {

std::string seconds_text(Duration d) { return fmt::format("{:.1f}", std::chrono::duration<double>(d).count()); }

}  // namespace

std::shared_ptr<DeviceHandle> HubCore::capture_sensor(const std::string& path) {
  const auto config = trace_store::first_capture_config(path);
  if (!config) {
    Journal::e(TAG, "replayBinFile: no config record in " + path);
    return nullptr;
  }
  const auto mac = config->find("device_mac");
  if (mac == config->end() || !mac->is_string() || mac->get<std::string>().empty()) {
    Journal::e(TAG, "replayBinFile: config record missing device_mac");
    return nullptr;
  }
  const auto name = config->find("device_name");
  const std::string device_name = name != config->end() && name->is_string() ? name->get<std::string>() : "";
  return require({.device = BLEDevice(device_name, mac->get<std::string>(), 0)}, mac->get<std::string>());
}

std::shared_ptr<DeviceHandle> HubCore::replay(const std::string& path, std::shared_ptr<DeviceHandle> sensor,
                                              bool realtime, std::optional<Seconds> timeout) {
  Journal::controller(TAG, fmt::format("replayBinFile called: {} realtime={}", path, realtime ? "True" : "False"));
  if (const auto why = path_text_refusal(path)) {
    Journal::e(TAG, fmt::format("replayBinFile: cannot replay {}: {}", printable_text(path), *why));
    return nullptr;
  }
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    Journal::e(TAG, "replayBinFile: file not found: " + path);
    return nullptr;
  }
  if (!sensor) {
    sensor = capture_sensor(path);
    if (!sensor) return nullptr;
  }
  auto& core = HandleAccess::core(*sensor);
  // One replay into a handle at a time, until its batches have been delivered: another would take the
  // handle's streaming flag and replay mode from under it, and return on the other's batches.
  if (!core.replay.claim()) {
    Journal::e(TAG, "replayBinFile failed: Error: replay already running");
    return nullptr;
  }
  struct ReplayEnds {
    HandleCore& core;
    ~ReplayEnds() { core.replay.release(); }
  } const replay_ends{core};
  // From here a stop keeps the replay from playing: while the worker starts, and while a long capture is read.
  if (!ensure_worker_link("replayBinFile")) return nullptr;
  const auto info = trace_store::capture_info(path);
  Duration wait = timings_.replay_full_speed;
  if (timeout) {
    wait = wait_of(*timeout);
  } else if (realtime) {
    const double duration = info ? info->value("replay_duration", 0.0) : 0.0;
    wait = std::max(std::min(wait_of(Seconds(duration)) + timings_.replay_extra, LONGEST_WAIT), timings_.replay_floor);
  }
  const bool previous = core.is_data_transfering();
  core.ready_data_thread();
  core.set_data_transfering(true);
  // A replay reads a file: it waits for a slow application instead of dropping what it cannot take.
  core.set_replay_backpressure(true);
  core.take_stream_generation_from_next_batch(true);
  struct ReplayModeOff {
    HandleCore& core;
    ~ReplayModeOff() {
      core.take_stream_generation_from_next_batch(false);
      core.set_replay_backpressure(false);
    }
  } const replay_mode_off{core};
  const auto baseline = core.received_signal_frame_msgs.load();
  const auto worker = core.workers_lost();  // the worker that plays it
  std::optional<WireRecord> answer;
  bool sent = false;
  bool data_delivered = true;
  try {
    WireRecord cmd{{"type", "replay_bin"},
                   {"path", std::filesystem::absolute(path).string()},
                   {"realtime", realtime}};
    WorkerLink::PendingAnswer pending;
    sent = core.replay.send_unless_stopped([&] { pending = core.queue_cmd(cmd, wait); });
    if (sent) answer = pending.get();
    if (answer && answer->value("success", false)) {
      const auto published = answer->value("published_data_msgs", WireRecord(0));
      const auto expected = published.is_number_unsigned() ? published.get<std::uint64_t>() : 0;
      // Its answer travels on the result queue and may overtake the batches on the data queue, and a slow
      // application holds them back (a replay waits for it).
      const auto arrived = [&core, baseline] { return core.received_signal_frame_msgs.load() - baseline; };
      if (expected > 0) {
        data_delivered = core.deliver_arrivals("replayBinFile", arrived, expected, timings_.replay_data_wait,
                                               core.awaited_here(), worker);
      }
    }
  } catch (...) {
    core.set_data_transfering(previous);
    throw;
  }
  core.set_data_transfering(previous);
  if (!sent) {
    Journal::controller(TAG, "replayBinFile finished: OK: replay stopped after 0 packets (skipped 0)");
    return sensor;
  }
  // The worker stops a replay at the deadline it was given: no answer by then is a replay cut short.
  if (!answer) {
    Journal::e(TAG, fmt::format("replayBinFile: no result within timeout={}s, replay may still be running",
                                seconds_text(wait)));
    return nullptr;
  }
  const std::string result = result_text(answer->value("result", WireRecord()));
  if (!answer->value("success", false)) {
    Journal::e(TAG, "replayBinFile failed: " + result);
    return nullptr;
  }
  // Batches that stopped coming (or stopped going through onDataCallback) were not delivered by the return:
  // a replay short of what it published (logged where the wait gave up).
  if (!data_delivered) return nullptr;
  Journal::controller(TAG, "replayBinFile finished: " + result);
  return sensor;
}

std::string HubCore::replay_control(std::string_view what, const std::shared_ptr<DeviceHandle>& sensor,
                                    const WireRecord& cmd) {
  const std::string mac = sensor ? sensor->BLEDevice().Address : std::string("None");
  if (cmd.contains("paused")) {
    Journal::controller(TAG, fmt::format("{}: {} {}", what, mac, cmd["paused"].get<bool>() ? "True" : "False"));
  } else {
    Journal::controller(TAG, fmt::format("{}: {}", what, mac));
  }
  if (terminated_.load()) return "Error: the kit has been terminated";
  if (!sensor) return "Error: no sensor";
  // A replay whose command has not gone yet (the worker still starting, the capture still read) is
  // stopped here: its command does not go.
  if (cmd.value("type", std::string()) == "stop_replay_bin" &&
      HandleAccess::core(*sensor).replay.stop() == ReplayClaim::Stop::before_command)
    return "OK";
  if (!link_->started()) return "Error: BLE host not started";
  WireRecord request = cmd;
  const auto answer = HandleAccess::core(*sensor).send_cmd_sync(request, timings_.replay_control);
  if (!answer) return "Error: Timeout";
  const auto result = answer->find("result");
  return result == answer->end() ? std::string("Error: Unknown error") : result_text(*result);
}

}  // namespace sensor::detail
