#pragma once
// A D-Bus connection driven by an event loop of its own. sd-bus is not thread-safe, so every use of
// the connection (calls, replies, signals, exported objects) happens on that loop's thread.

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <memory>
#include <string>

#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace duver::bluez {

class BusLoop {
 public:
  // Opens the system bus when `address` is empty, else the bus at that address ("unix:path=...");
  // throws sdbus::Error when the bus cannot be reached.
  BusLoop(std::string name, const std::string& address);
  ~BusLoop();  // stops the loop, then closes the connection
  // Stops the loop and joins its thread (bounded); idempotent. Owners call it before they let go of
  // anything that belongs to the connection.
  void stop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  sensor::EventLoop& loop() { return *loop_; }
  sdbus::IConnection& connection() { return *connection_; }  // loop thread only

  // Calls a method and awaits its reply without blocking the loop; loop thread only. An error reply,
  // the call's own time-out included, throws sdbus::Error; a cancellation of the caller drops the call
  // and throws asio::system_error(operation_aborted).
  asio::awaitable<sdbus::MethodReply> call(sdbus::MethodCall message, std::shared_ptr<sdbus::IProxy> proxy,
                                           std::chrono::milliseconds timeout);
  // A proxy for `destination` at `path` on this connection; loop thread only.
  std::shared_ptr<sdbus::IProxy> proxy(const std::string& destination, const std::string& path);

  // Makes the pump look at the connection again: after anything was sent outside a bus callback.
  void kick();
  // Called on the loop once when the connection fails; every call waiting then fails too.
  void on_lost(std::function<void(const sdbus::Error&)> fn) { on_lost_ = std::move(fn); }
  bool lost() const { return lost_.has_value(); }  // loop thread only

 private:
  void process();  // handles what is pending, then waits for the socket or sd-bus's next deadline
  // Waits once for the socket to be ready that way; `armed` tells whether a wait is outstanding.
  void arm(asio::posix::stream_descriptor::wait_type what, bool& armed);
  void fail(const sdbus::Error& e);
  struct PendingReply;

  std::unique_ptr<sdbus::IConnection> connection_;
  std::shared_ptr<sensor::EventLoop> loop_;
  asio::posix::stream_descriptor socket_;  // a duplicate of the connection's descriptor, for readiness only
  asio::steady_timer deadline_;
  std::optional<sdbus::Error> lost_;
  std::function<void(const sdbus::Error&)> on_lost_;
  std::set<std::shared_ptr<PendingReply>> pending_;
  bool reading_ = false;
  bool writing_ = false;
  sensor::NamedThread thread_;
};

}  // namespace duver::bluez
