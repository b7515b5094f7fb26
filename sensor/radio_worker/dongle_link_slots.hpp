#pragma once
// Places for device links while the worker may have a dongle pool: without one (the system's stack)
// every link shares the protocol loop; with one each link holds a dongle of its own, on that
// dongle's loop, and gives it back when it ends.

#include <memory>

#include "sensor/radio_worker/link_slots.hpp"
#include "sensor/radio_worker/worker_dongles.hpp"

namespace sensor {

class DongleLinkSlots final : public LinkSlots {
 public:
  DongleLinkSlots(std::shared_ptr<WorkerDongles> dongles, WorkerLoops& loops) : dongles_(std::move(dongles)), native_(loops) {}

  asio::awaitable<LinkSlot> acquire(const std::string& mac) override {
    if (!dongles_->pool()) co_return co_await native_.acquire(mac);
    auto loan = dongles_->_assign_dongle(mac);
    if (!loan) loan = co_await dongles_->_wait_scan_dongle_release(mac);
    if (!loan) throw LinkSlotRefused("No free BLE dongle", "connect failed fast: no free BLE dongle: " + mac);
    if (!loan->loop) {  // the dongle left the pool as it was lent
      dongles_->_release_dongle(mac, false, loan->lease);
      throw LinkSlotRefused("Dongle loop unavailable",
                            "connect failed fast: dongle loop unavailable: " + mac + ", spec=" + loan->lease.spec);
    }
    co_return LinkSlot{loan->loop, loan->client_options, loan->lease};
  }
  void release(const std::string& mac, bool link_lost) override { dongles_->_release_dongle(mac, link_lost); }
  void give_back(const std::string& mac, const LinkSlot& slot) override {
    if (slot.lease) dongles_->_release_dongle(mac, false, slot.lease);
  }
  void linked(const std::string& mac) override { dongles_->linked(mac); }

 private:
  const std::shared_ptr<WorkerDongles> dongles_;
  NativeLinkSlots native_;
};

}  // namespace sensor
