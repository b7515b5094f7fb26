/*
 * Turns client options into work on a dongle. A scan takes the spec from its options, looks up
 * that dongle's event loop in the shared context and runs there, where the transport is opened or
 * reused, reset if needed and scanned. Closing goes another way: it blocks, so it is handed to a
 * separate closer thread, and callers wait for it only for a bounded time. The context is held by
 * shared pointer because a pass or a client can still need it after the back end object is gone.
 */
#include "duver/dongle/dongle_backend.hpp"

#include <fmt/format.h>

#include <future>

#include "duver/dongle/client.hpp"
#include "duver/dongle/link_log.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace duver::dongle {

using sensor::Journal;

namespace {

constexpr const char* kClientKind = "DuverClientBumble";
constexpr const char* kScannerKind = "DuverScannerBumble";
constexpr auto kShutdownCloseBound = std::chrono::seconds(6);

ClientOptions options_for(const char* kind, const std::string& spec) {
  ClientOptions o;
  o.backend = {{"backend", kind}, {"cfg", spec}, {"host_mode", "true"}};
  return o;
}

// The dongle spec of options made by client_options or scanner_options of `kind`.
template <class Error>
std::string dongle_of(const ClientOptions& options, const char* kind) {
  const auto backend = options.backend.find("backend");
  const auto cfg = options.backend.find("cfg");
  // An empty spec counts as missing. The kinds differ, so scanner options are refused for a client
  // and client options for a scan.
  if (backend == options.backend.end() || backend->second != kind || cfg == options.backend.end() || cfg->second.empty())
    throw Error(fmt::format("no USB BLE dongle given for the {}", kind));
  return cfg->second;
}

std::string address_text(const hci::Address& a) {
  return a.type == hci::AddressType::random_device ? a.text() + "/R" : a.text();
}

DiscoveryResult to_discovery(std::vector<hci::Advertisement> seen, const std::vector<std::string>& wanted) {
  DiscoveryResult out;
  for (auto& a : seen) {
    Discovered d;
    d.device = {address_text(a.address), a.data.name.value_or("")};
    d.advertisement.local_name = d.device.name;
    d.advertisement.rssi = a.rssi;
    d.advertisement.service_uuids = std::move(a.data.service_uuids);
    d.advertisement.service_data = std::move(a.data.service_data);
    if (!advertises_any(d.advertisement, wanted)) continue;
    // The pair copies the address into its key first and moves d into its value second, so d is
    // still whole when the key is read.
    out.emplace_back(d.device.address, std::move(d));
  }
  return out;
}

// Parameters are taken by value because the body starts only once it is awaited, on the dongle's
// loop, and may outlive the caller's own strings.
asio::awaitable<DiscoveryResult> scan_on_dongle(std::shared_ptr<DongleContext> ctx, std::string spec,
                                                std::shared_ptr<sensor::EventLoop> loop, std::chrono::milliseconds duration,
                                                std::vector<std::string> wanted) {
  auto dongle = ctx->transports.open(spec, loop);
  co_await dongle->power_on();
  // Recorded only after power-on succeeded, so a scan whose reset throws leaves no owner behind.
  dongle->record_owner();
  auto seen = co_await dongle->host().scan(duration);
  co_return to_discovery(std::move(seen), wanted);
}

}  // namespace

ClientOptions client_options(const std::string& spec) { return options_for(kClientKind, spec); }
ClientOptions scanner_options(const std::string& spec) { return options_for(kScannerKind, spec); }

DongleBackend::DongleBackend(LoopSource loops, TransportOpener opener, DongleTimings timings)
    : context_(std::make_shared<DongleContext>(std::move(loops), std::move(opener), timings)),
      closer_("dongle_close") {}

DongleBackend::~DongleBackend() {
  // The closer has to be running while the transports close, so it is stopped last.
  close_all_transports(kShutdownCloseBound);
  closer_.stop(kShutdownCloseBound);
}

void DongleBackend::close_all_transports(std::chrono::milliseconds bound_each) {
  for (auto& transport : context_->transports.take_all()) {
    // The closer runs each close; a close that overruns its bound is left to end by itself.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The promise is shared so that a close ending after the wait still has something to fulfil.
    // When the post is refused nothing will fulfil it, and waiting would only use up the whole
    // bound.
    if (closer_.loop().post([transport, done] {
          transport->close();
          done->set_value();
        }))
      finished.wait_for(bound_each);
  }
}

asio::awaitable<DiscoveryResult> DongleBackend::discover(std::chrono::milliseconds timeout, ClientOptions options) {
  const std::string spec = dongle_of<DiscoveryError>(options, kScannerKind);
  auto loop = context_->loop_for<DiscoveryError>(spec);
  auto pass = scan_on_dongle(context_, spec, loop, timeout, std::move(options.service_uuids));
  try {
    // The pass includes opening and resetting the dongle, so its limit is the scan time plus the
    // operation bound: with the default 60 s bound, a 5 s scan is given up after 65 s.
    co_return co_await sensor::run_on(*loop, std::move(pass), timeout + context_->timings.operation_bound);
  } catch (const sensor::LoopClosedError&) {
    throw DiscoveryError(fmt::format("event loop of dongle {} closed", spec));
  } catch (const sensor::TimeoutError&) {
    throw DiscoveryTimeout(fmt::format("scan on dongle {} did not end in time", spec));
  } catch (const hci::HciError& e) {
    throw DiscoveryError(e.what());
  }
}

std::unique_ptr<Client> DongleBackend::make_client(const DeviceRecord& device, DisconnectCallback on_disconnect,
                                                   ClientOptions options) {
  return std::make_unique<DuverClientBumble>(context_, dongle_of<BleError>(options, kClientKind), device,
                                             std::move(on_disconnect));
}

asio::awaitable<bool> DongleBackend::close_transport(std::shared_ptr<DongleTransport> transport) {
  const auto owner = transport->owner();
  const sensor::EventLoop* running = sensor::EventLoop::current();
  // Used for the log line alone; the close takes the same path whichever loop owns the transport.
  const bool cross_loop = owner && owner->loop != nullptr && owner->loop != running;
  Journal::d(TAG, [&] {
    return fmt::format("bumble USB close start: usb:{}, cross_loop={}, loop={}, owner_loop={}, owner_thread={}, thread={}",
                       transport->vid_pid(), sensor::py_bool(cross_loop), reinterpret_cast<std::uintptr_t>(running),
                       owner && owner->loop ? std::to_string(reinterpret_cast<std::uintptr_t>(owner->loop)) : "None",
                       owner ? owner->thread : "None", sensor::current_thread_name());
  });
  const auto t0 = std::chrono::steady_clock::now();
  // Captures nothing and takes the transport as a parameter, which is kept in the coroutine frame.
  // A capture would be kept in this local lambda, which is gone once the time-out returns while
  // the abandoned close still runs.
  auto close = [](std::shared_ptr<DongleTransport> t) -> asio::awaitable<void> {
    t->close();
    co_return;
  };
  try {
    co_await sensor::run_on(closer_.loop(), close(transport), context_->timings.close_bound, sensor::OnTimeout::abandon);
  } catch (const sensor::TimeoutError&) {
    co_return false;
  }
  Journal::d(TAG, [&] {
    return fmt::format("bumble USB close done: usb:{}, total {:.3f}s", transport->vid_pid(),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  });
  co_return true;
}

}  // namespace duver::dongle
