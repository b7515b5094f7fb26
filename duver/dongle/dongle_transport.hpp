#pragma once
// One open dongle: its transport, the host on it, and the event loop it was opened on and stays
// bound to for life. Scans and connections on the dongle share it in turn; only an eviction or the
// back end's shut-down closes it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "duver/dongle/transport_cfg.hpp"
#include "hci/host.hpp"
#include "hci/transport.hpp"
#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace duver::dongle {

struct OpenedTransport {
  std::shared_ptr<hci::Transport> transport;
  std::optional<std::uint16_t> vendor_id;  // USB ids, when the transport has them
  std::optional<std::uint16_t> product_id;
};

// Opens the transport of `cfg`, bound to `loop`; runs on that loop. Throws when it cannot.
using TransportOpener =
    std::function<OpenedTransport(const std::shared_ptr<sensor::EventLoop>& loop, const BumbleTransportCfg& cfg)>;

// The H4 scheme: the UNIX stream socket at the configuration's rest. Throws hci::HciError.
OpenedTransport open_h4_socket(const std::shared_ptr<sensor::EventLoop>& loop, const BumbleTransportCfg& cfg);

class DongleTransport {
 public:
  // The loop (by identity) and thread that first used the transport.
  struct Owner {
    const void* loop = nullptr;
    std::string thread;
  };

  DongleTransport(std::string spec, std::shared_ptr<sensor::EventLoop> loop, OpenedTransport opened,
                  hci::HostOptions host_options);
  ~DongleTransport();
  DongleTransport(const DongleTransport&) = delete;
  DongleTransport& operator=(const DongleTransport&) = delete;

  const std::string& spec() const { return spec_; }
  const std::shared_ptr<sensor::EventLoop>& loop() const { return loop_; }
  hci::Host& host() { return *host_; }
  // "<vid>:<pid>" in lower-case hexadecimal, "?" when the transport has no USB ids.
  std::string vid_pid() const;

  // The first scan or connection that finds no owner records the loop it runs on; later ones
  // change nothing.
  void record_owner();
  std::optional<Owner> owner() const;

  // Readies the controller for its first user: the reset sequence, once per open transport (again
  // after a failed one). On the transport's loop.
  asio::awaitable<void> power_on();

  // Ends the host and the transport; blocks for the transport's bounded close, so it is called off
  // the event loops.
  void close();

 private:
  const std::string spec_;
  const std::shared_ptr<sensor::EventLoop> loop_;
  const OpenedTransport opened_;
  const std::shared_ptr<hci::Host> host_;
  sensor::AsyncMutex power_mutex_;
  bool powered_ = false;  // transport's loop only
  mutable std::mutex owner_mutex_;
  std::optional<Owner> owner_;
};

}  // namespace duver::dongle
