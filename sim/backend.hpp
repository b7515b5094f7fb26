#pragma once
// The in-process back end of simulated sensors: discovery over their advertisements and one client
// per peripheral. It owns the radio loop ("sim_radio") on which every sensor lives.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "duver/client.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sim/sensor.hpp"

namespace sim {

enum class DiscoveryFault { timeout, error };

class SimBackend final : public duver::Backend {
 public:
  explicit SimBackend(Pacing pacing = Pacing::realtime, Timings timings = {});
  ~SimBackend() override;  // stops the radio loop (bounded) before the sensors go
  SimBackend(const SimBackend&) = delete;
  SimBackend& operator=(const SimBackend&) = delete;

  Pacing pacing() const { return pacing_; }
  const Timings& timings() const { return timings_; }
  // The loop every sensor of this back end lives on; simulated controllers share it to host them.
  const std::shared_ptr<sensor::EventLoop>& radio_loop() const { return radio_; }
  std::shared_ptr<SimSensor> add_sensor(Profile profile, std::uint64_t seed, Faults faults = {});
  std::shared_ptr<SimSensor> sensor(std::string_view mac) const;
  std::vector<std::shared_ptr<SimSensor>> sensors() const;
  // The next discovery pass fails this way.
  void fail_next_discovery(DiscoveryFault fault);

  std::string name() const override { return "sim"; }
  // Waits the whole pass, then reports every advertising sensor (of the service filter, when one is
  // given) in the order they were added.
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds timeout, duver::ClientOptions options) override;
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback on_disconnect,
                                             duver::ClientOptions options) override;

 private:
  const Pacing pacing_;
  const Timings timings_;
  std::shared_ptr<sensor::EventLoop> radio_;
  sensor::NamedThread radio_thread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimSensor>> sensors_;
  std::optional<DiscoveryFault> discovery_fault_;
};

}  // namespace sim
