#pragma once
// The back end over the operating system's Bluetooth stack on Linux: BlueZ on the system bus.

#include <chrono>
#include <memory>
#include <string>

#include "duver/bluez/session.hpp"
#include "duver/client.hpp"

namespace duver::bluez {

class BluezBackend final : public Backend {
 public:
  // Throws sdbus::Error when the bus cannot be reached.
  explicit BluezBackend(BluezOptions options = {});

  std::string name() const override { return "bluez"; }
  // One pass of BlueZ's discovery with the service filter of `options`; the devices seen during the
  // pass, in the order first seen, keyed by radio address.
  asio::awaitable<DiscoveryResult> discover(std::chrono::milliseconds timeout, ClientOptions options) override;
  std::unique_ptr<Client> make_client(const DeviceRecord& device, DisconnectCallback on_disconnect,
                                      ClientOptions options) override;

 private:
  std::shared_ptr<Session> session_;
};

// The back end on the system bus (or the bus of `options`); throws sdbus::Error when it is unreachable.
std::shared_ptr<Backend> make_bluez_backend(BluezOptions options = {});

// True when the system bus (or the bus at `bus_address`) answers within `limit` and a BlueZ daemon
// owns its name there.
bool bluez_present(const std::string& bus_address = {}, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace duver::bluez
