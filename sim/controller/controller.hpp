#pragma once
// A simulated BLE controller on the far end of an H4 stream: a small link-layer model that answers
// the host's HCI commands, advertises the simulated sensors it hosts, connects them as peripherals
// and carries their GATT traffic over ACL, with faults a real controller or sensor shows.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hci/acl.hpp"
#include "hci/address.hpp"
#include "hci/commands.hpp"
#include "hci/h4_transport.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sim/controller/peripheral.hpp"
#include "sim/sensor.hpp"

namespace hci {

struct ControllerFaults {
  bool reject_extended_connect = false;          // reports LE Extended Create Connection, refuses it (0x01)
  std::set<std::uint16_t> silent_opcodes;        // commands that are never answered
  std::chrono::milliseconds att_start_delay{0};  // peripherals drop ATT requests this long after link-up
};

struct ControllerOptions {
  Address address = Address::parse("00:1B:DC:0A:0B:0C");
  std::uint16_t acl_length = 27;  // LE ACL data packet length
  std::uint8_t acl_buffers = 8;
  bool extended_connect = false;  // reports LE Extended Create Connection
  bool peripherals_ask_parameters = true;  // each peripheral asks for its own link parameters after connecting
  bool peripherals_ask_security = false;   // each peripheral sends an SMP Security Request after connecting
  std::chrono::milliseconds advertising_interval{20};
  std::chrono::milliseconds connect_latency{5};
  sim::Pacing pacing = sim::Pacing::realtime;
  sim::Timings sensor_timings;
  ControllerFaults faults;
  // Several controllers that share one loop can host the same sensors, as dongles in one room
  // hear the same peripherals. Null: a loop and thread of the controller's own.
  std::shared_ptr<sensor::EventLoop> loop;
  // The host's end of the H4 stream when it is already connected (a socket the controller takes
  // over); -1: a socket pair of the controller's own, whose host end take_host_fd() hands out.
  int host_stream_fd = -1;
};

// What the controller heard, for tests.
struct ControllerRecord {
  std::vector<std::uint16_t> opcodes;             // every command, in order
  std::vector<ConnectionUpdate> updates;           // LE Connection Update commands
  std::vector<Bytes> signaling;                    // L2CAP signalling payloads from the host
  std::vector<Bytes> smp;                          // SMP payloads from the host
  std::size_t confirmations = 0;                   // ATT Handle Value Confirmations
  std::size_t acl_packets = 0;                     // ACL packets from the host
  std::size_t max_acl_length = 0;                  // longest ACL payload from the host
};

class SimController {
 public:
  explicit SimController(ControllerOptions options = {});
  ~SimController();
  SimController(const SimController&) = delete;
  SimController& operator=(const SimController&) = delete;

  // The host's end of the H4 stream; ownership passes to the caller (once).
  int take_host_fd();
  std::shared_ptr<sim::SimSensor> add_sensor(sim::Profile profile, std::uint64_t seed, sim::Faults faults = {});
  // A sensor of another controller on the same loop: both can connect it, one at a time.
  void add_sensor(std::shared_ptr<sim::SimSensor> sensor);

  // Test controls, callable from any thread; each returns after it ran on the controller's loop.
  void set_half_dead(bool on);  // from now on nothing reaches the host
  void drop_link(const std::string& address, std::uint8_t reason = 0x08);
  void indicate(const std::string& address, const std::string& characteristic, Bytes value);
  // Straight to the host, in order, as a hostile controller would.
  void send_raw(std::vector<std::pair<PacketType, Bytes>> packets);
  ControllerRecord record() const;
  std::size_t connections() const;

 private:
  struct Link {
    std::shared_ptr<Peripheral> peripheral;
    Address peer;
  };
  struct PendingConnect {
    Address peer;
    bool enhanced = false;
    ConnectionRequest request;
  };

  template <class F>
  auto call(F fn) const;
  void to_host(PacketType type, Bytes packet);
  void complete(std::uint16_t opcode, Bytes return_params);
  void status(std::uint16_t opcode, std::uint8_t code);
  void on_packet(PacketType type, std::span<const std::uint8_t> packet);
  void on_command(std::uint16_t opcode, std::span<const std::uint8_t> params);
  void on_acl(std::span<const std::uint8_t> packet);
  void create_connection(std::uint16_t opcode, std::span<const std::uint8_t> params);
  void try_connect();
  void connection_complete(std::uint8_t status, std::uint16_t handle, const PendingConnect& p);
  void disconnect(std::uint16_t handle, std::uint8_t reason);
  void update_connection(std::span<const std::uint8_t> params);
  void send_l2cap(std::uint16_t handle, std::uint16_t channel, std::span<const std::uint8_t> payload);
  void advertise();
  void reset();
  Bytes supported_commands() const;

  const ControllerOptions options_;
  std::shared_ptr<sensor::EventLoop> loop_;
  sensor::NamedThread thread_;  // runs loop_ unless it is shared
  int host_fd_ = -1;
  std::shared_ptr<Transport> transport_;

  mutable std::mutex sensors_mutex_;
  std::vector<std::shared_ptr<sim::SimSensor>> sensors_;

  // Controller loop only from here on.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // gone once the controller stops
  bool half_dead_ = false;
  bool scanning_ = false;
  bool active_scan_ = true;
  std::unique_ptr<asio::steady_timer> advertising_timer_;
  std::optional<PendingConnect> pending_;
  std::unique_ptr<asio::steady_timer> connect_timer_;
  std::map<std::uint16_t, Link> links_;
  std::uint16_t next_handle_ = 0x0040;
  Reassembler reassembler_;
  ControllerRecord record_;
};

}  // namespace hci
