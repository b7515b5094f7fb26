#pragma once
// The dongle transports that are open, by dongle spec: opened on first use on the loop that needs
// them, shared by the scans and connections of one dongle, taken out only by their closer (an
// eviction, or the back end's shut-down). One lock over all entries.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duver/dongle/dongle_transport.hpp"

namespace duver::dongle {

class TransportCache {
 public:
  TransportCache(TransportOpener opener, hci::HostOptions host_options);

  // The cached transport of `spec`, or one opened now bound to `loop`, which must be the calling
  // thread's loop. Throws what the opener throws (nothing is cached then).
  std::shared_ptr<DongleTransport> open(const std::string& spec, const std::shared_ptr<sensor::EventLoop>& loop);
  std::shared_ptr<DongleTransport> find(const std::string& spec) const;
  // Takes the entry out: the next use of the dongle spec opens a fresh transport. Null when none is cached.
  std::shared_ptr<DongleTransport> take(const std::string& spec);
  std::vector<std::shared_ptr<DongleTransport>> take_all();
  std::vector<std::string> specs() const;

 private:
  const TransportOpener opener_;
  const hci::HostOptions host_options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DongleTransport>> transports_;
};

}  // namespace duver::dongle
