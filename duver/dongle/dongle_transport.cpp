/*
 * Connects the socket of the H4 scheme and ties an opened transport to one host and one event
 * loop. A user awaits power_on() before working through host(); the owner it records is guarded by
 * a mutex, since other threads may read it.
 */
#include "duver/dongle/dongle_transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "hci/h4_transport.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace duver::dongle {

OpenedTransport open_h4_socket(const std::shared_ptr<sensor::EventLoop>& loop, const BumbleTransportCfg& cfg) {
  const std::string path = cfg.rest.value_or("");
  sockaddr_un address{};
  // The terminating zero has to fit as well: with the 108 bytes sun_path has on Linux, 107
  // characters pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) throw hci::HciError("h4: no usable socket path: " + path);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw hci::HciError(fmt::format("h4:{}: socket: {}", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw hci::HciError(fmt::format("h4:{}: {}", path, std::strerror(error)));
  }
  return {hci::open_h4_transport(loop, fd), std::nullopt, std::nullopt};
}

DongleTransport::DongleTransport(std::string spec, std::shared_ptr<sensor::EventLoop> loop, OpenedTransport opened,
                                 hci::HostOptions host_options)
    : spec_(std::move(spec)),
      loop_(std::move(loop)),
      opened_(std::move(opened)),
      host_(hci::Host::create(loop_, opened_.transport, [&] {
        // Reads the member, as the parameter is already moved from; opened_ must therefore stay
        // declared before host_.
        host_options.vendor_id = opened_.vendor_id;
        return host_options;
      }())) {}

DongleTransport::~DongleTransport() { host_->close(); }

std::string DongleTransport::vid_pid() const {
  if (!opened_.vendor_id || !opened_.product_id) return "?";
  return fmt::format("{:04x}:{:04x}", *opened_.vendor_id, *opened_.product_id);
}

void DongleTransport::record_owner() {
  const sensor::EventLoop* current = sensor::EventLoop::current();
  std::lock_guard lock(owner_mutex_);
  if (!owner_) owner_ = Owner{current, sensor::current_thread_name()};
}

std::optional<DongleTransport::Owner> DongleTransport::owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_;
}

asio::awaitable<void> DongleTransport::power_on() {
  // Held across the reset so that a second user waits for it instead of starting another. powered_
  // is set only afterwards, so a reset that throws is tried again by the next caller.
  auto guard = co_await power_mutex_.lock();
  if (powered_) co_return;
  co_await host_->reset();
  powered_ = true;
}

void DongleTransport::close() { host_->close(); }

}  // namespace duver::dongle
