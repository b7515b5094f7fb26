#pragma once
// The worker's USB dongles: the pool's dongles lent to device links (leases, and the dongle each
// device last connected on, preferred at its next connect) and to scan rounds (counted loans), the
// pool kept in step with dongles plugged in and pulled out (the switch from the system's stack at
// the first dongle, the devices of a pulled dongle cleaned up and reconnected elsewhere), and the
// eviction of cached transports that must not serve again.
//
// Every operation may be called from any thread; one lock guards the state and is never held
// across a wait or a call out of this object.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "duver/client.hpp"
#include "sensor/hci_adapter/backend_choice.hpp"
#include "sensor/hci_adapter/hotplug_monitor.hpp"
#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/wake_broadcast.hpp"

namespace sensor {

struct WorkerDongleTimings {
  std::chrono::milliseconds scan_release_wait{10000};  // a connect waiting for a scan's dongle
};

// What the dongles ask of the rest of the worker. Each may be called from any thread.
struct WorkerDongleHooks {
  std::function<void(std::string_view type, WireRecord fields)> publish;
  // The worker's main loop while it serves commands, else null.
  std::function<std::shared_ptr<LoopPresence>()> main_loop;
  // The device's command loop, or null.
  std::function<std::shared_ptr<EventLoop>(const std::string& mac)> command_loop;
  // On the device's command loop: the clean-up of a lost link, then a reconnect request.
  std::function<asio::awaitable<void>(std::string mac)> cleanup_and_reconnect;
  // Gives exhausted automatic reconnects a fresh budget and schedules them.
  std::function<void()> retry_pending_reconnects;
  // Posts the continuous-scan round that waits for a dongle, when one is free.
  std::function<void()> retry_pending_scan;
};

// A dongle a device's link holds, with the options that put its client there.
struct DongleLoan {
  DongleLease lease;
  duver::ClientOptions client_options;
  std::shared_ptr<EventLoop> loop;  // the dongle's loop: the protocol object's BLE work runs there
};

class WorkerDongles : public std::enable_shared_from_this<WorkerDongles> {
 public:
  using Timings = WorkerDongleTimings;
  using Hooks = WorkerDongleHooks;

  // `environment` builds the pool when the worker switches from the system's stack.
  WorkerDongles(BackendEnvironment environment, Hooks hooks = {}, Timings timings = {});
  ~WorkerDongles();  // stops the hot-plug monitor (bounded)
  WorkerDongles(const WorkerDongles&) = delete;
  WorkerDongles& operator=(const WorkerDongles&) = delete;

  // ---- the backend ----
  // The backend chosen at start: its pool (or none) and the topology of the dongles found.
  void adopt(BackendChoice choice);
  // The pool, or null on the system's stack.
  std::shared_ptr<BumbleBackend> pool() const;
  // "backend_info" fields: "bumble" with the pool's specs joined by ",", or "duver" and "".
  WireRecord backend_info() const;
  // Starts watching the USB bus (`open_bus`) unless the environment forbids it; the reports are
  // applied on the main loop once the worker serves commands.
  void start_monitor(UsbBusFactory open_bus = LibusbBus::open);
  void stop_monitor();
  bool monitoring() const;
  // The worker's parts the dongles call, once they exist; empty hooks after the worker is gone.
  void set_hooks(Hooks hooks);

  // ---- dongles for device links ----
  // A free dongle for the device, its last one when free; nothing when every dongle is busy. Throws
  // std::logic_error on the system's stack (no pool).
  std::optional<DongleLoan> _assign_dongle(const std::string& device_mac);
  // While a scan round holds a dongle, tries again whenever a dongle is freed (a scan's, a link's, one
  // plugged in) until it gets one, no scan holds one any more, or the wait ends.
  asio::awaitable<std::optional<DongleLoan>> _wait_scan_dongle_release(std::string device_mac);
  // The device's link came up on its dongle: the dongle becomes its preference.
  void linked(const std::string& device_mac);
  // Gives the device's dongle back (nothing when it holds none, or with `only` another lease than
  // that one). After a lost link the dongle's transport is evicted first and the dongle freed only
  // then, so nobody gets the dying transport.
  void _release_dongle(const std::string& device_mac, bool link_lost = false, const std::optional<DongleLease>& only = std::nullopt);
  std::optional<TransportSpec> assigned(const std::string& device_mac) const;

  // ---- dongles for scan rounds ----
  // A free dongle for one round (no preference), counted as a scan loan; nothing when none is free.
  std::optional<DongleLease> borrow_for_scan();
  void return_scan_dongle(const DongleLease& lease);
  // Whether any scan round holds a dongle: the loans are counted, so overlapping rounds never
  // clear each other's mark.
  bool scan_borrowed() const { return scan_loans_.load(std::memory_order_acquire) > 0; }

  // ---- hot-plug ----
  // The monitor's report (its thread): recorded at once, applied on the main loop.
  void _on_dongle_specs_changed(const std::vector<TransportSpec>& new_specs, const TopologyMap& topo_map);
  // On the main loop.
  void _apply_dongle_specs(const std::vector<TransportSpec>& new_specs, const std::optional<TopologyMap>& topo_map);
  std::vector<TransportSpec> dongle_specs() const;

  // ---- eviction ----
  // Takes the dongle's transport out of the cache and closes it (bounded); never fails.
  asio::awaitable<void> _discard_dongle_transport(std::optional<TransportSpec> spec);
  // Shut-down, once no device loop runs: every cached transport is taken out and closed, each
  // given at most `bound_each`; one that does not close in time is left to the process end.
  void close_transports(std::chrono::milliseconds bound_each = std::chrono::seconds(3));

 private:
  struct Assignment {
    DongleLease lease;
    bool link_up = false;  // its link came up: giving it back frees capacity connections used
  };

  void _handle_dongle_departed(const std::vector<TransportSpec>& departed_specs);
  // Gives a lease back, reconciles with the latest enumeration, evicts what left, and retries.
  void finish_release(const std::string& device_mac, const DongleLease& lease, bool revive);
  // Reconciles the pool with `specs`: the devices of dongles that left while busy are handled, a
  // change is announced, and what left is evicted.
  void reconcile(BumbleBackend& pool, const std::vector<TransportSpec>& specs);
  // Runs an eviction as a task of the calling thread's loop, else of the main loop.
  void spawn_eviction(const TransportSpec& spec);
  void publish_backend_info(const BumbleBackend& pool) const;

  Hooks hooks() const;
  // The loop the calling thread runs, else the worker's main loop, else null.
  std::shared_ptr<LoopPresence> work_loop() const;

  const BackendEnvironment environment_;
  const Timings timings_;

  mutable std::mutex mutex_;
  Hooks hooks_;
  std::shared_ptr<BumbleBackend> pool_;
  std::vector<TransportSpec> dongle_specs_;
  TopologyMap spec_topology_;
  std::map<std::string, Assignment> assignments_;  // by device MAC
  std::map<std::string, TopologyId> affinity_;      // by device MAC, kept for the worker's life
  std::atomic<int> scan_loans_{0};
  WakeBroadcast dongle_freed_;  // wakes the connects waiting for a dongle
  std::unique_ptr<DongleHotplugMonitor> monitor_;
};

// The worker's BLE back end for protocol objects and scans: options that name a dongle go to the
// dongle pool's back end, everything else to the system's stack (when there is one; otherwise they
// fail with `no_native`, why none serves).
class WorkerRadio final : public duver::Backend {
 public:
  WorkerRadio(std::shared_ptr<duver::Backend> native, std::shared_ptr<WorkerDongles> dongles,
              std::string no_native = "no BLE back end on this machine");
  std::string name() const override;
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds timeout, duver::ClientOptions options) override;
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback on_disconnect,
                                             duver::ClientOptions options) override;

 private:
  duver::Backend& route(const duver::ClientOptions& options) const;
  const std::shared_ptr<duver::Backend> native_;
  const std::shared_ptr<WorkerDongles> dongles_;
  const std::string no_native_;
};

}  // namespace sensor
