// The backend state and the dongle loans of device links and scan rounds.

#include "sensor/radio_worker/worker_dongles.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"

namespace sensor {

namespace {

// The separator goes in only once the result holds text, so "a" and "b" give "a,b", and an empty
// list gives an empty string.
std::string joined(const std::vector<TransportSpec>& specs) {
  std::string out;
  for (const auto& s : specs) out += (out.empty() ? "" : ",") + s;
  return out;
}
}  // namespace

WorkerDongles::WorkerDongles(BackendEnvironment environment, Hooks hooks, Timings timings)
    : environment_(std::move(environment)), timings_(timings), hooks_(std::move(hooks)) {}

// By the time this runs the weak pointer in the monitor's callback can no longer be locked, so a
// report arriving during the join is dropped.
WorkerDongles::~WorkerDongles() { stop_monitor(); }

void WorkerDongles::set_hooks(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so callers run a hook with the mutex released. A hook that called back into this
// object under the lock would deadlock, as the mutex is not recursive.
WorkerDongleHooks WorkerDongles::hooks() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

// The result may be null, when the thread runs no loop and the main_loop hook is unset or returns
// null, so callers must test it.
std::shared_ptr<LoopPresence> WorkerDongles::work_loop() const {
  if (EventLoop* current = EventLoop::current()) return current->presence();
  const auto main_loop = hooks().main_loop;
  return main_loop ? main_loop() : nullptr;
}

// Pool, specs and topology change under one lock, so no reader pairs a new pool with old specs.
// The topology is logged first because it is moved from at the end.
void WorkerDongles::adopt(BackendChoice choice) {
  if (choice.pool && !choice.topology.empty()) Journal::i(RADIO_WORKER_TAG, "dongle topology: " + topology_text(choice.topology));
  std::lock_guard lock(mutex_);
  pool_ = std::move(choice.pool);
  dongle_specs_ = pool_ ? pool_->transport_specs() : std::vector<TransportSpec>{};
  spec_topology_ = std::move(choice.topology);
}

std::shared_ptr<BumbleBackend> WorkerDongles::pool() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

WireRecord WorkerDongles::backend_info() const {
  // One copy of the pointer serves both the test and the spec list, so a concurrent adopt() cannot
  // pull the pool away in between.
  const auto pool = this->pool();
  if (!pool) return {{"backend", "duver"}, {"transport", ""}};
  return {{"backend", "bumble"}, {"transport", joined(pool->transport_specs())}};
}

void WorkerDongles::publish_backend_info(const BumbleBackend& pool) const {
  if (const auto publish = hooks().publish) publish("backend_info", {{"backend", "bumble"}, {"transport", joined(pool.transport_specs())}});
}

void WorkerDongles::start_monitor(UsbBusFactory open_bus) {
  // The monitor is given the specs adopt() recorded, so adopt() has to come first; before it this
  // list is empty.
  std::vector<TransportSpec> initial = dongle_specs();
  // This object owns the monitor, so a shared pointer in the callback would form a cycle and keep
  // both alive. The object must already be held by a shared_ptr here, else the weak pointer is
  // empty and reports are lost.
  std::weak_ptr<WorkerDongles> weak = weak_from_this();
  auto monitor = create_hotplug_monitor(
      [weak](const std::vector<TransportSpec>& specs, const TopologyMap& topology) {
        if (auto self = weak.lock()) self->_on_dongle_specs_changed(specs, topology);
      },
      std::move(initial), std::move(open_bus));
  if (!monitor) return;
  monitor->start();
  std::lock_guard lock(mutex_);
  monitor_ = std::move(monitor);
}

void WorkerDongles::stop_monitor() {
  std::unique_ptr<DongleHotplugMonitor> monitor;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock but destroyed after it: the join waits for a thread whose
    // callback enters this object and may need the same mutex. A second call finds null and does
    // nothing.
    monitor.swap(monitor_);
  }
  monitor.reset();  // stops and joins its thread (bounded)
}

bool WorkerDongles::monitoring() const {
  std::lock_guard lock(mutex_);
  return monitor_ != nullptr;
}

std::vector<TransportSpec> WorkerDongles::dongle_specs() const {
  std::lock_guard lock(mutex_);
  return dongle_specs_;
}

std::optional<TransportSpec> WorkerDongles::assigned(const std::string& device_mac) const {
  std::lock_guard lock(mutex_);
  const auto it = assignments_.find(device_mac);
  return it == assignments_.end() ? std::nullopt : std::optional(it->second.lease.spec);
}

// ---- device links ----

std::optional<DongleLoan> WorkerDongles::_assign_dongle(const std::string& device_mac) {
  std::shared_ptr<BumbleBackend> pool;
  std::optional<TopologyId> affinity;
  std::optional<TransportSpec> preferred;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
    if (const auto it = affinity_.find(device_mac); it != affinity_.end()) affinity = it->second;
    // The affinity is a topology, not a spec, so the spec is looked up afresh at each assignment.
    // If the device last linked at topology T and spec B is now listed at T, B is preferred; if no
    // spec is at T, there is no preference.
    for (const auto& [spec, topology] : spec_topology_) {
      if (affinity && topology == *affinity) {
        preferred = spec;
        break;
      }
    }
  }
  if (!pool) throw std::logic_error("no dongle pool: the system's Bluetooth stack needs no dongle");
  auto lease = pool->allocate(preferred);
  if (!lease) return std::nullopt;
  // An empty `preferred` never equals a spec, so the fall-back text is also logged when no listed
  // dongle has the remembered topology.
  if (affinity) {
    Journal::i(RADIO_WORKER_TAG,
               lease->spec == preferred
                   ? fmt::format("Assign preferred dongle {} to {} (affinity {})", lease->spec, device_mac, *affinity)
                   : fmt::format("Preferred dongle ({}) not available for {}, fall back to {}", *affinity, device_mac, lease->spec),
               device_mac);
  }
  std::optional<DongleLease> earlier;
  {
    std::lock_guard lock(mutex_);
    // A new entry starts with generation 0, which means no earlier lease, so a first assignment
    // releases nothing.
    auto& slot = assignments_[device_mac];
    if (slot.lease.generation != 0 && slot.lease != *lease) earlier = slot.lease;
    slot = Assignment{*lease, false};
  }
  if (earlier) {
    Journal::w(RADIO_WORKER_TAG, fmt::format("assign dongle {} to {} overwrites unreleased {}, releasing old", lease->spec, device_mac, earlier->spec),
               device_mac);
    // The overwritten entry was this table's only record of the earlier lease; without this
    // release the pool would go on counting that dongle as lent.
    pool->release(*earlier);
  }
  Journal::i(RADIO_WORKER_TAG, fmt::format("Assign dongle {} to {}", lease->spec, device_mac), device_mac);
  return DongleLoan{*lease, pool->client_kwargs(lease->spec), pool->get_loop(lease->spec)};
}

asio::awaitable<std::optional<DongleLoan>> WorkerDongles::_wait_scan_dongle_release(std::string device_mac) {
  if (!scan_borrowed()) co_return std::nullopt;
  Journal::i(RADIO_WORKER_TAG, fmt::format("No free dongle for {}, waiting for in-flight scan to release", device_mac), device_mac);
  WakeBroadcast::Listener released(dongle_freed_, co_await asio::this_coro::executor,
                                   std::chrono::steady_clock::now() + timings_.scan_release_wait);
  // Registered before each look, so a dongle freed after a look wakes the wait that follows it.
  for (;;) {
    // The attempt comes before the expiry test, so a wait that ended at the deadline still gets
    // one last try.
    if (auto loan = _assign_dongle(device_mac)) co_return loan;
    if (!scan_borrowed() || released.expired()) co_return std::nullopt;
    co_await released.wait();
  }
}

void WorkerDongles::linked(const std::string& device_mac) {
  std::lock_guard lock(mutex_);
  const auto it = assignments_.find(device_mac);
  if (it == assignments_.end()) return;
  // _release_dongle later passes this flag on as `revive`, which decides whether waiting
  // reconnects are retried. A dongle without a known topology sets the flag but leaves any older
  // affinity as it was.
  it->second.link_up = true;
  if (const auto topology = spec_topology_.find(it->second.lease.spec); topology != spec_topology_.end())
    affinity_[device_mac] = topology->second;
}

void WorkerDongles::_release_dongle(const std::string& device_mac, bool link_lost, const std::optional<DongleLease>& only) {
  std::optional<Assignment> held;
  {
    std::lock_guard lock(mutex_);
    // `only` protects a newer lease: a late release from an earlier attempt no longer matches once
    // the device has been assigned again, and changes nothing. Erasing under the lock also makes a
    // repeated release harmless.
    if (const auto it = assignments_.find(device_mac); it != assignments_.end() && (!only || it->second.lease == *only)) {
      held = it->second;
      assignments_.erase(it);
    }
  }
  if (!held) return;
  if (!link_lost) return finish_release(device_mac, held->lease, held->link_up);
  // The dongle stays busy until its transport is out of the cache and closed.
  auto evict_then_release = [](std::shared_ptr<WorkerDongles> self, std::string mac, Assignment a) -> asio::awaitable<void> {
    // The object, MAC and assignment are parameters, kept in the coroutine's frame. Lambda
    // captures would dangle, since the closure is gone when _release_dongle returns, before the
    // eviction ends.
    co_await self->_discard_dongle_transport(a.lease.spec);
    self->finish_release(mac, a.lease, a.link_up);
  };
  const auto loop = work_loop();
  if (!loop || !loop->spawn(evict_then_release(shared_from_this(), device_mac, *held))) {
    finish_release(device_mac, held->lease, held->link_up);  // no loop left: nothing more can use it
  }
}

void WorkerDongles::finish_release(const std::string& device_mac, const DongleLease& lease, bool revive) {
  const auto pool = this->pool();
  if (!pool) return;
  if (!pool->release(lease)) return;  // a later claim holds the dongle now
  Journal::i(RADIO_WORKER_TAG, fmt::format("Release dongle {} from {}", lease.spec, device_mac), device_mac);
  // Done before the wake, so a waiting connect chooses from a pool already matched to the latest
  // specs.
  reconcile(*pool, dongle_specs());
  dongle_freed_.wake_all();
  const auto h = hooks();
  if (h.retry_pending_scan) h.retry_pending_scan();
  // Only a link that was up gives back capacity connections were using; a failed attempt's dongle
  // reviving other exhausted reconnects would let two lost sensors revive each other for ever.
  if (revive && h.retry_pending_reconnects) h.retry_pending_reconnects();
}

// ---- scan rounds ----

std::optional<DongleLease> WorkerDongles::borrow_for_scan() {
  const auto pool = this->pool();
  if (!pool) return std::nullopt;
  auto lease = pool->allocate();
  // Counted only when a lease was obtained, so a round that got nothing must not call
  // return_scan_dongle().
  if (lease) scan_loans_.fetch_add(1, std::memory_order_acq_rel);
  return lease;
}

void WorkerDongles::return_scan_dongle(const DongleLease& lease) {
  // Freed before the loan stops counting, so a connect that sees no scan left finds it free.
  if (const auto pool = this->pool()) pool->release(lease);
  // Call this exactly once per borrowed lease: an extra call would take the count from 0 to -1,
  // and the next loan would bring it to 0 and go unseen by scan_borrowed(). The wake follows the
  // decrement, so a woken connect reads the new count.
  scan_loans_.fetch_sub(1, std::memory_order_acq_rel);
  dongle_freed_.wake_all();
}

}  // namespace sensor
