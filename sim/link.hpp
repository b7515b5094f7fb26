#pragma once
// One connection between a central and a simulated sensor. The sensor side calls it from the radio
// loop; everything it carries reaches the central's end on the loop that end named.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "duver/types.hpp"

namespace sim {

// The central's end of a link: the in-process client, or a simulated controller's peripheral link.
class LinkEnd {
 public:
  virtual void deliver_notification(const std::string& char_uuid, const duver::Bytes& payload) = 0;
  virtual void deliver_disconnect() = 0;
  virtual void deliver_parameters(const duver::ConnectionParameters& params) = 0;

 protected:
  ~LinkEnd() = default;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::any_io_executor delivery, LinkEnd* client, int mtu);

  int mtu() const { return mtu_.load(std::memory_order_acquire); }
  void set_mtu(int mtu) { mtu_.store(mtu, std::memory_order_release); }  // after an ATT MTU exchange
  bool connected() const { return connected_.load(std::memory_order_acquire); }

  // Each payload reaches the client's handler of char_uuid, in order, unless the link's loss was
  // handed to the client first.
  void notify(std::string char_uuid, std::vector<duver::Bytes> payloads);
  void parameters_updated(duver::ConnectionParameters params);
  // Ends the link; the first call hands the loss to the client's disconnect callback.
  void close();
  // The client is being destroyed: nothing reaches it from now on. Safe from the client's own
  // callbacks.
  void release_client();
  // Runs fn with the client on its loop, behind everything the link carried before; not once the
  // client is released.
  void deliver(std::function<void(LinkEnd&)> fn);

 private:
  const asio::any_io_executor delivery_;
  std::atomic<int> mtu_;
  std::atomic<bool> connected_{true};
  // Cleared on the delivery executor when the loss is handed over: what the sensor sent before it
  // went down still arrives, in order, and nothing after.
  std::atomic<bool> delivering_{true};
  std::shared_mutex client_mutex_;  // held shared while a callback runs, exclusively by release_client
  std::atomic<LinkEnd*> client_;
};

}  // namespace sim
