#pragma once
// The worker's pool of USB dongles (`BumbleBackend`): each dongle serves one connection or one scan
// at a time. The pool hands free dongles out as leases, takes them back, follows the USB
// enumeration when dongles come and go, keeps one event loop per dongle for the life of the pool,
// and builds the options that put a client or a discovery pass of the dongle back end on a dongle.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "duver/dongle/dongle_backend.hpp"
#include "sensor/hci_adapter/dongle_detection.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

// One claim on a dongle. The generation tells it from later claims on the same dongle, so a holder
// that gives it back late frees nothing it no longer holds.
struct DongleLease {
  TransportSpec spec;
  std::uint64_t generation = 0;
  friend bool operator==(const DongleLease&, const DongleLease&) = default;
};

class BumbleBackend {
 public:
  // A pool over a copy of `transport_specs`, nothing busy, no loops yet; its dongle back end opens
  // transports with `opener`.
  explicit BumbleBackend(std::vector<TransportSpec> transport_specs,
                         duver::dongle::TransportOpener opener = duver::dongle::open_h4_socket,
                         duver::dongle::DongleTimings timings = {});
  ~BumbleBackend();  // closes the open transports, then stops every dongle loop (bounded)
  BumbleBackend(const BumbleBackend&) = delete;
  BumbleBackend& operator=(const BumbleBackend&) = delete;

  // The pool as it stands now, in pool order (a copy: reconcile replaces the list as a whole).
  std::vector<TransportSpec> transport_specs() const;
  // The dongle's event loop, made with its thread "dongle_event_<spec>" on first use and kept for the
  // life of the pool; null when the dongle spec is not in the pool.
  std::shared_ptr<EventLoop> get_loop(const TransportSpec& spec);
  // `preferred` when it is in the pool and free, else the first free dongle in pool order; never
  // waits. Nothing when every dongle is busy.
  std::optional<DongleLease> allocate(const std::optional<TransportSpec>& preferred = std::nullopt);
  // Frees the dongle when `lease` is its current claim; true when it did. Any lease is accepted.
  bool release(const DongleLease& lease);
  bool has_free() const;
  std::size_t free_count() const;
  // Brings the pool in line with an enumeration: kept dongles in pool order, then the new ones in
  // their order. Returns the dongles that left while busy; their claims end here.
  std::vector<TransportSpec> reconcile(const std::vector<TransportSpec>& new_specs);

  duver::ClientOptions client_kwargs(const TransportSpec& spec) const;
  duver::ClientOptions scanner_kwargs(const TransportSpec& spec) const;
  // The dongle back end's transport configuration of a spec; throws std::invalid_argument for a
  // scheme it does not know.
  static duver::dongle::BumbleTransportCfg _make_cfg(const TransportSpec& spec);

  // The dongle back end the pool's clients and scans run on.
  const std::shared_ptr<duver::dongle::DongleBackend>& adapter() const { return adapter_; }

 private:
  struct State;
  const std::shared_ptr<State> state_;  // the back end's loop source holds it weakly
  std::shared_ptr<duver::dongle::DongleBackend> adapter_;
};

// The name of a dongle loop's thread: "dongle_event_" and the dongle spec with ":" and "@" as "_".
std::string dongle_loop_thread_name(const TransportSpec& spec);

}  // namespace sensor
