#pragma once
// What the host fuzz target has our BLE host do, and what the seed writer has it do against the
// simulated controller while it records what the controller sends: reset, a scan, a connection to the
// first advertiser, the MTU, discovery, a subscription to every characteristic that notifies or
// indicates, then a write to every writable one and a disconnect. A step that fails ends the session.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "hci/host.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace fuzz {

inline hci::HostOptions session_host_options() {
  hci::HostOptions o;
  o.timings.discovery_pause = std::chrono::milliseconds(0);
  o.timings.parameter_update_delay = std::chrono::milliseconds(0);
  return o;
}

struct Session {
  std::shared_ptr<hci::Connection> link;
  std::vector<hci::Service> services;
};

// Up to the subscriptions. `settle`: how long the scan lasts.
inline asio::awaitable<Session> open_session(std::shared_ptr<hci::Host> host, std::chrono::milliseconds settle) {
  co_await host->reset();
  const auto found = co_await host->scan(settle);
  const auto peer = found.empty() ? hci::Address::parse("C0:00:00:00:00:01") : found.front().address;
  auto link = co_await host->connect(peer, std::chrono::seconds(10));
  co_await link->request_mtu(247);
  auto services = co_await link->discover();
  for (const auto& service : services)
    for (const auto& c : service.characteristics)
      if (c.properties & (hci::prop::NOTIFY | hci::prop::INDICATE))
        co_await link->gatt().subscribe(
            c, [](std::span<const std::uint8_t>) {}, !(c.properties & hci::prop::NOTIFY));
  co_return Session{std::move(link), std::move(services)};
}

// A battery level request (0x08) to every writable characteristic; `settle` later, the disconnect.
inline asio::awaitable<void> close_session(Session session, std::chrono::milliseconds settle) {
  for (const auto& service : session.services)
    for (const auto& c : service.characteristics)
      if (c.properties & (hci::prop::WRITE | hci::prop::WRITE_WITHOUT_RESPONSE))
        co_await session.link->gatt().write(c.value_handle, {0x08}, (c.properties & hci::prop::WRITE) != 0);
  co_await sensor::sleep_for(settle);
  co_await session.link->disconnect();
}

}  // namespace fuzz
