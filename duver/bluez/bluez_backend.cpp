/*
 * Runs BlueZ discovery for callers on other loops, creates clients and probes for the daemon. A
 * discovery is built as a coroutine on the caller's side, executed on the session's bus loop, and
 * its result or failure comes back to the caller. Backend and clients share one session, while the
 * probe opens a connection of its own.
 */
#include "duver/bluez/bluez_backend.hpp"

#include <fmt/format.h>

#include "duver/bluez/bluez_client.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace duver::bluez {

namespace {

// Runs a bus-side operation from another loop; the pass itself bounds the wait.
template <class T>
asio::awaitable<T> on_bus_loop(Session& s, asio::awaitable<T> op, std::chrono::milliseconds pass) {
  try {
    // The limit covers the whole pass plus the bus allowance: with a 5000 ms pass, the timeout
    // comes only at 5000 ms plus bus_bound.
    co_return co_await sensor::run_on(s.bus().loop(), std::move(op), pass + s.timings().bus_bound);
  } catch (const sensor::LoopClosedError&) {
    throw DiscoveryError("D-Bus connection closed");
  } catch (const sensor::TimeoutError&) {
    throw DiscoveryTimeout("no answer on the D-Bus connection");
  }
}

// Taking the session by value keeps it alive in the coroutine frame for as long as the operation
// exists.
asio::awaitable<DiscoveryResult> discover_on_bus(std::shared_ptr<Session> s, std::chrono::milliseconds timeout,
                                                 std::vector<std::string> service_uuids) {
  co_return co_await s->discover(timeout, std::move(service_uuids));
}

}  // namespace

BluezBackend::BluezBackend(BluezOptions options) : session_(Session::create(options)) {}

asio::awaitable<DiscoveryResult> BluezBackend::discover(std::chrono::milliseconds timeout, ClientOptions options) {
  // Nothing runs yet: an asio awaitable starts only when awaited, here on the bus loop.
  auto op = discover_on_bus(session_, timeout, std::move(options.service_uuids));
  co_return co_await on_bus_loop(*session_, std::move(op), timeout);
}

std::unique_ptr<Client> BluezBackend::make_client(const DeviceRecord& device, DisconnectCallback on_disconnect,
                                                  ClientOptions) {
  return std::make_unique<BluezClient>(session_, device, std::move(on_disconnect));
}

std::shared_ptr<Backend> make_bluez_backend(BluezOptions options) {
  return std::make_shared<BluezBackend>(std::move(options));
}

bool bluez_present(const std::string& bus_address, std::chrono::milliseconds limit) {
  try {
    auto connection = bus_address.empty() ? sdbus::createSystemBusConnection()
                                          : sdbus::createSessionBusConnectionWithAddress(bus_address);
    // Asks the bus daemon, not BlueZ, so the probe cannot start BlueZ through D-Bus activation.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(limit).withArguments(std::string(kService))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, "no BlueZ on the bus: " + describe(e));
    return false;
  }
}

}  // namespace duver::bluez
