#pragma once
// Starting and stopping the streams of several devices together. Each pass hands every device's
// start (or stop) to that device's own command loop, all through one write gate, before it waits on
// any of them, so with USB dongles their stream writes leave within one moment. A synchronised start
// then checks that every device's first packet came within the first-packet time-out and that the
// spread of their first-packet delays is within the limit; a failed attempt is stopped as a whole and
// repeated, and after the last failed attempt every device is stopped again.
//
// A command may carry the sender's deadline ("deadline_ms"): past it nothing more is waited for on the
// sender's behalf (no further attempt, no longer device or first-packet wait), since no one would take
// the answer; a start still stops what it started.
//
// Runs on the worker's main loop; the devices are reached through StreamTarget, so the logic is the
// same for the worker's data contexts and for a test's stand-ins.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "duver/sync_write_gate.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

// One participant of a synchronised start or stop.
class StreamTarget {
 public:
  virtual ~StreamTarget() = default;
  virtual const std::string& mac() const = 0;
  // The loop the device's starts and stops run on.
  virtual EventLoop& command_loop() = 0;
  // The sensor may stream: its stream is on, or a start it did not answer may have turned it on.
  virtual bool streaming() const = 0;
  // The stream switch, its one write waiting at `gate`.
  virtual asio::awaitable<void> start(std::shared_ptr<duver::SyncWriteGate> gate) = 0;
  virtual asio::awaitable<void> stop(std::shared_ptr<duver::SyncWriteGate> gate) = 0;
  // The stop of a stream the start gave up: the application takes none of its batches.
  virtual asio::awaitable<void> abandon(std::shared_ptr<duver::SyncWriteGate> gate) = 0;
  // Milliseconds from the stream-start write to the first data packet (0 when it came in the write's
  // millisecond); none until that packet came.
  virtual std::optional<std::int64_t> first_packet_delay_ms() const = 0;
};

using TargetPtr = std::shared_ptr<StreamTarget>;
// A device as a synchronised operation finds it: its target, or why it cannot take part.
using TargetOrReason = std::variant<TargetPtr, std::string>;
using TargetLookup = std::function<TargetOrReason(const std::string& mac)>;

struct MultiStreamTimings {
  std::chrono::milliseconds device_wait{25000};           // one device's start or stop
  std::chrono::milliseconds first_packet_timeout{2000};   // every first packet, after an attempt's starts
  std::chrono::milliseconds first_packet_poll{10};
  std::chrono::milliseconds gate_timeout{5000};           // the write gate's own
};

class MultiStream {
 public:
  using Timings = MultiStreamTimings;
  static constexpr int MAX_ATTEMPTS = 3;
  static constexpr double DELAY_DISPERSION_MAX_MS = 5;

  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline NO_DEADLINE = Deadline::max();

  explicit MultiStream(TargetLookup lookup, Timings timings = {});

  // The "result" of "multi_start_notification" / "multi_stop_notification": MAC to true or the
  // reason, one entry per listed device (each listed once), in list order. Throws
  // std::invalid_argument for a limit that is no number, before any device is touched; a failure
  // that escapes once streams were started stops every device it started first.
  asio::awaitable<WireRecord> start(const WireRecord& cmd);
  asio::awaitable<WireRecord> stop(const WireRecord& cmd);

  // The attempts of a start over devices that do not stream; max_dispersion_ms < 0: no spread check.
  asio::awaitable<WireRecord> start_aligned(std::vector<TargetPtr> targets, double max_dispersion_ms, int max_attempts,
                                            Deadline deadline = NO_DEADLINE);
  // One gated pass; MAC to true, "Timeout" or the failure's text, in target order. `what` names the pass
  // in its log lines.
  asio::awaitable<WireRecord> start_once(const std::vector<TargetPtr>& targets, Deadline deadline = NO_DEADLINE);
  asio::awaitable<WireRecord> stop_once(const std::vector<TargetPtr>& targets,
                                        std::string_view what = "multi_stop_once", Deadline deadline = NO_DEADLINE);
  // stop_once for the streams of an attempt the start gave up.
  asio::awaitable<WireRecord> abandon_once(const std::vector<TargetPtr>& targets);
  // The first-packet delays that came within `timeout` and before `deadline`, in the order they were seen.
  asio::awaitable<std::vector<std::pair<std::string, std::int64_t>>> await_first_packet_delays(
      const std::vector<TargetPtr>& targets, std::chrono::milliseconds timeout, Deadline deadline = NO_DEADLINE);

  // "max_attempts" as the command gives it: an integer as it is, a number truncated, a text holding
  // an integer parsed; anything else the default; at least 1.
  static int attempts_of(const WireRecord& value);
  // "max_delay_dispersion_ms": a number, used as it is; throws std::invalid_argument otherwise.
  static double dispersion_limit_of(const WireRecord& value);
  // "deadline_ms": the sender's deadline; none when absent or no integer.
  static Deadline deadline_of(const WireRecord& value);

 private:
  using Operation = asio::awaitable<void> (StreamTarget::*)(std::shared_ptr<duver::SyncWriteGate>);
  asio::awaitable<WireRecord> one_pass(const std::vector<TargetPtr>& targets, Operation op, std::string_view what,
                                       Deadline deadline);
  // The device wait, cut short by `deadline`.
  std::chrono::milliseconds device_wait_until(Deadline deadline) const;
  // The listed devices, each once, in list order, with their targets or the reasons they cannot take
  // part. Throws std::invalid_argument when "device_macs" is no list of texts.
  std::vector<std::pair<std::string, TargetOrReason>> sort_devices(const WireRecord& cmd) const;
  std::string first_packet_timeout_text() const;

  const TargetLookup lookup_;
  const Timings timings_;
};

// True when every value of a multi-device result is the boolean true (an empty one included).
bool all_true(const WireRecord& results);

}  // namespace sensor
