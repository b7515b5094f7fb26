#pragma once
// The BLE central interface the kit talks to: a scanner and a client per peripheral. Every operation
// is an awaitable that honours cancellation; callers apply their own time-outs.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "duver/sync_write_gate.hpp"
#include "duver/types.hpp"

namespace duver {

class Client;

// Called for every link loss, including one the kit caused, on the loop that connected the client.
using DisconnectCallback = std::function<void(Client&)>;
// Called for each notification of a characteristic, on the loop that connected the client.
using NotifyHandler = std::function<void(std::span<const std::uint8_t>)>;

struct ClientOptions {
  std::map<std::string, std::string> backend;  // back-end specific settings (dongle choice and the like)
  // Discovery keeps only peripherals that advertise one of these (lower-case 128-bit text); empty: all.
  std::vector<std::string> service_uuids;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual const DeviceRecord& device() const = 0;
  virtual asio::awaitable<void> connect() = 0;
  virtual bool is_connected() const = 0;  // thread-safe
  virtual asio::awaitable<void> start_notify(std::string char_uuid, NotifyHandler handler) = 0;
  virtual asio::awaitable<void> stop_notify(std::string char_uuid) = 0;
  virtual asio::awaitable<void> write_gatt_char(std::string char_uuid, Bytes data, bool response) = 0;
  virtual asio::awaitable<void> disconnect() = 0;
  virtual int mtu_size() const = 0;  // negotiated ATT MTU (23 before negotiation)

  // What the host stack offers and other back ends lack; defaults do nothing or report nothing.
  virtual void set_att_mtu_wish(int /*mtu*/) {}
  // The next operation matching `expect` waits at `gate` before it is sent; replaces an earlier pair.
  virtual void arm_sync_write_gate(std::shared_ptr<SyncWriteGate> /*gate*/, std::optional<GateExpectation> /*expect*/) {}
  virtual std::optional<std::int64_t> last_write_perf_ns() const { return std::nullopt; }
  virtual std::optional<std::int64_t> last_write_wall_ms() const { return std::nullopt; }
  virtual std::optional<std::int64_t> last_notify_perf_ns() const { return std::nullopt; }
  virtual std::optional<ConnectionParameters> connection_parameters() const { return std::nullopt; }
  virtual void on_connection_parameters_update(std::function<void(const ConnectionParameters&)> /*cb*/) {}
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // One discovery pass; throws DiscoveryTimeout or DiscoveryError.
  virtual asio::awaitable<DiscoveryResult> discover(std::chrono::milliseconds timeout, ClientOptions options) = 0;
  virtual std::unique_ptr<Client> make_client(const DeviceRecord& device, DisconnectCallback on_disconnect,
                                              ClientOptions options) = 0;
};

}  // namespace duver
