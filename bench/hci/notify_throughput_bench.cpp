// Notifications per second through our host from the simulated controller's H4 stream (framing,
// ACL reassembly, L2CAP, ATT dispatch to a subscriber), as a ratio to the same bytes through a bare
// socket pair measured in the same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hci/acl.hpp"
#include "hci/att.hpp"
#include "hci/h4.hpp"
#include "hci/l2cap.hpp"
#include "sim/gatt.hpp"
#include "tests/hci/host_rig.hpp"

namespace {

using namespace hci;
using namespace std::chrono_literals;

constexpr int kBatch = 2000;

// One 20-octet notification as the controller sends it.
Bytes notification_packet(std::uint16_t handle, std::uint16_t value_handle) {
  const Bytes value(20, 0x5A);
  return acl_packet(handle, pb::FIRST_FLUSHABLE, l2cap_frame(cid::ATT, att_handle_value(att::HANDLE_VALUE_NTF, value_handle, value)));
}

double raw_ns_per_packet(const Bytes& packet, int n) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const Bytes wire = h4_encode(PacketType::acl, packet);
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(wire.size() * 64);
    std::size_t want = wire.size() * static_cast<std::size_t>(n);
    while (want > 0) {
      const auto got = ::recv(fds[1], buf.data(), std::min(buf.size(), want), 0);
      if (got <= 0) break;
      want -= static_cast<std::size_t>(got);
    }
  });
  for (int i = 0; i < n; ++i)
    for (std::size_t off = 0; off < wire.size();) off += static_cast<std::size_t>(::send(fds[0], wire.data() + off, wire.size() - off, 0));
  reader.join();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  ::close(fds[0]);
  ::close(fds[1]);
  return spent.count() / n;
}

void NotificationsThroughHost(benchmark::State& state) {
  ControllerOptions options;
  options.acl_length = 251;
  options.peripherals_ask_parameters = false;
  test::HostRig rig(options);
  const auto p = test::profile("qrv-emg");
  rig.controller.add_sensor(p, 1);
  auto c = rig.connect(p.radio_address());
  const auto& data = test::find_characteristic(rig.services, sim::kQrvDataChar);
  std::atomic<std::int64_t> received{0};
  rig.run(c->gatt().subscribe(data, [&received](std::span<const std::uint8_t>) { received.fetch_add(1, std::memory_order_relaxed); }));
  const Bytes packet = notification_packet(c->handle(), data.value_handle);
  std::vector<std::pair<PacketType, Bytes>> batch(kBatch, {PacketType::acl, packet});

  double total_ns = 0;
  std::int64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig.controller.send_raw(batch);
    sent += kBatch;
    while (received.load(std::memory_order_relaxed) < sent) std::this_thread::sleep_for(50us);
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    total_ns += spent.count();
  }
  state.SetItemsProcessed(sent);
  const double ns = total_ns / static_cast<double>(sent);
  state.counters["ns_per_notification"] = ns;
  state.counters["ratio_to_raw_socketpair"] = ns / raw_ns_per_packet(packet, kBatch * 5);
}
BENCHMARK(NotificationsThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();  // the host works on other threads

}  // namespace

BENCHMARK_MAIN();
