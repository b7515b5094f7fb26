/*
 * Puts a real host and a simulated controller at the two ends of a socket pair and lets a test
 * drive them with blocking calls. The host works on an event loop with its own thread; run() hands
 * it a coroutine and waits for the result. connect() builds on run() and leaves the discovered
 * services in the rig.
 */
#pragma once
// Test support: our host on its own loop, over an H4 socket pair, against the simulated controller.

#include <chrono>
#include <memory>

#include "hci/h4_transport.hpp"
#include "hci/host.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sim/controller/controller.hpp"
#include "sim/profile.hpp"
#include "tests/support/waiting.hpp"

namespace hci::test {

// Both time-outs lie well within the 30 s of run(), so a lost answer shows as the host's own
// error.
inline HostOptions quick_host() {
  HostOptions o;
  o.timings.command_timeout = std::chrono::milliseconds(2000);
  o.timings.att_timeout = std::chrono::milliseconds(3000);
  o.timings.discovery_pause = std::chrono::milliseconds(20);
  o.timings.parameter_update_delay = std::chrono::milliseconds(30);
  return o;
}

// The name must be a built-in one, as the result is dereferenced directly.
inline sim::Profile profile(const char* name) { return *sim::builtin_profile(name); }

struct HostRig {
  explicit HostRig(ControllerOptions controller_options = {}, HostOptions host_options = quick_host())
      : controller(std::move(controller_options)),
        loop(std::make_shared<sensor::EventLoop>("hci_host")),
        thread("hci_host", [l = loop] { l->run(); }),
        transport(open_h4_transport(loop, controller.take_host_fd())),
        host(Host::create(loop, transport, std::move(host_options))) {}
  // The host closes while its loop still turns; only then is the loop stopped and its thread
  // joined.
  ~HostRig() {
    host->close();
    loop->stop();
    thread.timed_join(std::chrono::seconds(5));
  }

  // Call it from the test's thread: on the loop's own thread it would block the loop it waits for.
  template <class T>
  T run(asio::awaitable<T> op) {
    return sensor::test::run_blocking(*loop, std::move(op), std::chrono::seconds(30));
  }
  // Reset, then a connection to `address` with the MTU asked for and services discovered.
  std::shared_ptr<Connection> connect(const std::string& address, int mtu = 247);

  // Declaration order is construction order: the transport needs the controller's descriptor and
  // the loop, and the host needs the transport.
  SimController controller;
  std::shared_ptr<sensor::EventLoop> loop;
  sensor::NamedThread thread;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Host> host;
  // Replaced by each connect(), which invalidates references from find_characteristic.
  std::vector<Service> services;
};

inline std::shared_ptr<Connection> HostRig::connect(const std::string& address, int mtu) {
  // Captures nothing: parameters are copied into the coroutine's frame, while captures would live
  // only as long as the lambda.
  auto op = [](HostRig* rig, std::string a, int m) -> asio::awaitable<std::shared_ptr<Connection>> {
    co_await rig->host->reset();
    auto c = co_await rig->host->connect(Address::parse(a), std::chrono::seconds(5));
    co_await c->request_mtu(m);
    rig->services = co_await c->discover();
    co_return c;
  };
  return run(op(this, address, mtu));
}

// The characteristic of `uuid` among the discovered services.
inline const Characteristic& find_characteristic(const std::vector<Service>& services, std::string_view uuid) {
  for (const auto& s : services)
    for (const auto& c : s.characteristics)
      if (c.uuid.text() == uuid) return c;
  throw std::runtime_error("characteristic not discovered: " + std::string(uuid));
}

}  // namespace hci::test
