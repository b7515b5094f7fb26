#pragma once
// The worker's scan rounds: one discovery pass of the asked period, the sensors that advertise the
// QRV service described as scan result records and remembered for later connects, and one message
// with the list: "scan_once_result" for a single scan (with the scan's "cmd_id", when it had one),
// "devices" for a round of a continuous scan (the application asks for each next round). With a
// dongle pool a round borrows a free dongle and runs on that dongle's own loop; a single scan without
// a free dongle is refused at once, a continuous one waits until a dongle comes back.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duver/client.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/scanned_devices.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"
#include "sensor/radio_worker/worker_loops.hpp"

namespace sensor {

struct ScanTimings {
  std::chrono::milliseconds grace{5000};             // the discovery wait's margin over the period
  std::chrono::milliseconds dongle_round_grace{30000};  // a round on a dongle's loop: further margin
};

// The dongles scan rounds borrow, and the loops a waiting round is posted to again. Empty: the
// operating system's stack only.
struct ScanDongles {
  std::shared_ptr<WorkerDongles> dongles;
  WorkerLoops* loops = nullptr;
};

class ScanRounds final : public ScanHandlers {
 public:
  using Timings = ScanTimings;
  // Consecutive empty rounds on one dongle after which its cached transport is evicted.
  static constexpr int SCAN_EMPTY_ROUND_TRANSPORT_RESET = 3;

  // `radio` null: this machine has no BLE back end, and every round fails.
  ScanRounds(std::shared_ptr<duver::Backend> radio, MessagePublisher& publisher, ScannedDevices& scanned,
             Timings timings = {}, ScanDongles dongles = {});

  asio::awaitable<void> scan_once(std::int64_t period_ms, std::string cmd_id) override;
  asio::awaitable<void> start_scan(std::int64_t period_ms, std::string cmd_id) override;
  // Forgets a continuous round that waits for a dongle.
  void stop_scan() override;
  // Posts the continuous round that waits for a dongle to the scan loop, when a dongle is free.
  void _retry_pending_scan();

  // The scan result records of a discovery pass: named devices that advertise the QRV service and
  // name their MAC, in discovery order; each is remembered for a later connect.
  WireRecord _process_ble_devices(const duver::DiscoveryResult& found_devices);

 private:
  // A dongle for a round, or nothing; `needed` is false on the system's stack.
  struct Borrowed {
    bool needed = false;
    std::optional<DongleLease> lease;
  };
  Borrowed _scan_dongle_kwargs();
  // `once`: a single scan, else a continuous pass; the result carries `cmd_id` back when it is not empty.
  asio::awaitable<void> _run_scan_round_on_dongle_loop(std::int64_t period_ms, std::optional<DongleLease> lease,
                                                       bool once, std::string cmd_id);
  // A message a round publishes: its result, or the error it ended with.
  struct Report {
    std::string type;
    WireRecord fields;
  };
  // Published only once the round's dongle is back, so a connect made on the result can take it. A
  // failed single scan reports its error and an empty result.
  asio::awaitable<std::vector<Report>> _run_scan_round(std::int64_t period_ms, std::optional<TransportSpec> spec,
                                                       bool once, std::string cmd_id);
  static Report result_report(bool once, WireRecord devices, const std::string& cmd_id);
  asio::awaitable<duver::DiscoveryResult> _discover(std::int64_t period_ms, const std::optional<TransportSpec>& spec,
                                                    std::string_view tag);
  asio::awaitable<void> _note_scan_round_result(std::optional<TransportSpec> spec, std::size_t device_count);

  const std::shared_ptr<duver::Backend> radio_;
  MessagePublisher& publisher_;
  ScannedDevices& scanned_;
  const Timings timings_;
  const ScanDongles dongles_;
  std::mutex mutex_;  // the two fields below: rounds run on the scan loop and on dongle loops
  struct PendingPass {
    std::int64_t period_ms;
    std::string cmd_id;
  };
  std::optional<PendingPass> pending_scan_;  // a continuous pass waiting for a free dongle
  std::map<TransportSpec, int> scan_empty_rounds_;
};

}  // namespace sensor
