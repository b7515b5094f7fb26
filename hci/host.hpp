#pragma once
// A minimal BLE central host over one controller: the reset sequence, LE scanning, LE connections
// with their L2CAP fixed channels and GATT client. Everything runs on the host's event loop:
// awaitables are awaited there (callers on other loops use run_on), callbacks are called there.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hci/acl.hpp"
#include "hci/advertising.hpp"
#include "hci/command_engine.hpp"
#include "hci/commands.hpp"
#include "hci/events.hpp"
#include "hci/gatt_client.hpp"
#include "hci/transport.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace hci {

struct HostTimings {
  std::chrono::milliseconds command_timeout{3000};
  std::chrono::milliseconds connect_cancel_timeout{2000};  // LE Create Connection Cancel to its completion
  std::chrono::milliseconds disconnect_timeout{2000};
  std::chrono::milliseconds att_timeout{30000};
  std::chrono::milliseconds discovery_pause{400};  // some peripherals drop ATT requests right after link-up
  std::chrono::milliseconds parameter_update_delay{300};
};

struct HostOptions {
  std::optional<std::uint16_t> vendor_id;  // USB vendor id of the controller, when known
  HostTimings timings;
};

// Controllers of this vendor report LE Extended Create Connection and then reject it.
inline constexpr std::uint16_t kVendorRejectingExtendedConnect = 0x10D7;

struct LinkParameters {
  double interval_ms = 0.0;
  int peripheral_latency = 0;
  int supervision_timeout_ms = 0;
};

class Host;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  std::uint16_t handle() const { return handle_; }
  const Address& peer() const { return peer_; }
  Role role() const { return role_; }
  bool connected() const { return connected_.load(std::memory_order_acquire); }  // thread-safe
  const LinkParameters& parameters() const { return parameters_; }
  int att_mtu() const { return gatt_->mtu(); }
  GattClient& gatt() { return *gatt_; }

  asio::awaitable<int> request_mtu(int target) { return gatt_->exchange_mtu(target); }
  // Waits the discovery pause, then discovers every service with its characteristics and descriptors.
  asio::awaitable<std::vector<Service>> discover();
  // Ends the link; returns once the controller confirmed it, or after the bounded wait with the link
  // given up locally (HciError).
  asio::awaitable<void> disconnect(std::uint8_t reason = 0x13);

  // Called once, for every link loss, the one this side asked for included.
  void on_disconnection(std::function<void(std::uint8_t reason)> cb) { on_disconnection_ = std::move(cb); }
  void on_parameters(std::function<void(const LinkParameters&)> cb) { on_parameters_ = std::move(cb); }

  Connection(std::shared_ptr<Host> host, const ConnectionComplete& c, std::chrono::milliseconds att_timeout);

 private:
  friend class Host;
  void lost(std::uint8_t reason);
  void parameters_changed(std::uint16_t interval, std::uint16_t latency, std::uint16_t timeout);
  // Sends an LE Connection Update for this link after `delay`, unless the link ends first.
  void defer_update(std::uint16_t latency, std::uint16_t timeout, std::chrono::milliseconds delay);

  std::weak_ptr<Host> host_;
  const std::uint16_t handle_;
  const Address peer_;
  const Role role_;
  std::atomic<bool> connected_{true};
  LinkParameters parameters_;
  std::shared_ptr<GattClient> gatt_;
  std::shared_ptr<Waiter<std::uint8_t>> gone_;  // set with the reason when the link ends
  std::function<void(std::uint8_t)> on_disconnection_;
  std::function<void(const LinkParameters&)> on_parameters_;
  std::vector<std::shared_ptr<asio::steady_timer>> deferred_updates_;  // host's loop only; cancelled when the link ends
};

// Whether a peer's requested latency and supervision time-out are valid for a link at the shortest
// interval (Bluetooth Core, Vol 6 Part B 4.5.2): latency at most 499, time-out 100 ms to 32 s and
// longer than two intervals of (1 + latency) connection events.
bool update_request_valid(std::uint16_t latency, std::uint16_t timeout);

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Starts listening to the transport at once.
  static std::shared_ptr<Host> create(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<Transport> transport,
                                      HostOptions options = {});
  ~Host();

  sensor::EventLoop& loop() { return *loop_; }
  const HostTimings& timings() const { return options_.timings; }

  // Reset, supported commands, address, buffer sizes, event masks. Links still up are ended here
  // first: the controller forgets them without a word.
  asio::awaitable<void> reset();
  const SupportedCommands& local_supported_commands() const { return supported_; }
  const Address& local_address() const { return local_address_; }

  // Active (or passive) legacy scan; devices in the order first seen, scan responses merged.
  asio::awaitable<std::vector<Advertisement>> scan(std::chrono::milliseconds duration, bool active = true);

  // Legacy or extended LE Create Connection at 7.5 ms, latency 0, 3000 ms supervision time-out.
  // Past `timeout` the attempt is cancelled and HciError thrown.
  asio::awaitable<std::shared_ptr<Connection>> connect(Address peer, std::chrono::milliseconds timeout);

  // Closes the transport and ends every link and waiting operation; thread-safe, bounded.
  void close();

  // Events and ACL packets dropped as malformed or for unknown links (loop thread, or after close).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // For the Connection and its GATT client.
  void send_l2cap(std::uint16_t handle, std::uint16_t channel, std::span<const std::uint8_t> payload);
  void forget_link(std::uint16_t handle);  // the link ended: its buffers, fragments and entry go
  asio::awaitable<Bytes> command(std::uint16_t opcode, Bytes params = {}) { return engine_.command(opcode, std::move(params)); }

 private:
  Host(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<Transport> transport, HostOptions options);
  void start();
  void on_packet(PacketType type, std::span<const std::uint8_t> packet);
  void on_event(std::span<const std::uint8_t> packet);
  void on_le_meta(std::span<const std::uint8_t> params);
  void on_acl(std::span<const std::uint8_t> packet);
  void on_connection_complete(const ConnectionComplete& c);
  void on_disconnection_complete(const DisconnectionComplete& d);
  void on_advertising_reports(std::vector<AdvertisingReport> reports);
  void on_signaling(Connection& c, std::span<const std::uint8_t> payload);
  void on_smp(Connection& c, std::span<const std::uint8_t> payload);
  void tear_down(const std::string& why);  // loop only
  asio::awaitable<void> read_buffer_sizes();
  asio::awaitable<void> create_connection(const ConnectionRequest& request);
  // Cancels a given-up attempt at the controller, then wakes `cancelling` (cancelling_ when it began).
  asio::awaitable<void> abandon_connect(std::shared_ptr<Waiter<ConnectionComplete>> attempt,
                                        std::shared_ptr<asio::steady_timer> cancelling);
  asio::awaitable<void> set_scan(bool enable);

  const std::shared_ptr<sensor::EventLoop> loop_;
  const std::shared_ptr<Transport> transport_;
  const HostOptions options_;
  CommandEngine engine_;
  AclSender acl_;
  Reassembler reassembler_;
  SupportedCommands supported_{};
  Address local_address_;
  std::map<std::uint16_t, std::shared_ptr<Connection>> connections_;
  std::shared_ptr<Waiter<ConnectionComplete>> connecting_;
  // While a given-up attempt is being cancelled at the controller: woken (cancelled) once it is.
  std::shared_ptr<asio::steady_timer> cancelling_;
  struct ScanState {
    std::vector<Advertisement> devices;
    std::map<std::string, std::size_t> index;  // address text -> position
  };
  std::optional<ScanState> scan_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace hci
