#pragma once
// The BLE central back end over USB dongles driven by our own host (hci/): one dongle per client or
// discovery pass, named by the dongle spec in the client options ("cfg"). Every dongle's work runs
// on that dongle's own event loop, which the back end takes from its loop source; the transports
// stay open in the transport cache across scans and connections until their closer takes them out.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "duver/client.hpp"
#include "duver/dongle/transport_cache.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace duver::dongle {

struct DongleTimings {
  hci::HostTimings host;                              // commands, ATT, the pause before service discovery
  std::chrono::milliseconds connect{20000};           // LE connection creation
  std::chrono::milliseconds operation_bound{60000};   // any operation handed to a dongle's loop
  std::chrono::milliseconds close_bound{6000};        // a transport's close
};

// The event loop of a dongle spec, or null when the dongle spec has none (not in the pool).
using LoopSource = std::function<std::shared_ptr<sensor::EventLoop>(const std::string& spec)>;

// Client and scanner options that put a client or a discovery pass on the dongle `spec`:
// "backend" (the client or scanner kind), "cfg" (the dongle spec) and "host_mode".
ClientOptions client_options(const std::string& spec);
ClientOptions scanner_options(const std::string& spec);

// What the back end and its clients share; clients may outlive the back end object.
struct DongleContext {
  DongleContext(LoopSource loops_, TransportOpener opener, DongleTimings timings_)
      : loops(std::move(loops_)), transports(std::move(opener), hci::HostOptions{std::nullopt, timings_.host}), timings(timings_) {}
  LoopSource loops;
  TransportCache transports;
  DongleTimings timings;
  // The event loop of `spec`; throws `Error` when it has none.
  template <class Error>
  std::shared_ptr<sensor::EventLoop> loop_for(const std::string& spec) const;
};

template <class Error>
std::shared_ptr<sensor::EventLoop> DongleContext::loop_for(const std::string& spec) const {
  auto loop = loops(spec);
  if (!loop) throw Error("USB BLE dongle " + spec + " has no event loop (not in the pool)");
  return loop;
}

class DongleBackend final : public Backend {
 public:
  DongleBackend(LoopSource loops, TransportOpener opener, DongleTimings timings = {});
  ~DongleBackend() override;  // closes the transports still open (bounded)

  std::string name() const override { return "bumble"; }
  // One scan of `timeout` on the dongle of options.backend["cfg"]; the advertisers of the service
  // filter in the order first seen, keyed by radio address ("/R" appended for a random address).
  asio::awaitable<DiscoveryResult> discover(std::chrono::milliseconds timeout, ClientOptions options) override;
  // A client on the dongle of options.backend["cfg"]; throws BleError without one.
  std::unique_ptr<Client> make_client(const DeviceRecord& device, DisconnectCallback on_disconnect,
                                      ClientOptions options) override;

  TransportCache& transports() { return context_->transports; }
  // Closes a transport taken out of the cache, off the event loops; false when the close did not
  // end within the close bound (it goes on by itself).
  asio::awaitable<bool> close_transport(std::shared_ptr<DongleTransport> transport);
  // Empties the cache and closes every transport it held, waiting at most `bound_each` for each;
  // blocks the caller, which must not be one of the dongles' loops.
  void close_all_transports(std::chrono::milliseconds bound_each);

 private:
  std::shared_ptr<DongleContext> context_;
  sensor::LoopThread closer_;  // runs the blocking transport closes
};

}  // namespace duver::dongle
