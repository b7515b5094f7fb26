#pragma once
// The worker's scan rounds on the operating system's stack: one discovery pass of the asked period on
// the scan loop, the sensors that advertise the QRV service described as scan result records and
// remembered for later connects, and one message with the list: "scan_once_result" for a single scan,
// "devices" for a round of a continuous scan (the application asks for each next round).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "duver/client.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/scanned_devices.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"

namespace sensor {

struct ScanTimings {
  std::chrono::milliseconds grace{5000};  // the discovery wait's margin over the period
};

class ScanRounds final : public ScanHandlers {
 public:
  using Timings = ScanTimings;

  // `radio` null: this machine has no BLE back end, and every round fails.
  ScanRounds(std::shared_ptr<duver::Backend> radio, MessagePublisher& publisher, ScannedDevices& scanned,
             Timings timings = {});

  asio::awaitable<void> scan_once(std::int64_t period_ms) override;
  asio::awaitable<void> start_scan(std::int64_t period_ms) override;
  // No round of the native stack waits for a dongle: nothing to forget.
  void stop_scan() override {}

  // The scan result records of a discovery pass: named devices that advertise the QRV service and
  // name their MAC, in discovery order; each is remembered for a later connect.
  WireRecord _process_ble_devices(const duver::DiscoveryResult& found_devices);

 private:
  asio::awaitable<void> _run_scan_round(std::int64_t period_ms, bool once);
  asio::awaitable<duver::DiscoveryResult> _discover(std::int64_t period_ms, std::string_view tag);

  const std::shared_ptr<duver::Backend> radio_;
  MessagePublisher& publisher_;
  ScannedDevices& scanned_;
  const Timings timings_;
};

}  // namespace sensor
