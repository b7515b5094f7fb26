#include "hci/h4_transport.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <future>

namespace hci {

namespace {
constexpr auto kCloseBound = std::chrono::seconds(2);
}

std::shared_ptr<H4Transport> H4Transport::create(std::shared_ptr<sensor::EventLoop> owner, int fd) {
  return std::shared_ptr<H4Transport>(new H4Transport(std::move(owner), fd));
}

H4Transport::H4Transport(std::shared_ptr<sensor::EventLoop> owner, int fd)
    : owner_(std::move(owner)),
      stream_(owner_->context(), fd),
      framer_([this](PacketType type, std::span<const std::uint8_t> packet) {
        if (open_.load(std::memory_order_acquire) && handlers_.packet) handlers_.packet(type, packet);
      }) {}

H4Transport::~H4Transport() {
  asio::error_code ignored;
  stream_.close(ignored);
}

void H4Transport::start(Handlers handlers) {
  owner_->post([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
    self->handlers_ = std::move(handlers);
    self->read_more();
  });
}

void H4Transport::read_more() {
  if (!open_.load(std::memory_order_acquire)) return;
  stream_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
    if (ec) return self->lose(ec == asio::error::eof ? "controller closed the H4 stream" : ec.message());
    self->framer_.feed(std::span(self->buffer_.data(), n));
    if (self->framer_.error()) return self->lose(*self->framer_.error());
    self->read_more();
  });
}

bool H4Transport::send(PacketType type, Bytes packet) {
  if (!open_.load(std::memory_order_acquire)) return false;
  return owner_->post([self = shared_from_this(), bytes = h4_encode(type, packet)]() mutable {
    if (!self->open_.load(std::memory_order_acquire)) return;
    self->writes_.push_back(std::move(bytes));
    if (self->writes_.size() == 1) self->write_next();
  });
}

void H4Transport::write_next() {
  asio::async_write(stream_, asio::buffer(writes_.front()), [self = shared_from_this()](asio::error_code ec, std::size_t) {
    if (ec) return self->lose(ec.message());
    self->writes_.pop_front();
    if (!self->writes_.empty()) self->write_next();
  });
}

void H4Transport::lose(const std::string& why) {
  if (!open_.exchange(false, std::memory_order_acq_rel)) return;
  auto lost = std::move(handlers_.lost);
  shut();
  if (lost) lost(why);
}

void H4Transport::shut() {
  handlers_ = {};
  writes_.clear();
  asio::error_code ignored;
  stream_.cancel(ignored);
  stream_.close(ignored);
}

void H4Transport::close() {
  std::lock_guard lock(close_mutex_);
  open_.store(false, std::memory_order_release);
  if (owner_->in_loop_thread()) return shut();
  // The stream belongs to the owner loop: close it there, and wait a bounded time for that.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (owner_->post([self = shared_from_this(), done] {
        self->shut();
        done->set_value();
      })) {
    finished.wait_for(kCloseBound);
  }
}

}  // namespace hci
