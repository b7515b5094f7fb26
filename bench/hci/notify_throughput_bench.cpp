// Notifications per second through our host from the simulated controller's H4 stream (framing,
// ACL reassembly, L2CAP, ATT dispatch to a subscriber), as a ratio to the same bytes through a bare
// socket pair measured in the same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "hci/acl.hpp"
#include "hci/att.hpp"
#include "hci/h4.hpp"
#include "hci/l2cap.hpp"
#include "sim/gatt.hpp"
#include "bench/support/ratio.hpp"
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

// Baseline: the same packets' H4 bytes through a bare socket pair to a reader thread, n per run,
// repeated for as long as the figure was measured.
::bench::Passes raw_socketpair_passes(const Bytes& packet, int n, double as_long_as_ns) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const Bytes wire = h4_encode(PacketType::acl, packet);
  const auto run = [&] {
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
      for (std::size_t off = 0; off < wire.size();)
        off += static_cast<std::size_t>(::send(fds[0], wire.data() + off, wire.size() - off, 0));
    reader.join();
  };
  auto passes = ::bench::baseline_passes(run, n, as_long_as_ns);
  ::close(fds[0]);
  ::close(fds[1]);
  return passes;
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

  ::bench::Passes passes;
  std::int64_t sent = 0;
  for (auto _ : state) {
    passes.add(::bench::elapsed_ns([&] {
                 rig.controller.send_raw(batch);
                 sent += kBatch;
                 while (received.load(std::memory_order_relaxed) < sent) std::this_thread::sleep_for(50us);
               }),
               kBatch);
  }
  state.SetItemsProcessed(sent);
  state.counters["ns_per_notification"] = passes.median();
  auto baseline = raw_socketpair_passes(packet, kBatch, passes.total_ns());
  ::bench::report_ratio(state, "ratio_to_raw_socketpair", passes, baseline);
}
BENCHMARK(NotificationsThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();  // the host works on other threads

}  // namespace

BENCHMARK_MAIN();
