#pragma once
// The BLE client over BlueZ: Device1 for the link, GattCharacteristic1 for notifications and writes.
// Operations run on the bus loop; notifications and the disconnect callback reach the loop that
// connected the client.

#include <memory>

#include "duver/bluez/session.hpp"
#include "duver/client.hpp"

namespace duver::bluez {

class BluezClient final : public Client {
 public:
  BluezClient(std::shared_ptr<Session> session, DeviceRecord device, DisconnectCallback on_disconnect);
  ~BluezClient() override;  // nothing reaches the callbacks afterwards; a live link is taken down

  const DeviceRecord& device() const override { return core_->device; }
  asio::awaitable<void> connect() override;
  bool is_connected() const override { return core_->connected.load(std::memory_order_acquire); }
  asio::awaitable<void> start_notify(std::string char_uuid, NotifyHandler handler) override;
  asio::awaitable<void> stop_notify(std::string char_uuid) override;
  asio::awaitable<void> write_gatt_char(std::string char_uuid, Bytes data, bool response) override;
  asio::awaitable<void> disconnect() override;
  int mtu_size() const override { return core_->mtu.load(std::memory_order_acquire); }

 private:
  template <class T>
  asio::awaitable<T> on_bus(asio::awaitable<T> op);

  const std::shared_ptr<LinkCore> core_;
};

}  // namespace duver::bluez
