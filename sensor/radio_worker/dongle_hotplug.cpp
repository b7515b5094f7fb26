// Keeping the dongle pool in step with dongles plugged in and pulled out while the worker runs.

#include <fmt/format.h>

#include <algorithm>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {

namespace {

bool contains(const std::vector<TransportSpec>& list, const TransportSpec& spec) {
  return std::find(list.begin(), list.end(), spec) != list.end();
}
}  // namespace

void WorkerDongles::_on_dongle_specs_changed(const std::vector<TransportSpec>& new_specs, const TopologyMap& topo_map) {
  {
    // The list is stored at once on the caller's thread; the pool itself is changed later, on the
    // main loop.
    std::lock_guard lock(mutex_);
    dongle_specs_ = new_specs;
  }
  const auto main_loop = hooks().main_loop;
  const auto main = main_loop ? main_loop() : nullptr;
  if (!main) return;
  // The job owns copies of both arguments, since the caller's references may end before it runs.
  // The weak pointer lets a job that outlives this object do nothing.
  main->post([weak = weak_from_this(), new_specs, topo_map] {
    if (auto self = weak.lock()) self->_apply_dongle_specs(new_specs, topo_map);
  });
}

void WorkerDongles::_apply_dongle_specs(const std::vector<TransportSpec>& new_specs, const std::optional<TopologyMap>& topo_map) {
  std::shared_ptr<BumbleBackend> pool;
  {
    std::lock_guard lock(mutex_);
    // Without a topology the last known one is kept.
    if (topo_map) {
      if (*topo_map != spec_topology_) Journal::i(RADIO_WORKER_TAG, "dongle topology: " + topology_text(*topo_map));
      spec_topology_ = *topo_map;
    }
    // The pool is copied out so that the mutex is not held through the reconciliation, the
    // publishing or the hooks below.
    pool = pool_;
  }
  if (!pool) {
    // With neither a pool nor a dongle there is nothing to switch to.
    if (new_specs.empty()) return;
    pool = create_runtime_backend(new_specs, environment_);
    {
      std::lock_guard lock(mutex_);
      pool_ = pool;
    }
    Journal::i(RADIO_WORKER_TAG, "Hotplug: BLE backend switched to bumble (" + py_list(new_specs) + ")");
    publish_backend_info(*pool);
    const auto h = hooks();
    // The retries come after pool_ is set, so that they find the new pool.
    if (h.retry_pending_scan) h.retry_pending_scan();
    if (h.retry_pending_reconnects) h.retry_pending_reconnects();
    return;
  }
  const std::size_t old_free = pool->free_count();
  reconcile(*pool, new_specs);
  dongle_freed_.wake_all();  // a dongle plugged in may serve a connect waiting for one
  const auto h = hooks();
  if (h.retry_pending_scan) h.retry_pending_scan();
  // Reconnects are retried only when the number of free dongles grew: from 1 to 2 they are, but
  // one pulled out as another is plugged in leaves 1 and 1, and they are not. The scan is retried
  // either way.
  if (pool->free_count() > old_free && h.retry_pending_reconnects) h.retry_pending_reconnects();
}

void WorkerDongles::reconcile(BumbleBackend& pool, const std::vector<TransportSpec>& specs) {
  // Read before the pool changes; the comparisons below need the earlier list.
  const auto old_specs = pool.transport_specs();
  const auto departed = pool.reconcile(specs);
  if (!departed.empty()) _handle_dongle_departed(departed);
  const auto now = pool.transport_specs();
  // Whichever reconciliation changed the pool announces it: a release's as much as a report's.
  if (!departed.empty() || now != old_specs) publish_backend_info(pool);
  // With A and B before and B and C now, A is evicted, and C needs nothing here.
  for (const auto& spec : old_specs)
    if (!contains(now, spec)) spawn_eviction(spec);
}

void WorkerDongles::_handle_dongle_departed(const std::vector<TransportSpec>& departed_specs) {
  const auto h = hooks();
  for (const auto& spec : departed_specs) {
    std::vector<std::string> macs;
    {
      std::lock_guard lock(mutex_);
      // Assignments are erased under the lock and their devices only noted; publishing and
      // spawning follow once it is released, so a hook that comes back to this object does not
      // meet a held mutex.
      for (auto it = assignments_.begin(); it != assignments_.end();) {
        if (it->second.lease.spec == spec) {
          macs.push_back(it->first);
          it = assignments_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& mac : macs) {
      Journal::w(RADIO_WORKER_TAG, fmt::format("Dongle {} unplugged, disconnecting {}", spec, mac), mac);
      if (h.publish) h.publish("error", {{"device_mac", mac}, {"message", fmt::format("USB BLE dongle {} unplugged", spec)}});
      const auto loop = h.command_loop ? h.command_loop(mac) : nullptr;
      // Without a usable command loop the device has still lost its assignment and its error was
      // published, but no clean-up is started.
      if (!loop || loop->closed() || !h.cleanup_and_reconnect) continue;
      try {
        // The loop may close after the check above. A refused spawn is turned into an exception so
        // that it is logged like other failures, and the next device still gets its turn.
        if (!loop->spawn(h.cleanup_and_reconnect(mac))) throw std::runtime_error("event loop closed: " + loop->name());
      } catch (const std::exception& e) {
        Journal::exception(RADIO_WORKER_TAG, fmt::format("Failed to cleanup {} after dongle unplug: {}", mac, e.what()), mac);
      }
    }
    // Done once per departed dongle, even when no device was using it. The clean-ups above have
    // only been queued by then, not finished.
    spawn_eviction(spec);
  }
}

}  // namespace sensor
