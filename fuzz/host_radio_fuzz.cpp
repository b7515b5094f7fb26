// What a controller sends, as an H4 stream of any bytes, to our BLE host while it resets, scans,
// connects, discovers, subscribes, writes and disconnects (host_session.hpp): events, advertising
// reports, ACL data with L2CAP signalling, SMP and ATT from the peripheral. Each packet reaches the host
// once it has done all it can with the ones before; at the end the host closes, and every step it was
// waiting for ends then.

#include <asio/co_spawn.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "fuzz/host_session.hpp"
#include "hci/h4.hpp"
#include "hci/host.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace {

// Runs what is ready on the host's loop, this thread standing in for the loop's own.
void settle(sensor::EventLoop& loop) {
  while (loop.context().poll() > 0) {
  }
}

// The controller's end: packets come from the input, framed as the H4 transport frames them, each
// handed to the host once it has done all it can with the ones before; what the host sends goes nowhere.
class InputTransport final : public hci::Transport {
 public:
  explicit InputTransport(sensor::EventLoop& loop)
      : framer_([this, &loop](hci::PacketType type, std::span<const std::uint8_t> packet) {
          if (handlers_.packet) handlers_.packet(type, packet);
          settle(loop);
        }) {}
  void start(Handlers handlers) override { handlers_ = std::move(handlers); }
  bool send(hci::PacketType, hci::Bytes) override { return !closed_; }
  void close() override { closed_ = true; }

  void receive(std::span<const std::uint8_t> stream) {
    framer_.feed(stream);
    if (!framer_.error() || !handlers_.lost) return;
    auto lost = std::move(handlers_.lost);
    lost(*framer_.error());
  }

 private:
  hci::H4Framer framer_;
  Handlers handlers_;
  bool closed_ = false;
};

asio::awaitable<void> session(std::shared_ptr<hci::Host> host) {
  auto opened = co_await fuzz::open_session(std::move(host), std::chrono::milliseconds(0));
  co_await fuzz::close_session(std::move(opened), std::chrono::milliseconds(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loop = std::make_shared<sensor::EventLoop>("fuzz_host");
  auto transport = std::make_shared<InputTransport>(*loop);
  auto host = hci::Host::create(loop, transport, fuzz::session_host_options());
  bool ended = false;
  asio::co_spawn(loop->context(), session(host), [&ended](std::exception_ptr) { ended = true; });
  settle(*loop);
  transport->receive({data, size});
  host->close();
  settle(*loop);
  if (!ended) __builtin_trap();  // a wait of the host outlived its close
  return 0;
}
