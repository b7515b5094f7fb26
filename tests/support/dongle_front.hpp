#pragma once
// Test support: the dongle back end over simulated dongles plugged into a rack, all hearing the
// sensors of one simulated back end. Owns the rack, a socket directory and one loop per dongle, as
// the dongle pool would.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duver/dongle/dongle_backend.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sim/controller/dongle_rack.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {

inline duver::dongle::DongleTimings quick_dongle_timings() {
  duver::dongle::DongleTimings t;
  t.host.command_timeout = std::chrono::milliseconds(2000);
  t.host.att_timeout = std::chrono::milliseconds(5000);
  t.host.discovery_pause = std::chrono::milliseconds(20);
  t.host.parameter_update_delay = std::chrono::milliseconds(30);
  t.connect = std::chrono::milliseconds(5000);
  t.operation_bound = std::chrono::milliseconds(15000);
  return t;
}

class DongleFront final : public duver::Backend {
 public:
  explicit DongleFront(std::shared_ptr<sim::SimBackend> air, std::vector<std::string> ports = {"1-1"},
                       duver::dongle::DongleTimings timings = quick_dongle_timings(), hci::ControllerOptions controller = {})
      : first_port_(ports.empty() ? std::string() : ports.front()),
        rack_(std::make_unique<hci::SimDongleRack>(std::move(air), dir_.path().string(), std::move(controller))),
        backend_(std::make_unique<duver::dongle::DongleBackend>([this](const std::string& spec) { return loop(spec); },
                                                                duver::dongle::open_h4_socket, timings)) {
    for (const auto& p : ports) rack_->plug(p);
  }
  ~DongleFront() override {
    backend_.reset();  // closes the transports while the rack still answers
    rack_.reset();
    std::lock_guard lock(mutex_);
    for (auto& [spec, thread] : loops_) thread->stop();
  }

  // The dongle spec of a port of the rack.
  std::string spec(const std::string& port) const { return "h4:" + dir_.file(port).string(); }
  duver::ClientOptions client_options(const std::string& port = "1-1") const {
    return duver::dongle::client_options(spec(port));
  }
  duver::ClientOptions scanner_options(const std::string& port = "1-1") const {
    return duver::dongle::scanner_options(spec(port));
  }
  hci::SimDongleRack& rack() { return *rack_; }
  duver::dongle::DongleBackend& backend() { return *backend_; }
  std::shared_ptr<EventLoop> loop(const std::string& spec) {
    std::lock_guard lock(mutex_);
    auto& t = loops_[spec];
    if (!t) t = std::make_unique<LoopThread>("dongle_event_" + spec.substr(spec.rfind('/') + 1));
    return t->shared_loop();
  }

  std::string name() const override { return backend_->name(); }
  // Options that name no dongle get the rack's first port, as a pool would hand it out.
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds timeout, duver::ClientOptions options) override {
    if (options.backend.empty()) options.backend = scanner_options(first_port_).backend;
    return backend_->discover(timeout, std::move(options));
  }
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback on_disconnect,
                                             duver::ClientOptions options) override {
    if (options.backend.empty()) options = client_options(first_port_);
    return backend_->make_client(device, std::move(on_disconnect), std::move(options));
  }

 private:
  const ScratchDir dir_{"dongles"};
  const std::string first_port_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<LoopThread>> loops_;
  std::unique_ptr<hci::SimDongleRack> rack_;
  std::unique_ptr<duver::dongle::DongleBackend> backend_;
};

}  // namespace sensor::test
