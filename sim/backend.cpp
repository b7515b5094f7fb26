/*
 * Simulates a Bluetooth back end inside the process. One thread runs the radio loop handed to each
 * sensor and client; discovery waits out its pass on the caller's executor, then moves to that
 * loop to gather advertisements, and make_client binds a client to the sensor at the wanted
 * address. The sensor list and the pending discovery fault sit behind one mutex, which is not held
 * across a co_await.
 */
#include "sim/backend.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/toolbox/run_on.hpp"
#include "sim/client.hpp"

namespace sim {

namespace {

// Takes its arguments by value because the coroutine runs later, on the radio loop, when the
// caller's temporaries may be gone.
asio::awaitable<duver::DiscoveryResult> collect(std::vector<std::shared_ptr<SimSensor>> sensors,
                                                std::vector<std::string> service_uuids) {
  duver::DiscoveryResult found;
  for (const auto& s : sensors) {
    if (!s->advertising()) continue;
    const auto& p = s->profile();
    auto advertisement = p.advertisement();
    if (!duver::advertises_any(advertisement, service_uuids)) continue;
    found.emplace_back(p.radio_address(), duver::Discovered{s->device(), std::move(advertisement)});
  }
  co_return found;
}
}  // namespace

SimBackend::SimBackend(Pacing pacing, Timings timings)
    : pacing_(pacing),
      timings_(timings),
      radio_(std::make_shared<sensor::EventLoop>("sim_radio")),
      radio_thread_("sim_radio", [loop = radio_] { loop->run(); }) {}

// The loop stops and its thread is joined, within a bound, before this object lets go of the
// sensors that run on it.
SimBackend::~SimBackend() {
  radio_->stop();
  radio_thread_.timed_join(timings_.radio_join_limit);
  std::lock_guard lock(mutex_);
  sensors_.clear();
}

// Throws when the radio address is already taken; the sensor just built is then dropped and the
// list stays as it was.
std::shared_ptr<SimSensor> SimBackend::add_sensor(Profile profile, std::uint64_t seed, Faults faults) {
  auto s = std::make_shared<SimSensor>(std::move(profile), seed, radio_, pacing_, timings_, std::move(faults));
  std::lock_guard lock(mutex_);
  for (const auto& other : sensors_)
    if (other->profile().radio_address() == s->profile().radio_address())
      throw std::invalid_argument("two simulated sensors at " + s->profile().radio_address());
  sensors_.push_back(s);
  return s;
}

// Matches the profile's mac, whereas make_client matches radio_address().
std::shared_ptr<SimSensor> SimBackend::sensor(std::string_view mac) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : sensors_)
    if (s->profile().mac == mac) return s;
  return nullptr;
}

std::vector<std::shared_ptr<SimSensor>> SimBackend::sensors() const {
  std::lock_guard lock(mutex_);
  return sensors_;
}

void SimBackend::fail_next_discovery(DiscoveryFault fault) {
  std::lock_guard lock(mutex_);
  discovery_fault_ = fault;
}

asio::awaitable<duver::DiscoveryResult> SimBackend::discover(std::chrono::milliseconds timeout, duver::ClientOptions options) {
  std::optional<DiscoveryFault> fault;
  {
    std::lock_guard lock(mutex_);
    // Swapping with an empty optional consumes the fault, so one request fails one pass. It is
    // claimed before the wait but thrown after it, as a real pass would fail late.
    fault.swap(discovery_fault_);
  }
  asio::steady_timer pass(co_await asio::this_coro::executor, timeout);
  co_await pass.async_wait(asio::use_awaitable);
  if (fault == DiscoveryFault::timeout) throw duver::DiscoveryTimeout("discovery timed out");
  if (fault == DiscoveryFault::error) throw duver::DiscoveryError("discovery failed: adapter error");
  try {
    auto op = collect(sensors(), std::move(options.service_uuids));
    co_return co_await sensor::run_on(*radio_, std::move(op), timings_.radio_call_bound);
  } catch (const sensor::LoopClosedError&) {
    throw duver::DiscoveryError("simulated radio stopped");
  } catch (const sensor::TimeoutError&) {
    throw duver::DiscoveryTimeout("simulated radio did not answer");
  }
}

std::unique_ptr<duver::Client> SimBackend::make_client(const duver::DeviceRecord& device,
                                                       duver::DisconnectCallback on_disconnect, duver::ClientOptions) {
  for (const auto& s : sensors())
    if (s->profile().radio_address() == device.address)
      return std::make_unique<SimClient>(s, radio_, std::move(on_disconnect), timings_);
  throw duver::BleError("no simulated peripheral at " + device.address);
}

}  // namespace sim
