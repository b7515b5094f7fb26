#pragma once
// What the data context needs of its sensor's protocol object, kept narrow so that supervision can be
// driven by a fake in tests. KavrinLink adapts the protocol object Kavrin.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

namespace kavrin {
class Kavrin;
}

// Map of a capture's configuration record: what a context needs to decode a sensor offline.
using ReplayConfig = nlohmann::ordered_json;

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;

  virtual BLEChipType chip_type() const = 0;
  virtual bool is_universal_stream() const = 0;
  // Where the user's stream commands run (the device's command loop).
  virtual EventLoop& command_loop() = 0;
  // Where every BLE operation runs.
  virtual EventLoop& protocol_loop() = 0;
  // Thread-safe.
  virtual bool is_connected() const = 0;
  // Seconds since the last failed command write; none when no write failed. Thread-safe.
  virtual std::optional<double> seconds_since_command_failure() const = 0;
  // One battery-level request on the protocol loop; true when the device answered.
  virtual asio::awaitable<bool> probe() = 0;
  // Takes the link down from this side, on the protocol loop.
  virtual asio::awaitable<void> disconnect() = 0;
  // A command-response frame taken from the universal stream on the data loop.
  virtual void route_response(std::span<const std::uint8_t> frame) = 0;
  // Returns once every notification handed to the parse loop before the call is recorded in the capture.
  virtual asio::awaitable<void> arrivals_recorded() = 0;
  // Notifications recorded in the capture that wait for room in the raw queue. They are set aside on the
  // protocol loop: read there, the count holds every one recorded so far that is not in the queue yet.
  // Thread-safe.
  virtual std::size_t parked_packets() const = 0;
  // Returns once none of them waits any more, or at `deadline`, with how many still do.
  virtual asio::awaitable<std::size_t> parked_packets_queued(std::chrono::steady_clock::time_point deadline) = 0;
  // A stream starts: the notifications set aside are of the streams before it and never reach the raw queue.
  virtual void give_up_parked_packets() = 0;
  // Ends the capture of the current stream, copying or appending it to export_path when one is given.
  virtual void finalize_capture(const std::optional<std::string>& export_path) = 0;
  // Writes a configuration record into the open capture.
  virtual void write_bin_config(const ReplayConfig& config) = 0;
  // The stream recorded last was given up by a synchronised start: its capture says so, also when a lost
  // link ended that capture first.
  virtual void mark_stream_abandoned() = 0;
};

class KavrinLink final : public DeviceLink {
 public:
  explicit KavrinLink(std::shared_ptr<kavrin::Kavrin> kavrin) : kavrin_(std::move(kavrin)) {}

  BLEChipType chip_type() const override;
  bool is_universal_stream() const override;
  EventLoop& command_loop() override;
  EventLoop& protocol_loop() override;
  bool is_connected() const override;
  std::optional<double> seconds_since_command_failure() const override;
  asio::awaitable<bool> probe() override;
  asio::awaitable<void> disconnect() override;
  void route_response(std::span<const std::uint8_t> frame) override;
  asio::awaitable<void> arrivals_recorded() override;
  std::size_t parked_packets() const override;
  asio::awaitable<std::size_t> parked_packets_queued(std::chrono::steady_clock::time_point deadline) override;
  void give_up_parked_packets() override;
  void finalize_capture(const std::optional<std::string>& export_path) override;
  void write_bin_config(const ReplayConfig& config) override;
  void mark_stream_abandoned() override;

 private:
  std::shared_ptr<kavrin::Kavrin> kavrin_;
};

}  // namespace sensor
