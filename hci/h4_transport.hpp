#pragma once
// A transport over an H4 byte stream: one end of a socket pair, a serial line or a pty.

#include <asio/generic/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "hci/h4.hpp"
#include "hci/transport.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace hci {

// Takes ownership of `fd`: a socket (written without SIGPIPE when the peer is gone) or a terminal.
std::shared_ptr<Transport> open_h4_transport(std::shared_ptr<sensor::EventLoop> owner, int fd);

template <class Stream>
class H4Transport final : public Transport, public std::enable_shared_from_this<H4Transport<Stream>> {
 public:
  H4Transport(std::shared_ptr<sensor::EventLoop> owner, Stream stream);
  ~H4Transport() override;

  void start(Handlers handlers) override;
  bool send(PacketType type, Bytes packet) override;
  void close() override;

 private:
  void read_more();
  void write_next();
  void lose(const std::string& why);  // owner loop only
  void shut();                         // owner loop only

  const std::shared_ptr<sensor::EventLoop> owner_;
  Stream stream_;  // owner loop only
  H4Framer framer_;
  Handlers handlers_;  // owner loop only
  std::array<std::uint8_t, 4096> buffer_{};
  std::deque<Bytes> writes_;  // owner loop only
  std::atomic<bool> open_{true};
  std::mutex close_mutex_;
};

}  // namespace hci
