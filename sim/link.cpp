/*
 * Hands what the sensor side sends to the client by posting each item to the delivery executor,
 * where it runs under a shared lock. Releasing the client takes that lock exclusively, so items
 * still queued afterwards find no client and do nothing.
 */
#include "sim/link.hpp"

#include <asio/post.hpp>

#include <mutex>


namespace sim {

namespace {
// The link whose callback the current thread is running, so that a client destroyed from inside its
// own callback does not wait for itself.
thread_local const Link* tls_dispatching = nullptr;
}  // namespace

Link::Link(asio::any_io_executor delivery, LinkEnd* client, int mtu)
    : delivery_(std::move(delivery)), mtu_(mtu), client_(client) {}

void Link::deliver(std::function<void(LinkEnd&)> fn) {
  // The posted step holds a reference to the link, which must therefore be owned by a shared_ptr.
  asio::post(delivery_, [self = shared_from_this(), fn = std::move(fn)] {
    std::shared_lock lock(self->client_mutex_);
    const Link* outer = tls_dispatching;
    tls_dispatching = self.get();
    if (LinkEnd* c = self->client_.load(std::memory_order_acquire)) fn(*c);
    tls_dispatching = outer;
  });
}

void Link::notify(std::string char_uuid, std::vector<duver::Bytes> payloads) {
  deliver([this, uuid = std::move(char_uuid), payloads = std::move(payloads)](LinkEnd& c) {
    for (const auto& p : payloads) {
      // Checked before each payload, since the handler of the previous one may have released the
      // client.
      if (!delivering_.load(std::memory_order_acquire) || client_.load(std::memory_order_acquire) != &c) return;
      c.deliver_notification(uuid, p);
    }
  });
}

void Link::parameters_updated(duver::ConnectionParameters params) {
  deliver([this, params](LinkEnd& c) {
    if (delivering_.load(std::memory_order_acquire)) c.deliver_parameters(params);
  });
}

void Link::close() {
  if (connected_.exchange(false, std::memory_order_acq_rel))
    deliver([this](LinkEnd& c) {
      // Cleared here and not in close() itself, so notifications queued before the loss still
      // arrive.
      delivering_.store(false, std::memory_order_release);
      c.deliver_disconnect();
    });
}

void Link::release_client() {
  if (tls_dispatching == this) {
    client_.store(nullptr, std::memory_order_release);
    return;
  }
  // Waits for a callback running on another thread, so the client can be destroyed after this
  // returns.
  std::unique_lock lock(client_mutex_);
  client_.store(nullptr, std::memory_order_release);
}

}  // namespace sim
