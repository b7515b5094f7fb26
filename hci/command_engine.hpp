#pragma once
// HCI commands under the controller's command credits: each command waits for a credit, goes out,
// and ends with its Command Complete or Command Status, or with a time-out. Runs on the host's loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>

#include "hci/events.hpp"
#include "hci/waiter.hpp"

namespace hci {

class CommandEngine {
 public:
  using Send = std::function<bool(Bytes)>;  // hands a command packet to the transport
  CommandEngine(asio::any_io_executor executor, Send send, std::chrono::milliseconds timeout);

  // The return parameters of Command Complete (status first), or the status of Command Status.
  // Throws CommandFailed on a non-zero status, HciError on a time-out or a lost transport.
  // Read Local Extended Features never reaches the controller: some answer it malformed, which
  // corrupts the events after it, and it carries only BR/EDR features, which an LE host does not
  // need. The engine answers it itself: success, the page asked for as page and maximum page, no
  // feature bits.
  asio::awaitable<Bytes> command(std::uint16_t opcode, Bytes params = {});

  void on_command_complete(const CommandComplete& c);
  void on_command_status(const CommandStatus& s);
  // Ends every waiting and pending command with `error`; later commands fail at once.
  void fail_all(const std::string& why);

 private:
  struct Pending {
    Pending(const asio::any_io_executor& ex, std::uint16_t op, Bytes pkt) : opcode(op), packet(std::move(pkt)), result(ex) {}
    std::uint16_t opcode;
    Bytes packet;
    Waiter<Bytes> result;
  };
  void pump();
  void finish(std::uint16_t opcode, std::uint8_t credits, Bytes result);
  void forget(const std::shared_ptr<Pending>& p);

  asio::any_io_executor executor_;
  Send send_;
  std::chrono::milliseconds timeout_;
  std::size_t credits_ = 1;
  std::deque<std::shared_ptr<Pending>> queued_;
  std::list<std::shared_ptr<Pending>> sent_;
  std::optional<std::string> failed_;
};

}  // namespace hci
