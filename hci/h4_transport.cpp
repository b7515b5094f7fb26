/*
 * Carries HCI packets over a file descriptor on the owner's event loop. Reads go from buffer_
 * through the framer to the packet handler; writes wait in writes_ and go out one at a time.
 * send() and close() check or clear open_ on the caller's thread and leave the stream itself to
 * the loop. Once lose() or close() has cleared open_, later packets, reads and writes stop at it.
 */
#include "hci/h4_transport.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>

#include <future>

namespace hci {

namespace {
constexpr auto kCloseBound = std::chrono::seconds(2);
}

std::shared_ptr<Transport> open_h4_transport(std::shared_ptr<sensor::EventLoop> owner, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    asio::generic::stream_protocol::socket socket(owner->context());
    socket.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd);
    return std::make_shared<H4Transport<asio::generic::stream_protocol::socket>>(std::move(owner), std::move(socket));
  }
  asio::posix::stream_descriptor descriptor(owner->context(), fd);
  return std::make_shared<H4Transport<asio::posix::stream_descriptor>>(std::move(owner), std::move(descriptor));
}

template <class Stream>
H4Transport<Stream>::H4Transport(std::shared_ptr<sensor::EventLoop> owner, Stream stream)
    : owner_(std::move(owner)),
      stream_(std::move(stream)),
      framer_([this](PacketType type, std::span<const std::uint8_t> packet) {
        // Checked per packet, since one read can hold several and close() may come between them.
        if (open_.load(std::memory_order_acquire) && handlers_.packet) handlers_.packet(type, packet);
      }) {}

template <class Stream>
H4Transport<Stream>::~H4Transport() {
  asio::error_code ignored;
  stream_.close(ignored);
}

template <class Stream>
void H4Transport<Stream>::start(Handlers handlers) {
  owner_->post([self = this->shared_from_this(), handlers = std::move(handlers)]() mutable {
    self->handlers_ = std::move(handlers);
    self->read_more();
  });
}

template <class Stream>
void H4Transport<Stream>::read_more() {
  if (!open_.load(std::memory_order_acquire)) return;
  // The captured self keeps buffer_ alive during the read. The next read starts after the framer
  // has consumed this one, as both use buffer_.
  stream_.async_read_some(asio::buffer(buffer_), [self = this->shared_from_this()](asio::error_code ec, std::size_t n) {
    if (ec) return self->lose(ec == asio::error::eof ? "controller closed the H4 stream" : ec.message());
    self->framer_.feed(std::span(self->buffer_.data(), n));
    if (self->framer_.error()) return self->lose(*self->framer_.error());
    self->read_more();
  });
}

template <class Stream>
bool H4Transport<Stream>::send(PacketType type, Bytes packet) {
  if (!open_.load(std::memory_order_acquire)) return false;
  return owner_->post([self = this->shared_from_this(), bytes = h4_encode(type, packet)]() mutable {
    if (!self->open_.load(std::memory_order_acquire)) return;
    self->writes_.push_back(std::move(bytes));
    // Only an entry that finds the queue empty starts a write; later ones are picked up by its
    // completion, as overlapping async_write calls could interleave their octets.
    if (self->writes_.size() == 1) self->write_next();
  });
}

template <class Stream>
void H4Transport<Stream>::write_next() {
  asio::async_write(stream_, asio::buffer(writes_.front()), [self = this->shared_from_this()](asio::error_code ec, std::size_t) {
    if (!self->open_.load(std::memory_order_acquire)) return;  // the queue is dead with the stream
    if (ec) return self->lose(ec.message());
    self->writes_.pop_front();
    if (!self->writes_.empty()) self->write_next();
  });
}

template <class Stream>
void H4Transport<Stream>::lose(const std::string& why) {
  if (!open_.exchange(false, std::memory_order_acq_rel)) return;
  // Taken out before shut() clears the handlers. After close(), open_ is already false and lost is
  // not called.
  auto lost = std::move(handlers_.lost);
  shut();
  if (lost) lost(why);
}

template <class Stream>
void H4Transport<Stream>::shut() {
  handlers_ = {};
  asio::error_code ignored;  // queued writes stay until their handlers have run
  stream_.cancel(ignored);
  stream_.close(ignored);
}

template <class Stream>
void H4Transport<Stream>::close() {
  std::lock_guard lock(close_mutex_);
  open_.store(false, std::memory_order_release);
  // Waiting here would block the very thread that has to run the posted task.
  if (owner_->in_loop_thread()) return shut();
  // The stream belongs to the owner loop: close it there, and wait a bounded time for that.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (owner_->post([self = this->shared_from_this(), done] {
        self->shut();
        done->set_value();
      })) {
    finished.wait_for(kCloseBound);
  }
}

// The member templates are defined in this source file, so code elsewhere can link to just these
// two instantiations.
template class H4Transport<asio::generic::stream_protocol::socket>;
template class H4Transport<asio::posix::stream_descriptor>;

}  // namespace hci
