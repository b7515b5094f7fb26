#pragma once
// The ATT bearer of one connection seen from the central: a GATT client (MTU exchange, discovery,
// writes, notifications and indications) and the few answers a central's ATT server owes a
// peripheral. One request is outstanding at a time; a request unanswered within the ATT time-out
// ends the bearer, as the ATT protocol requires. Runs on the host's loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hci/address.hpp"
#include "hci/att.hpp"
#include "hci/waiter.hpp"

namespace hci {

struct Descriptor {
  std::uint16_t handle = 0;
  Uuid uuid;
};

namespace prop {
inline constexpr std::uint8_t READ = 0x02;
inline constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint8_t WRITE = 0x08;
inline constexpr std::uint8_t NOTIFY = 0x10;
inline constexpr std::uint8_t INDICATE = 0x20;
}  // namespace prop

struct Characteristic {
  std::uint16_t declaration_handle = 0;
  std::uint16_t value_handle = 0;
  std::uint8_t properties = 0;
  Uuid uuid;
  std::vector<Descriptor> descriptors;
  std::optional<std::uint16_t> client_configuration() const;  // handle of its CCCD
};

struct Service {
  std::uint16_t start_handle = 0;
  std::uint16_t end_handle = 0;
  Uuid uuid;
  std::vector<Characteristic> characteristics;
};

// An ATT request the server answered with an Error Response.
struct AttRequestFailed : HciError {
  AttRequestFailed(std::uint8_t request_, std::uint16_t handle_, std::uint8_t code_);
  std::uint8_t request;
  std::uint16_t handle;
  std::uint8_t code;
};

class GattClient : public std::enable_shared_from_this<GattClient> {
 public:
  using SendPdu = std::function<void(Bytes)>;
  using ValueHandler = std::function<void(std::span<const std::uint8_t>)>;

  GattClient(asio::any_io_executor executor, SendPdu send, Address peer, std::chrono::milliseconds att_timeout);

  int mtu() const { return mtu_; }
  // Asks for `target` (clamped to 23..517); returns the agreed MTU.
  asio::awaitable<int> exchange_mtu(int target);
  asio::awaitable<std::vector<Service>> discover();
  asio::awaitable<void> write(std::uint16_t value_handle, Bytes value, bool with_response);
  // The handler is in place before the peer is told to send.
  asio::awaitable<void> subscribe(const Characteristic& c, ValueHandler handler, bool indicate = false);
  asio::awaitable<void> unsubscribe(const Characteristic& c);

  // An ATT PDU from the peer.
  void on_pdu(std::span<const std::uint8_t> pdu);
  // The link is gone: the waiting request and every later one fail with `why`.
  void close(const std::string& why);

 private:
  struct Transaction {
    Bytes pdu;
    std::shared_ptr<Waiter<Bytes>> result;
  };
  asio::awaitable<Bytes> request(Bytes pdu);
  void send_next();
  void end_transaction();
  void on_response(std::span<const std::uint8_t> pdu);
  void on_value(std::span<const std::uint8_t> pdu, bool indication);
  void answer_request(std::span<const std::uint8_t> pdu);
  asio::awaitable<std::vector<Service>> discover_services();
  asio::awaitable<void> discover_characteristics(Service& s);
  asio::awaitable<void> discover_descriptors(Characteristic& c, std::uint16_t end);
  // Runs a list request from `start` to `end` until the server has no more; each step must move on.
  asio::awaitable<void> each_entry(std::function<Bytes(std::uint16_t start)> make, std::uint16_t start, std::uint16_t end,
                                   std::function<std::uint16_t(const AttEntry&)> take);

  asio::any_io_executor executor_;
  SendPdu send_;
  const Address peer_;
  const std::chrono::milliseconds att_timeout_;
  int mtu_ = att::DEFAULT_MTU;
  int wanted_mtu_ = att::DEFAULT_MTU;  // what this side offers when the peer asks
  std::deque<Transaction> queued_;
  std::optional<Transaction> current_;
  asio::steady_timer transaction_timer_;
  std::optional<std::string> closed_;
  // A subscription, told from a later one of the same value: an unsubscription that ends late leaves that be.
  struct Subscriber {
    ValueHandler on_value;
    std::uint64_t id = 0;
  };
  // Ends subscription `id` of `handle`, unless another has taken its place.
  void drop_subscriber(std::uint16_t handle, std::uint64_t id);
  std::map<std::uint16_t, Subscriber> subscribers_;
  std::uint64_t last_subscriber_id_ = 0;
};

}  // namespace hci
