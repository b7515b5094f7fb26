#pragma once
// The BLE client on one dongle: connects through the dongle's host, raises the ATT MTU to the
// protocol's wish, holds stream writes at an armed synchronised-write gate, and stamps every send and
// receive for the capture file. Its work runs on the dongle's loop; notifications, the disconnect
// callback and parameter changes reach the loop that connected the client.

#include <memory>
#include <string>

#include "duver/client.hpp"
#include "duver/dongle/dongle_backend.hpp"

namespace duver::dongle {

class DuverClientBumble final : public Client {
 public:
  DuverClientBumble(std::shared_ptr<DongleContext> context, std::string spec, DeviceRecord device,
                    DisconnectCallback on_disconnect);
  ~DuverClientBumble() override;  // no callback runs afterwards; a live link is taken down

  const DeviceRecord& device() const override;
  asio::awaitable<void> connect() override;
  bool is_connected() const override;
  asio::awaitable<void> start_notify(std::string char_uuid, NotifyHandler handler) override;
  asio::awaitable<void> stop_notify(std::string char_uuid) override;
  asio::awaitable<void> write_gatt_char(std::string char_uuid, Bytes data, bool response) override;
  asio::awaitable<void> disconnect() override;
  int mtu_size() const override;

  void set_att_mtu_wish(int mtu) override;
  void arm_sync_write_gate(std::shared_ptr<SyncWriteGate> gate, std::optional<GateExpectation> expect) override;
  std::optional<std::int64_t> last_write_perf_ns() const override;
  std::optional<std::int64_t> last_write_wall_ms() const override;
  std::optional<std::int64_t> last_notify_perf_ns() const override;
  std::optional<ConnectionParameters> connection_parameters() const override;
  void on_connection_parameters_update(std::function<void(const ConnectionParameters&)> cb) override;

  struct Core;
  // How one operation meets the armed gate: the gate to wait at (taken from the client), and
  // whether the send is stamped.
  struct GatePass {
    std::shared_ptr<SyncWriteGate> gate;
    bool stamp = true;
  };

 private:
  GatePass take_gate(std::string_view kind, std::span<const std::uint8_t> data);
  template <class T>
  asio::awaitable<T> on_dongle(asio::awaitable<T> op);

  const std::shared_ptr<Core> core_;
};

}  // namespace duver::dongle
