/*
 * Shares a changing list of dongles among users and gives each dongle an event loop. allocate
 * records a claim under a fresh generation number, and release removes it when the numbers match.
 * reconcile replaces the list and ends the claims of dongles that left, so busy holds just specs
 * that are in the list. One mutex guards list, claims and loops. The back end gets its loops
 * through a weak pointer to the same state, so it does not keep the pool's state alive.
 */
#include "sensor/hci_adapter/dongle_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "duver/dongle/link_log.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {

namespace {
constexpr auto kLoopJoin = std::chrono::seconds(2);

bool contains(const std::vector<TransportSpec>& list, const TransportSpec& spec) {
  return std::find(list.begin(), list.end(), spec) != list.end();
}
}  // namespace

std::string dongle_loop_thread_name(const TransportSpec& spec) {
  std::string name = "dongle_event_" + spec;
  // The prefix "dongle_event_" is 13 characters long, so replacing starts at the spec: "usb:1-2"
  // gives "dongle_event_usb_1-2".
  std::replace(name.begin() + 13, name.end(), ':', '_');
  std::replace(name.begin() + 13, name.end(), '@', '_');
  return name;
}

// One lock over the pool: its list, its claims and its loops.
struct BumbleBackend::State {
  mutable std::mutex lock;
  std::vector<TransportSpec> transport_specs;
  std::map<TransportSpec, std::uint64_t> busy;  // spec -> generation of its claim
  std::uint64_t next_generation = 1;
  // The loop of a departed dongle stays here, out of reach of get_loop, and serves again if the
  // same spec returns.
  std::map<TransportSpec, std::unique_ptr<LoopThread>> loops;  // never removed while the pool lives

  std::shared_ptr<EventLoop> get_loop(const TransportSpec& spec) {
    std::lock_guard guard(lock);
    if (!contains(transport_specs, spec)) return nullptr;
    auto& t = loops[spec];
    // A closed loop cannot serve again, so its thread is stopped and a new one takes its place
    // under the same spec.
    if (!t || t->loop().closed()) {
      if (t) t->stop(kLoopJoin);
      t = std::make_unique<LoopThread>(dongle_loop_thread_name(spec));
    }
    return t->shared_loop();
  }
};

BumbleBackend::BumbleBackend(std::vector<TransportSpec> transport_specs, duver::dongle::TransportOpener opener,
                             duver::dongle::DongleTimings timings)
    : state_(std::make_shared<State>()) {
  state_->transport_specs = std::move(transport_specs);
  // A client may outlive the pool: its loop source then finds no loop.
  adapter_ = std::make_shared<duver::dongle::DongleBackend>(
      [weak = std::weak_ptr<State>(state_)](const std::string& spec) -> std::shared_ptr<EventLoop> {
        auto state = weak.lock();
        return state ? state->get_loop(spec) : nullptr;
      },
      std::move(opener), timings);
}

BumbleBackend::~BumbleBackend() {
  adapter_.reset();  // its transports close on their loops, which still run
  // The lock is taken after the reset, because the back end's loop source takes the same mutex
  // through get_loop.
  std::lock_guard guard(state_->lock);
  for (auto& [spec, t] : state_->loops) t->stop(kLoopJoin);
}

std::vector<TransportSpec> BumbleBackend::transport_specs() const {
  std::lock_guard guard(state_->lock);
  return state_->transport_specs;
}

std::shared_ptr<EventLoop> BumbleBackend::get_loop(const TransportSpec& spec) { return state_->get_loop(spec); }

std::optional<DongleLease> BumbleBackend::allocate(const std::optional<TransportSpec>& preferred) {
  auto& s = *state_;
  std::lock_guard guard(s.lock);
  std::optional<TransportSpec> chosen;
  // A busy or unknown preference is no error: with pool [A, B] and A busy, asking for A gives B.
  if (preferred && contains(s.transport_specs, *preferred) && !s.busy.contains(*preferred)) chosen = preferred;
  for (const auto& spec : s.transport_specs) {
    if (chosen) break;
    if (!s.busy.contains(spec)) chosen = spec;
  }
  if (!chosen) return std::nullopt;
  // Numbers start at 1 and are not reused, so a default-made lease with generation 0 matches no
  // claim.
  const std::uint64_t generation = s.next_generation++;
  s.busy[*chosen] = generation;
  return DongleLease{*chosen, generation};
}

bool BumbleBackend::release(const DongleLease& lease) {
  auto& s = *state_;
  std::lock_guard guard(s.lock);
  const auto it = s.busy.find(lease.spec);
  // If A is claimed as 1, leaves, returns and is claimed as 2, giving back lease 1 returns false
  // and claim 2 stands.
  if (it == s.busy.end() || it->second != lease.generation) return false;
  s.busy.erase(it);
  return true;
}

bool BumbleBackend::has_free() const { return free_count() > 0; }

// The count may be out of date once the lock is dropped; the result of allocate is what decides
// whether a dongle was obtained.
std::size_t BumbleBackend::free_count() const {
  const auto& s = *state_;
  std::lock_guard guard(s.lock);
  return static_cast<std::size_t>(
      std::count_if(s.transport_specs.begin(), s.transport_specs.end(), [&](const auto& spec) { return !s.busy.contains(spec); }));
}

std::vector<TransportSpec> BumbleBackend::reconcile(const std::vector<TransportSpec>& new_specs) {
  auto& s = *state_;
  std::lock_guard guard(s.lock);
  std::vector<TransportSpec> kept, departed;
  for (const auto& spec : s.transport_specs) {
    if (contains(new_specs, spec)) {
      // With pool [A, B, C], B busy and the new list [D, C, A], the pool becomes [A, C, D] and [B]
      // is returned. A free dongle that left is dropped without being reported.
      kept.push_back(spec);
    } else if (s.busy.erase(spec) > 0) {
      departed.push_back(spec);
    }
  }
  for (const auto& spec : new_specs)
    if (!contains(kept, spec)) kept.push_back(spec);
  if (kept != s.transport_specs)
    Journal::i(duver::dongle::TAG, fmt::format("Dongle pool updated: {} -> {}", py_list(s.transport_specs), py_list(kept)));
  s.transport_specs = std::move(kept);
  return departed;
}

duver::ClientOptions BumbleBackend::client_kwargs(const TransportSpec& spec) const {
  return duver::dongle::client_options(spec);
}

duver::ClientOptions BumbleBackend::scanner_kwargs(const TransportSpec& spec) const {
  return duver::dongle::scanner_options(spec);
}

duver::dongle::BumbleTransportCfg BumbleBackend::_make_cfg(const TransportSpec& spec) {
  return duver::dongle::BumbleTransportCfg::parse(spec);
}

}  // namespace sensor
