#pragma once
// One simulated sensor as a connected peripheral behind the simulated controller: its GATT
// attribute table, its ATT server, its L2CAP signalling and SMP. Lives on the controller's loop,
// which is also the sensors' radio loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hci/att.hpp"
#include "sim/link.hpp"
#include "sim/sensor.hpp"

namespace hci {

struct Attribute {
  std::uint16_t handle = 0;
  Uuid type;
  Bytes value;                  // declarations and readable values
  std::string characteristic;   // the sensor characteristic a value or CCCD belongs to
  bool client_configuration = false;
};

// The attribute table a sensor of `profile` serves: a GAP service with the device name, then the
// sensor's service with its command and data characteristics.
std::vector<Attribute> sensor_attribute_table(const sim::Profile& profile);

class Peripheral final : public sim::LinkEnd {
 public:
  struct Hooks {
    std::function<void(std::uint16_t channel, Bytes payload)> send;  // an L2CAP payload to the central
    std::function<void(std::uint8_t reason)> lost;                   // the sensor ended the link
    std::function<void(std::uint16_t channel, std::span<const std::uint8_t> payload)> heard;  // for the record
  };

  Peripheral(std::shared_ptr<sim::SimSensor> sensor, asio::any_io_executor loop, Hooks hooks,
             std::chrono::milliseconds att_start_delay);
  ~Peripheral();
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // Hands the link to the sensor; false when it never completes the connection.
  bool attach();
  // Ends the link from the central's side: the sensor hears no more and may advertise again.
  void detach();

  void on_l2cap(std::uint16_t channel, std::span<const std::uint8_t> payload);
  void send_indication(const std::string& characteristic, Bytes value);
  void ask_parameters(const duver::ConnectionParameters& p);

  // sim::LinkEnd
  void deliver_notification(const std::string& char_uuid, const duver::Bytes& payload) override;
  void deliver_disconnect() override;
  void deliver_parameters(const duver::ConnectionParameters& params) override;

 private:
  void on_att(std::span<const std::uint8_t> pdu);
  Bytes answer(std::span<const std::uint8_t> pdu);
  Bytes read_by_group_type(std::uint16_t start, std::uint16_t end, const Uuid& type) const;
  Bytes read_by_type(std::uint16_t start, std::uint16_t end, const Uuid& type) const;
  Bytes find_information(std::uint16_t start, std::uint16_t end) const;
  Bytes write(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value);
  const Attribute* attribute(std::uint16_t handle) const;
  std::optional<std::uint16_t> value_handle(const std::string& characteristic) const;

  const std::shared_ptr<sim::SimSensor> sensor_;
  const std::shared_ptr<sim::Link> link_;
  const Hooks hooks_;
  const std::chrono::milliseconds att_start_delay_;
  const std::chrono::steady_clock::time_point up_at_;
  const std::vector<Attribute> table_;
  int mtu_ = att::DEFAULT_MTU;
  std::uint8_t next_signal_id_ = 1;
  bool attached_ = false;
};

}  // namespace hci
