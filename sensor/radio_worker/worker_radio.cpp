/*
 * Sends each scan and each new client to one of two back ends: the dongle pool's adapter when the
 * options name a backend, the native one when they leave it empty. Both calls choose through
 * route(), which throws duver::BleError when the chosen side is absent.
 */
#include <stdexcept>

#include "sensor/radio_worker/worker_dongles.hpp"

namespace sensor {

WorkerRadio::WorkerRadio(std::shared_ptr<duver::Backend> native, std::shared_ptr<WorkerDongles> dongles,
                         std::string no_native)
    : native_(std::move(native)), dongles_(std::move(dongles)), no_native_(std::move(no_native)) {}

std::string WorkerRadio::name() const { return dongles_->pool() ? "bumble" : native_ ? native_->name() : "none"; }

duver::Backend& WorkerRadio::route(const duver::ClientOptions& options) const {
  if (!options.backend.empty()) {
    if (const auto pool = dongles_->pool()) return *pool->adapter();
    throw duver::BleError("no USB BLE dongle pool");
  }
  if (!native_) throw duver::BleError(no_native_);
  return *native_;
}

asio::awaitable<duver::DiscoveryResult> WorkerRadio::discover(std::chrono::milliseconds timeout, duver::ClientOptions options) {
  auto& backend = route(options);
  co_return co_await backend.discover(timeout, std::move(options));
}

std::unique_ptr<duver::Client> WorkerRadio::make_client(const duver::DeviceRecord& device,
                                                        duver::DisconnectCallback on_disconnect, duver::ClientOptions options) {
  // route() reads the options before they are moved, since the object expression is evaluated
  // ahead of the arguments.
  return route(options).make_client(device, std::move(on_disconnect), std::move(options));
}

}  // namespace sensor
