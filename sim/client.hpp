#pragma once
// The BLE client of the simulated back end: one per peripheral, talking to its SimSensor over a Link.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "duver/client.hpp"
#include "sim/link.hpp"
#include "sim/sensor.hpp"

namespace sim {

class SimClient final : public duver::Client, public LinkEnd {
 public:
  SimClient(std::shared_ptr<SimSensor> sensor, std::shared_ptr<sensor::EventLoop> radio,
            duver::DisconnectCallback on_disconnect, Timings timings);
  ~SimClient() override;

  const duver::DeviceRecord& device() const override { return device_; }
  asio::awaitable<void> connect() override;
  bool is_connected() const override;
  asio::awaitable<void> start_notify(std::string char_uuid, duver::NotifyHandler handler) override;
  asio::awaitable<void> stop_notify(std::string char_uuid) override;
  asio::awaitable<void> write_gatt_char(std::string char_uuid, duver::Bytes data, bool response) override;
  asio::awaitable<void> disconnect() override;
  int mtu_size() const override;

  void set_att_mtu_wish(int mtu) override;
  void arm_sync_write_gate(std::shared_ptr<duver::SyncWriteGate> gate,
                           std::optional<duver::GateExpectation> expect) override;
  std::optional<std::int64_t> last_write_perf_ns() const override;
  std::optional<std::int64_t> last_write_wall_ms() const override;
  std::optional<std::int64_t> last_notify_perf_ns() const override;
  std::optional<duver::ConnectionParameters> connection_parameters() const override;
  void on_connection_parameters_update(std::function<void(const duver::ConnectionParameters&)> cb) override;

  // Called by the Link on the loop that connected this client.
  void deliver_notification(const std::string& char_uuid, const duver::Bytes& payload) override;
  void deliver_disconnect() override;
  void deliver_parameters(const duver::ConnectionParameters& params) override;

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F, SimSensor&>> on_radio(F fn);
  std::shared_ptr<Link> connected_link() const;  // throws BleError when not connected
  void require_notifying(std::string_view char_uuid) const;
  [[noreturn]] void fail_switch(const Link& link, const std::string& char_uuid) const;
  // Until a notification switch is answered as `fault` has it: after its delay, or never (until cancelled).
  static asio::awaitable<void> switch_answer(std::optional<ReplyFault> fault);
  asio::awaitable<void> pass_gate(std::string_view operation, std::span<const std::uint8_t> data);
  void stamp_write();
  void give_back(const std::shared_ptr<Link>& link);  // detaches a link from the sensor, fire and forget

  const std::shared_ptr<SimSensor> sensor_;
  const std::shared_ptr<sensor::EventLoop> radio_;
  const duver::DisconnectCallback on_disconnect_;
  const Timings timings_;
  const duver::DeviceRecord device_;

  mutable std::mutex mutex_;
  std::shared_ptr<Link> link_;
  std::vector<std::shared_ptr<Link>> links_;  // every link made, released when the client goes
  // Shared, so a notification holds its handler without copying it (a copy allocates).
  std::map<std::string, std::shared_ptr<const duver::NotifyHandler>, std::less<>> handlers_;
  std::optional<int> mtu_wish_;
  int mtu_ = 23;
  std::optional<std::pair<std::shared_ptr<duver::SyncWriteGate>, std::optional<duver::GateExpectation>>> armed_;
  std::optional<std::int64_t> write_perf_ns_;
  std::optional<std::int64_t> write_wall_ms_;
  std::optional<std::int64_t> notify_perf_ns_;
  duver::ConnectionParameters params_;
  std::function<void(const duver::ConnectionParameters&)> on_params_;
};

}  // namespace sim
