/*
 * Keeps one shared transport per dongle spec behind a single mutex. Entries are created by open()
 * and leave through take() or take_all(), which pass the cache's reference to the caller.
 */
#include "duver/dongle/transport_cache.hpp"

namespace duver::dongle {

TransportCache::TransportCache(TransportOpener opener, hci::HostOptions host_options)
    : opener_(std::move(opener)), host_options_(std::move(host_options)) {}

std::shared_ptr<DongleTransport> TransportCache::open(const std::string& spec,
                                                      const std::shared_ptr<sensor::EventLoop>& loop) {
  // Held while the opener runs, so two callers cannot open the same dongle twice. Users of other
  // dongles wait too, and the opener must not call back into the cache.
  std::lock_guard lock(mutex_);
  auto& entry = transports_[spec];
  if (!entry) {
    try {
      entry = std::make_shared<DongleTransport>(spec, loop, opener_(loop, BumbleTransportCfg::parse(spec)), host_options_);
    } catch (...) {
      // The lookup above already inserted a null entry; left in place, it would show up in specs()
      // and take_all().
      transports_.erase(spec);
      throw;
    }
  }
  // A cached transport keeps the loop it was opened on; `loop` is then ignored.
  return entry;
}

std::shared_ptr<DongleTransport> TransportCache::find(const std::string& spec) const {
  std::lock_guard lock(mutex_);
  const auto it = transports_.find(spec);
  return it == transports_.end() ? nullptr : it->second;
}

std::shared_ptr<DongleTransport> TransportCache::take(const std::string& spec) {
  std::lock_guard lock(mutex_);
  const auto it = transports_.find(spec);
  if (it == transports_.end()) return nullptr;
  auto taken = std::move(it->second);
  transports_.erase(it);
  return taken;
}

std::vector<std::shared_ptr<DongleTransport>> TransportCache::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<DongleTransport>> all;
  for (auto& [spec, transport] : transports_) all.push_back(std::move(transport));
  transports_.clear();
  return all;
}

std::vector<std::string> TransportCache::specs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [spec, transport] : transports_) out.push_back(spec);
  return out;
}

}  // namespace duver::dongle
