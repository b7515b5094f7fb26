#pragma once
// A transport over a USB Bluetooth controller through libusb: commands as class control transfers,
// events on the interrupt IN endpoint, ACL data on the bulk endpoints. One libusb context and one
// event thread per transport; the event thread alone ends the context, once no transfer is left.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hci/transport.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace hci {

struct UsbTiming {
  std::chrono::milliseconds close_join{3000};  // the event thread's end after close
};

// Where a controller is: the device in one slot of the bus and the interface, with its alternate
// setting, that holds the controller.
struct UsbSlot {
  std::string name;  // how the kit names it, for messages
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  std::uint8_t interface = 0;
  std::uint8_t alternate = 0;
};

class UsbTransport final : public Transport {
 public:
  // Opens the controller of `slot`. Throws HciError with the reason when it cannot.
  static std::shared_ptr<UsbTransport> open(std::shared_ptr<sensor::EventLoop> owner, const UsbSlot& slot,
                                            UsbTiming timing = {});
  ~UsbTransport() override;

  std::uint16_t vendor_id() const;
  std::uint16_t product_id() const;

  void start(Handlers handlers) override;
  bool send(PacketType type, Bytes packet) override;
  void close() override;

  struct State;  // shared with the event thread

 private:
  UsbTransport(std::shared_ptr<State> state, UsbTiming timing);
  std::shared_ptr<State> state_;
  const UsbTiming timing_;
  sensor::NamedThread thread_;  // runs libusb's events; owns a share of the state
};

}  // namespace hci
